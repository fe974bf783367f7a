#pragma once

// What every dialog box shares: the click handler of the box itself, which
// keeps clicks inside it from reaching the backdrop (whose click closes it).

#include "runtime/element.h"

namespace quenlith::ui {

// Put on the dialog's "modal" div: its clicks stop there.
runtime::Attr stop_click();

}  // namespace quenlith::ui
