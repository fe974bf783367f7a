#include "ui/components/repo_sidebar.h"

#include <utility>

#include "base/text.h"
#include "ui/app.h"
#include "ui/components/forge_icon.h"

namespace quenlith::ui {

using runtime::attr;
using runtime::cls;
using runtime::Element;
using runtime::h;

const char* run_summary_label(RunSummary s) {
  switch (s) {
    case RunSummary::Idle:
      return "";
    case RunSummary::Running:
      return "running";
    case RunSummary::NeedsYou:
      return "needs you";
    case RunSummary::Done:
      return "done";
    case RunSummary::NothingToDo:
      return "nothing to do";
    case RunSummary::Failed:
      return "failed";
  }
  return "";
}

const char* run_summary_word(RunSummary s) {
  switch (s) {
    case RunSummary::Idle:
      return "";
    case RunSummary::Running:
      return "running";
    case RunSummary::NeedsYou:
      return "awaiting";
    case RunSummary::Done:
      return "done";
    case RunSummary::NothingToDo:
      return "skipped";
    case RunSummary::Failed:
      return "failed";
  }
  return "";
}

RunSummary summarize_run(const flow::RunState& run) {
  if (!run.started) return RunSummary::Idle;
  bool running = false, failed = false, skipped = false, pending = false;
  for (const auto& [id, node] : run.nodes) {
    switch (node.status) {
      case flow::NodeStatus::Awaiting:
        return RunSummary::NeedsYou;
      case flow::NodeStatus::Running:
        running = true;
        break;
      case flow::NodeStatus::Failed:
      case flow::NodeStatus::Rejected:
        failed = true;
        break;
      case flow::NodeStatus::Skipped:
        skipped = true;
        break;
      case flow::NodeStatus::Pending:
        pending = true;
        break;
      case flow::NodeStatus::Done:
      case flow::NodeStatus::Blocked:
        break;
    }
  }
  if (running) return RunSummary::Running;
  if (failed) return RunSummary::Failed;
  if (skipped) return RunSummary::NothingToDo;
  if (pending) return RunSummary::Running;  // between two steps
  return RunSummary::Done;
}

namespace {

// Higher is more urgent.
int urgency(RunSummary s) {
  switch (s) {
    case RunSummary::NeedsYou:
      return 5;
    case RunSummary::Failed:
      return 4;
    case RunSummary::Running:
      return 3;
    case RunSummary::NothingToDo:
      return 2;
    case RunSummary::Done:
      return 1;
    case RunSummary::Idle:
      return 0;
  }
  return 0;
}

std::string row_detail(const services::RepoStatus& s) {
  if (s.current_pr) {
    const auto& pr = *s.current_pr;
    if (pr.changed_files != 0) return base::format("#{} · {}f", pr.number, pr.changed_files);
    return base::format("#{}", pr.number);
  }
  if (s.changed_files != 0) return std::to_string(s.changed_files);
  if (s.ahead_of_base != 0) return base::format("{} ahead", s.ahead_of_base);
  return {};
}

}  // namespace

std::vector<SidebarRepo> build_sidebar_rows(const std::vector<services::RepoEntry>& repos,
                                            const RepoStatuses& statuses, const Runs& runs,
                                            const std::string& selected_flow) {
  std::vector<SidebarRepo> rows;
  rows.reserve(repos.size());
  for (const auto& entry : repos) {
    SidebarRepo row;
    row.path = entry.path;
    row.name = entry.display;
    if (auto it = statuses.find(entry.path); it != statuses.end()) {
      const auto& s = it->second;
      row.condition = repo_condition(s);
      row.branch = s.branch;
      row.detail = row_detail(s);
      row.forge = s.forge;
      row.ahead = s.ahead;
      row.behind = s.behind;
      row.open_prs = s.open_prs.size();
      row.prs_error = s.open_prs_error;
    }
    for (const auto& [key, run] : runs) {
      if (key.repo != entry.path || key.flow_id != selected_flow) continue;
      const RunSummary summary = summarize_run(run);
      if (urgency(summary) > urgency(row.run)) row.run = summary;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

namespace {

Element pr_badge(const SidebarRepo& row) {
  if (row.prs_error) {
    return h(
        "span",
        {cls("pr-count-badge", "pr-count-error"),
         attr("title", base::format("Couldn't check for open pull requests: {}", *row.prs_error))},
        "!");
  }
  if (row.open_prs != 0) {
    return h(
        "span",
        {cls("pr-count-badge"),
         attr("title", base::format("{} open pull request(s) — select this repo, then Review → "
                                    "Merge, to pick one",
                                    row.open_prs))},
        base::format("{} PR{}", row.open_prs, row.open_prs == 1 ? "" : "s"));
  }
  return Element{};
}

Element branch_line(const SidebarRepo& row) {
  if (row.branch.empty() && row.ahead == 0 && row.behind == 0) return Element{};
  // A long branch name ends in an ellipsis; the whole of it shows on hover.
  const runtime::Attr tip = row.branch.empty() ? runtime::Attr{} : attr("title", row.branch);
  return h("span", {cls("sidebar-branch"), tip},
           row.branch.empty() ? Element{} : runtime::text(base::format("⑂ {} ", row.branch)),
           row.ahead == 0 ? Element{}
                          : h("span",
                              {cls("sync-badge", "sync-ahead"),
                               attr("title", base::format("{} commit(s) not pushed", row.ahead))},
                              base::format("↑{}", row.ahead)),
           row.behind == 0 ? Element{}
                           : h("span",
                               {cls("sync-badge", "sync-behind"),
                                attr("title", base::format("{} commit(s) not pulled", row.behind))},
                               base::format("↓{}", row.behind)));
}

// The row's last children: the run's word, or the count and the condition.
std::vector<Element> row_status(const SidebarRepo& row) {
  std::vector<Element> out;
  if (row.run != RunSummary::Idle) {
    out.push_back(h("span",
                    {cls("sidebar-note", std::string("status-") + run_summary_word(row.run))},
                    run_summary_label(row.run)));
  } else if (!row.condition) {
    out.push_back(h("span", {cls("sidebar-clean")}, "…"));
  } else {
    if (!row.detail.empty()) out.push_back(h("span", {cls("sidebar-detail")}, row.detail));
    out.push_back(h(
        "span", {cls("sidebar-note", std::string("status-") + repo_condition_word(*row.condition))},
        repo_condition_label(*row.condition)));
  }
  return out;
}

std::string dot_word(const SidebarRepo& row) {
  if (row.run != RunSummary::Idle) return run_summary_word(row.run);
  if (row.condition) return repo_condition_word(*row.condition);
  return "pending";
}

// A row is a component of its own, so a probe result renders only the row it
// changed.
struct SidebarRowProps {
  SidebarRepo row;
  bool on = false;
  runtime::Callback<std::string> on_select;
  bool operator==(const SidebarRowProps&) const = default;
};

Element SidebarRow(const SidebarRowProps& p) {
  const SidebarRepo& row = p.row;
  const bool on = p.on;
  auto select_row = [on_select = p.on_select, path = row.path] { on_select(path); };
  return h("div",
           {cls("sidebar-row", on ? "sidebar-row-on" : ""), attr("title", row.path),
            runtime::on_click(select_row)},
           h("span", {cls("dot", "dot-" + dot_word(row))}),
           row.forge
               ? runtime::component(ForgeIcon, ForgeIconProps{.forge = *row.forge, .size = 14})
               : h("span", {cls("forge-icon-gap")}),
           h("span", {cls("sidebar-main")},
             h("span", {cls("sidebar-label-row")}, h("span", {cls("sidebar-label")}, row.name),
               pr_badge(row)),
             branch_line(row)),
           row_status(row));
}

}  // namespace

Element repo_row(const SidebarRepo& row, const std::optional<std::string>& selected,
                 const runtime::Callback<std::string>& on_select) {
  const bool on = selected && *selected == row.path;
  return runtime::keyed(row.path,
                        runtime::component(SidebarRow, SidebarRowProps{row, on, on_select}));
}

Element RepoSidebar(const RepoSidebarProps& p) {
  runtime::Window& window = runtime::use_window();
  const bool busy = p.busy != 0;
  auto recheck_clicked = [on_recheck = p.on_recheck, busy] {
    if (!busy) on_recheck();
  };
  auto new_window_clicked = [&window, folder = p.folder] { open_repo_window(window, folder); };
  auto leave_clicked = [on_leave = p.on_leave] { on_leave(); };

  Element list;
  if (p.repos.empty()) {
    list = h("div", {cls("sidebar-list")},
             h("div", {cls("sidebar-empty")}, "No git repositories in this folder."));
  } else {
    list = h("div", {cls("sidebar-list")}, runtime::each(p.repos, [&](const SidebarRepo& row) {
               return repo_row(row, p.selected, p.on_select);
             }));
  }

  return h(
      "div",
      {cls("sidebar"), attr("style", base::format("width: {}px;", runtime::number_text(p.width)))},
      h("div", {cls("sidebar-head")}, h("div", {cls("sidebar-title")}, "Repositories"),
        h("div", {cls("sidebar-actions")},
          h("button",
            {cls("sidebar-switch", busy ? "spinning" : ""), runtime::disabled(busy),
             attr("title", "Re-check every repository"), runtime::on_click(recheck_clicked)},
            "⟳"),
          h("button",
            {cls("sidebar-switch"), attr("title", "Open this folder in a new window"),
             runtime::on_click(new_window_clicked)},
            "⧉"),
          h("button",
            {cls("sidebar-switch"), attr("title", "Open a different folder in this window"),
             runtime::on_click(leave_clicked)},
            "⇄"))),
      h("div", {cls("sidebar-path"), attr("title", p.folder)}, p.folder), std::move(list));
}

}  // namespace quenlith::ui
