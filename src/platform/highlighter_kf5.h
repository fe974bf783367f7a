#pragma once

// The diff view's highlighter on KF5 syntax definitions, with the two themes
// the view names compiled into the program.

#include <memory>

#include "ui/highlighter.h"

namespace quenlith::platform {

// Cheap to make: definitions and themes are loaded on first use, once per
// process, and shared by every highlighter made here.
std::shared_ptr<ui::Highlighter> make_kf5_highlighter();

}  // namespace quenlith::platform
