#pragma once

// Why flows.toml is not used, said wherever its flows are offered: on Setup,
// and in the Workspace above the flow tabs, where the shipped flows stand in
// under the same ids and labels.

#include <string>

#include "runtime/element.h"

namespace quenlith::ui {

// The notice of flow::load_flow_book_noting; nothing when it is empty.
runtime::Element flows_file_notice(const std::string& notice);

}  // namespace quenlith::ui
