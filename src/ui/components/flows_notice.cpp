/*
 * Shows the flow book's notice as an error line, or nothing when empty.
 */
#include "ui/components/flows_notice.h"

namespace quenlith::ui {

runtime::Element flows_file_notice(const std::string& notice) {
  if (notice.empty()) return runtime::Element{};
  return runtime::h("div", {runtime::cls("pr-list-error")}, notice);
}

}  // namespace quenlith::ui
