/*
 * Builds the branches dialog from its props: a loading line, a read error, or the loaded rows
 * under up to two cleanup banners. Each row shows the name, a protected tag, the pull request
 * state and the buttons that row_actions picks. Deleting a branch not proven merged takes two
 * clicks: the first stores its name in a signal held by the dialog, the second clears it and calls
 * on_delete with force false. Pushing, deleting and closing all leave through the props'
 * callbacks, and `busy` only disables and relabels the matching branch's buttons.
 */
#include "ui/components/branches_panel.h"

#include <utility>
#include <vector>

#include "base/text.h"
#include "services/commands.h"
#include "services/process.h"
#include "ui/components/modal.h"
#include "ui/state/runs.h"

namespace quenlith::ui {

using runtime::attr;
using runtime::cls;
using runtime::Element;
using runtime::h;
using services::BranchPrState;
using services::BranchRow;

const char* branch_pr_label(BranchPrState state) {
  switch (state) {
    case BranchPrState::Open:
      return "open";
    case BranchPrState::Merged:
      return "merged";
    case BranchPrState::Closed:
      return "closed";
    case BranchPrState::None:
      return "no PR";
    case BranchPrState::NotChecked:
      return "not checked";
  }
  // Reached only for a value outside the five listed states.
  return "";
}

const char* branch_pr_class(BranchPrState state) {
  switch (state) {
    case BranchPrState::Open:
      return "branch-pr branch-pr-open";
    case BranchPrState::Merged:
      return "branch-pr branch-pr-merged";
    case BranchPrState::Closed:
      return "branch-pr branch-pr-closed";
    case BranchPrState::None:
      return "branch-pr branch-pr-none";
    case BranchPrState::NotChecked:
      return "branch-pr branch-pr-unchecked";
  }
  return "branch-pr";
}

namespace {

// Worth a pull request means commits beyond the base and no open or merged pull request. Example:
// ahead 3 and Closed gives true; ahead 3 and NotChecked gives false, as does ahead 0 with None.
bool worth_pr(const BranchRow& b) {
  return b.ahead != 0 && (b.pr_state == BranchPrState::Closed || b.pr_state == BranchPrState::None);
}

// Only a branch whose tip is the merged head loses nothing to "-D"; any other
// merged one takes the two-click "-d", where git refuses unmerged work.
bool safely_merged(const BranchRow& b) {
  return b.pr_state == BranchPrState::Merged && b.merged_at_tip;
}

// The "Delete all merged" list has no per-row filter, so it must leave out the current and
// protected branches itself. row_actions gives those branches no buttons.
bool deletable_merged(const BranchRow& b) {
  return safely_merged(b) && !b.is_current && !b.is_protected;
}

// 1 gives "1 branch"; 0 and 2 give "0 branches" and "2 branches".
std::string branches_count(std::size_t n) {
  return base::format("{} branch{}", n, n == 1 ? "" : "es");
}

// A button's content: the spinner and the running text while working.
std::vector<Element> button_content(bool working, const char* busy_text, const char* idle_text) {
  std::vector<Element> out;
  if (working) {
    out.push_back(h("span", {cls("btn-spinner")}));
    out.push_back(runtime::text(busy_text));
  } else {
    out.push_back(runtime::text(idle_text));
  }
  return out;
}

// The values every row shares: the branch being worked on, the one awaiting a second delete click,
// and the two callbacks.
struct RowContext {
  std::optional<std::string> busy;
  runtime::Signal<std::optional<std::string>> confirming;
  runtime::Callback<std::string, bool> on_delete;
  runtime::Callback<std::string> on_push_pr;
};

std::vector<Element> row_actions(const BranchRow& b, const RowContext& c) {
  std::vector<Element> out;
  // Current and protected branches get no buttons at all, neither the pull request nor delete.
  if (b.is_current || b.is_protected) return out;
  // Only the busy branch's buttons are disabled; other rows stay usable while one branch works.
  const bool working = c.busy && *c.busy == b.name;
  // A copy, so the click handlers own the name and do not point into the row.
  const std::string name = b.name;

  // The pull request button can stand beside whichever delete button follows.
  if (worth_pr(b)) {
    auto create_pr_clicked = [on_push_pr = c.on_push_pr, name] { on_push_pr(name); };
    out.push_back(
        h("button",
          {cls("btn btn-primary branch-create-pr"), runtime::disabled(working),
           attr("title", working ? std::string("Pushing and opening the pull request…")
                                 : base::format("Pushes this branch and opens a pull request from "
                                                "its {} commit(s).",
                                                b.ahead)),
           runtime::on_click(create_pr_clicked)},
          button_content(working, "Creating…", "Create PR")));
  }

  // Merged at the merged head: one click deletes with force true.
  if (safely_merged(b)) {
    auto delete_merged_clicked = [on_delete = c.on_delete, name] { on_delete(name, true); };
    out.push_back(
        h("button",
          {cls("btn btn-danger branch-delete"), runtime::disabled(working),
           attr("title", "Merged — safe to delete, its commit already lives on the base branch."),
           runtime::on_click(delete_merged_clicked)},
          button_content(working, "Deleting…", "Delete")));
  } else if (c.confirming.get() != b.name) {
    auto ask_delete_clicked = [confirming = c.confirming, name] { confirming.set(name); };
    out.push_back(h(
        "button",
        {cls("btn branch-delete"), runtime::disabled(working),
         attr("title", "Not confirmed merged — deleting removes any commits that exist only here."),
         runtime::on_click(ask_delete_clicked)},
        "Delete"));
  } else {
    // Clearing before deleting returns the row to its first-step button whatever the delete does.
    // Force is false, so unmerged work is refused rather than lost.
    auto confirm_delete_clicked = [confirming = c.confirming, on_delete = c.on_delete, name] {
      confirming.set(std::nullopt);
      on_delete(name, false);
    };
    out.push_back(h("button",
                    {cls("btn btn-danger branch-delete"), runtime::disabled(working),
                     attr("title", "This discards any commits that exist only on this branch."),
                     runtime::on_click(confirm_delete_clicked)},
                    button_content(working, "Deleting…", "Really delete?")));
  }
  return out;
}

Element branch_row(const BranchRow& b, const RowContext& c) {
  // Example: pr_number 42 with Open gives "#42 open"; no number with None gives "no PR"; a branch
  // worth a pull request and 3 ahead then gains " · 3 ahead".
  std::string pr_text = b.pr_number
                            ? base::format("#{} {}", *b.pr_number, branch_pr_label(b.pr_state))
                            : std::string(branch_pr_label(b.pr_state));
  if (worth_pr(b)) pr_text += base::format(" · {} ahead", b.ahead);
  const runtime::Attr name_tip = attr("title", b.name);  // a long name ends in an ellipsis
  // Keyed by branch name, so a row keeps its identity when the list changes around it.
  return runtime::keyed(
      b.name, h("div", {cls("branch-row")},
                h("span", {cls("branch-name", b.is_current ? "branch-name-current" : ""), name_tip},
                  b.is_current ? "▸ " + b.name : b.name),
                b.is_protected ? h("span", {cls("branch-protected")}, "protected") : Element{},
                h("span", {cls(branch_pr_class(b.pr_state)), attr("title", b.pr_title)}, pr_text),
                row_actions(b, c)));
}

std::vector<Element> loaded_body(const std::vector<BranchRow>& rows, const RowContext& c) {
  std::vector<Element> out;
  std::size_t worth = 0;
  std::vector<std::string> merged;
  for (const auto& b : rows) {
    if (worth_pr(b)) ++worth;
    if (deletable_merged(b)) merged.push_back(b.name);
  }
  if (worth != 0) {
    out.push_back(h("div", {cls("branches-cleanup branches-worth-pr")},
                    h("span", {},
                      branches_count(worth) +
                          " have commits not on the base branch and no open pull request — decide "
                          "per branch below: open a PR, or delete.")));
  }
  if (!merged.empty()) {
    // The names are captured by value, so the handler deletes the list from this render, once per
    // name, force true, in row order.
    auto delete_all_merged_clicked = [on_delete = c.on_delete, merged] {
      for (const auto& name : merged) on_delete(name, true);
    };
    out.push_back(
        h("div", {cls("branches-cleanup")},
          h("span", {},
            branches_count(merged.size()) +
                " already merged — nothing here is only on these branches."),
          h("button", {cls("btn btn-danger"), runtime::on_click(delete_all_merged_clicked)},
            "Delete all merged")));
  }
  out.push_back(h("div", {cls("branches-list")},
                  runtime::each(rows, [&](const BranchRow& b) { return branch_row(b, c); })));
  return out;
}

}  // namespace

Element BranchesPanel(const BranchesPanelProps& p) {
  auto confirming = runtime::use_signal(std::optional<std::string>{});
  auto close_clicked = [on_close = p.on_close] { on_close(); };
  const RowContext context{p.busy, confirming, p.on_delete, p.on_push_pr};

  std::vector<Element> body;
  // A failed delete or push shows above whatever state the list is in.
  if (p.error) body.push_back(h("div", {cls("pr-list-error")}, *p.error));
  if (std::holds_alternative<BranchListLoading>(p.branches)) {
    body.push_back(h("div", {cls("branches-loading")}, "Checking branches…"));
  } else if (const auto* error = std::get_if<std::string>(&p.branches)) {
    body.push_back(
        h("div", {cls("pr-list-error")}, base::format("Couldn't read branches: {}", *error)));
  } else {
    for (auto& e : loaded_body(std::get<std::vector<BranchRow>>(p.branches), context)) {
      body.push_back(std::move(e));
    }
  }

  // A click on the backdrop and a click on × both call on_close.
  return h(
      "div", {cls("modal-backdrop"), runtime::on_click(close_clicked)},
      h("div", {cls("modal modal-wide"), stop_click()},
        h("div", {cls("modal-head")}, h("span", {}, base::format("Branches — {}", p.repo_name)),
          h("button", {cls("modal-close"), runtime::on_click(close_clicked)}, "×")),
        h("div", {cls("modal-body")}, std::move(body))));
}

}  // namespace quenlith::ui
