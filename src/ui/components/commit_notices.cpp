/*
 * Renders what a window shows about interrupted commits from two shared signals: the commit
 * recovery state and the quit state. recovery_notices lists the start's messages that are not
 * dismissed and belong to this window's folder; its buttons dismiss or forget a message by its
 * index. finishing_overlay covers the window only while a quit waits. recovery_waiting lists the
 * pending recoveries in a folder and offers to stop waiting on those waiting for a process. Each
 * reads its signal with get(), so each must be called while rendering.
 */
#include "ui/components/commit_notices.h"

#include <utility>
#include <vector>

#include "base/text.h"
#include "runtime/component.h"
#include "ui/state/commit_guard.h"

namespace quenlith::ui {

using runtime::cls;
using runtime::Element;
using runtime::h;

Element recovery_notices(const std::optional<std::string>& folder) {
  const RecoveryState& state = commit_recovery().get();
  std::vector<Element> rows;
  // `dismissed` runs parallel to `found`; the index i is the message's identity for its key and
  // both callbacks.
  for (std::size_t i = 0; i < state.found.size(); ++i) {
    if (state.dismissed[i]) continue;
    const auto& found = state.found[i];
    // A message with no repository shows in every window, and a window without a folder shows them
    // all.
    if (folder && !found.repo.empty() && !folder_holds(*folder, found.repo)) continue;
    Element forget;
    // The forget button appears only when the record can be forgotten.
    if (!found.forgettable.empty()) {
      forget = h("button",
                 {cls("btn", "btn-ghost", "commit-notice-forget"),
                  runtime::attr("title", "Remove the record of this commit"),
                  runtime::on_click([i] { forget_recovery(i); })},
                 "Forget it");
    }
    rows.push_back(
        runtime::keyed(std::to_string(i),
                       h("div", {cls("commit-notice")},
                         h("span", {cls("commit-notice-text")}, found.message), std::move(forget),
                         h("button",
                           {cls("btn", "btn-ghost"), runtime::attr("title", "Dismiss"),
                            runtime::on_click([i] { dismiss_recovery(i); })},
                           "Dismiss"))));
  }
  // An empty element, so nothing is drawn when every message is dismissed or filtered out.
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

Element recovery_waiting(const std::string& folder) {
  const RecoveryState& state = commit_recovery().get();
  // Nothing at all unless the recovery still has work in this folder.
  if (!recovery_holds_folder(state, folder)) return {};
  std::vector<Element> rows;
  for (const auto& p : state.pending) {
    if (!folder_holds(folder, p.repo)) continue;
    // No process to wait for: the search is still running, so there is nothing to stop.
    if (!p.waits_for) {
      rows.push_back(runtime::keyed(
          p.id, h("div", {cls("recovery-wait")}, h("span", {cls("btn-spinner")}),
                  h("span", {cls("quit-text")},
                    base::format("Looking for a commit that Quenlith left midway in {}\xE2\x80\xA6",
                                 p.repo)))));
      continue;
    }
    // A copy, so the stop handler owns the id.
    const std::string id = p.id;
    rows.push_back(runtime::keyed(
        p.id,
        h("div", {cls("recovery-wait")}, h("span", {cls("btn-spinner")}),
          h("span", {cls("quit-text")},
            base::format("Quenlith ended while committing in {}, and `{}` (process {}), which it "
                         "had started, still runs there. The commit is finished or put back once "
                         "it ends.",
                         p.repo, p.waits_for->command, p.waits_for->pid)),
          h("button",
            {cls("btn", "recovery-stop"), runtime::disabled(p.stopping),
             runtime::attr("title",
                           "Open the folder now; the commit is looked at again at the "
                           "next start"),
             runtime::on_click([id] { stop_waiting_for_recovery(id); })},
            p.stopping ? "Stopping\xE2\x80\xA6" : "Stop waiting"))));
  }
  // Still reading the records: which repositories they name is not known yet.
  if (rows.empty()) {
    rows.push_back(h("div", {cls("recovery-wait")}, h("span", {cls("btn-spinner")}),
                     h("span", {cls("quit-text")}, kRecoveryWaitingText)));
  }
  // All the rows share one card.
  return h("div", {cls("welcome")}, h("div", {cls("welcome-card")}, std::move(rows)));
}

}  // namespace quenlith::ui
