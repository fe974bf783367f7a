#include "ui/components/commit_notices.h"

#include <utility>
#include <vector>

#include "runtime/component.h"
#include "ui/state/commit_guard.h"

namespace quenlith::ui {

using runtime::cls;
using runtime::Element;
using runtime::h;

Element recovery_notices(const std::optional<std::string>& folder) {
  const RecoveryState& state = commit_recovery().get();
  std::vector<Element> rows;
  for (std::size_t i = 0; i < state.found.size(); ++i) {
    if (state.dismissed[i]) continue;
    const auto& found = state.found[i];
    if (folder && !folder_holds(*folder, found.repo)) continue;
    rows.push_back(runtime::keyed(
        std::to_string(i),
        h("div", {cls("commit-notice")}, h("span", {cls("commit-notice-text")}, found.message),
          h("button",
            {cls("btn", "btn-ghost"), runtime::attr("title", "Dismiss"),
             runtime::on_click([i] { dismiss_recovery(i); })},
            "Dismiss"))));
  }
  if (rows.empty()) return {};
  return h("div", {cls("commit-notices")}, std::move(rows));
}

Element finishing_overlay() {
  const Quitting& q = quitting().get();
  if (!q.waiting) return {};
  return h("div", {cls("quit-backdrop")},
           h("div", {cls("quit-box")}, h("span", {cls("btn-spinner")}),
             h("span", {cls("quit-text")}, finishing_text(q.repos))));
}

Element recovery_waiting() {
  return h("div", {cls("welcome")},
           h("div", {cls("welcome-card")}, h("span", {cls("btn-spinner")}),
             h("span", {cls("quit-text")}, kRecoveryWaitingText)));
}

}  // namespace quenlith::ui
