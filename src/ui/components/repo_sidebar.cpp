#include "ui/components/repo_sidebar.h"

#include <algorithm>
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
std::vector<Element> row_status(const SidebarRepo& row, RunSummary run) {
  std::vector<Element> out;
  if (run != RunSummary::Idle) {
    out.push_back(h("span", {cls("sidebar-note", std::string("status-") + run_summary_word(run))},
                    run_summary_label(run)));
  } else if (!row.condition) {
    out.push_back(h("span", {cls("sidebar-clean")}, "…"));
  } else {
    if (!row.detail.empty()) out.push_back(h("span", {cls("sidebar-detail")}, row.detail));
    const std::string note_class = std::string("status-") + repo_condition_word(*row.condition);
    if (row.read_error) {
      // git's own words say why: a damaged index, another user's folder.
      out.push_back(
          h("span",
            {cls("sidebar-note", note_class),
             attr("title", base::format("Couldn't read this repository: {}", *row.read_error))},
            repo_condition_label(*row.condition)));
    } else if (row.pr_error) {
      out.push_back(h("span",
                      {cls("sidebar-note", note_class),
                       attr("title", base::format("Couldn't ask for this branch's pull request: {}",
                                                  *row.pr_error))},
                      repo_condition_label(*row.condition)));
    } else {
      out.push_back(
          h("span", {cls("sidebar-note", note_class)}, repo_condition_label(*row.condition)));
    }
  }
  return out;
}

std::string dot_word(const SidebarRepo& row, RunSummary run) {
  if (run != RunSummary::Idle) return run_summary_word(run);
  if (row.condition) return repo_condition_word(*row.condition);
  return "pending";
}

// A row is a component of its own that reads its repository's signal, so a
// probe result renders only the row it changed.
struct SidebarRowProps {
  runtime::Signal<SidebarRepo> row;
  std::optional<RunSummary> run;  // the selected flow's, over the row's own
  bool on = false;
  runtime::Callback<std::string> on_select;
  bool operator==(const SidebarRowProps&) const = default;
};

Element SidebarRow(const SidebarRowProps& p) {
  // Read in place: a copy of the row would cost each drawing its texts.
  const SidebarRepo& row = p.row.get();
  const RunSummary run = p.run.value_or(row.run);
  const bool on = p.on;
  auto select_row = [on_select = p.on_select, path = row.path] { on_select(path); };
  return h("div",
           {cls("sidebar-row", on ? "sidebar-row-on" : ""), attr("title", row.path),
            runtime::on_click(select_row)},
           h("span", {cls("dot", "dot-" + dot_word(row, run))}),
           row.forge
               ? runtime::component(ForgeIcon, ForgeIconProps{.forge = *row.forge, .size = 14})
               : h("span", {cls("forge-icon-gap")}),
           h("span", {cls("sidebar-main")},
             h("span", {cls("sidebar-label-row")}, h("span", {cls("sidebar-label")}, row.name),
               pr_badge(row)),
             branch_line(row)),
           row_status(row, run));
}

// Rows come in blocks of this many. The page lays out and draws only the
// blocks in view, each as a whole: a row's change costs its block, and the
// page's work per frame grows with the blocks in view, not with the folder.
constexpr std::size_t kRowsPerBlock = 50;

struct SidebarBlockProps {
  std::vector<runtime::Signal<SidebarRepo>> rows;
  // The selected flow's run per row, where it has one.
  std::vector<std::optional<RunSummary>> runs;
  // Set only in the block that holds the selected row, so a new selection
  // renders two blocks.
  std::optional<std::string> selected;
  runtime::Callback<std::string> on_select;
  bool operator==(const SidebarBlockProps&) const = default;
};

Element SidebarBlock(const SidebarBlockProps& p) {
  const int rows = static_cast<int>(p.rows.size());
  std::vector<Element> children;
  children.reserve(p.rows.size());
  for (std::size_t i = 0; i < p.rows.size(); ++i) {
    const runtime::Signal<SidebarRepo>& row = p.rows[i];
    // The path never changes: reading it subscribes nothing.
    const std::string& path = row.peek().path;
    children.push_back(runtime::keyed(
        path,
        runtime::component(SidebarRow, SidebarRowProps{.row = row,
                                                       .run = p.runs[i],
                                                       .on = p.selected && *p.selected == path,
                                                       .on_select = p.on_select})));
  }
  return h("div",
           {cls("sidebar-block"), attr("data-view-unit", ""),
            // Out of view, the stylesheet takes the block to be this many rows tall.
            attr("style", base::format("--block-rows: {};", rows))},
           std::move(children));
}

// The list alone, so that what only the head shows (the count of probes
// still running) leaves the rows unvisited.
struct SidebarListProps {
  SidebarRows rows;
  std::map<std::string, RunSummary> runs;
  std::optional<std::string> selected;
  runtime::Callback<std::string> on_select;
  bool scanning = false;
  bool operator==(const SidebarListProps&) const = default;
};

// A long list is first drawn in slices: enough rows to fill any screen at
// once, then one slice more each frame until every row is there, so neither
// this thread nor the page is held for the whole folder at a stretch. Rows
// are only ever added below those shown, so what the user sees, and where
// the list is scrolled, stays put meanwhile. A slice is sized so that its
// drawing here and the page's work on it each stay well under a frame's
// worth on a loaded machine (100 rows took 10 to 17 ms on either side).
// A slice is a block, so a block the page has drawn never changes for the
// slice after it.
constexpr std::size_t kFirstRows = 2 * kRowsPerBlock;
constexpr std::size_t kSliceRows = kRowsPerBlock;

Element SidebarList(const SidebarListProps& p) {
  // How many rows may be shown. It outlives a change of the list, so rows
  // already shown are not drawn again in slices when a new scan replaces it.
  auto shown = runtime::use_signal(kFirstRows);
  const std::size_t n = p.rows.size();
  const std::size_t k = std::min(shown.get(), n);
  // After each drawing that left rows out, the next slice waits for the next
  // frame; once all are shown, the count follows the list down, so that rows
  // a later list adds come in slices too.
  runtime::use_effect(std::pair(k, n), [shown, k, n] {
    shown.set(k < n ? std::min(k + kSliceRows, n) : std::max(k, kFirstRows));
  });

  // Until the folder's scan ends there is nothing to say yet.
  if (p.rows.empty() && p.scanning) return h("div", {cls("sidebar-list")});
  if (p.rows.empty()) {
    return h("div", {cls("sidebar-list")},
             h("div", {cls("sidebar-empty")}, "No git repositories in this folder."));
  }
  const std::vector<runtime::Signal<SidebarRepo>>& all = p.rows.rows();
  std::vector<Element> blocks;
  blocks.reserve((k + kRowsPerBlock - 1) / kRowsPerBlock);
  for (std::size_t first = 0; first < k; first += kRowsPerBlock) {
    const std::size_t end = std::min(k, first + kRowsPerBlock);
    SidebarBlockProps block{.rows = {all.begin() + first, all.begin() + end},
                            .on_select = p.on_select};
    block.runs.reserve(end - first);
    for (std::size_t i = first; i < end; ++i) {
      const std::string& path = all[i].peek().path;
      auto run = p.runs.find(path);
      block.runs.push_back(run == p.runs.end() ? std::nullopt
                                               : std::optional<RunSummary>(run->second));
      if (p.selected && *p.selected == path) block.selected = p.selected;
    }
    // Keyed by its first row, which never changes while the list lives.
    blocks.push_back(
        runtime::keyed(all[first].peek().path, runtime::component(SidebarBlock, std::move(block))));
  }
  return h("div", {cls("sidebar-list")}, std::move(blocks));
}

}  // namespace

runtime::Millis sidebar_drawing_time(std::size_t rows, runtime::Millis frame) {
  if (rows <= kFirstRows) return runtime::Millis(0);
  const std::size_t slices = (rows - kFirstRows + kSliceRows - 1) / kSliceRows;
  return frame * static_cast<long>(slices);
}

Element RepoSidebar(const RepoSidebarProps& p) {
  runtime::Window& window = runtime::use_window();
  const bool busy = p.busy != 0 || p.scanning;
  auto recheck_clicked = [on_recheck = p.on_recheck, busy] {
    if (!busy) on_recheck();
  };
  auto new_window_clicked = [&window, folder = p.folder] { open_repo_window(window, folder); };
  auto leave_clicked = [on_leave = p.on_leave] { on_leave(); };

  Element list = runtime::component(SidebarList, SidebarListProps{.rows = p.repos,
                                                                  .runs = p.runs,
                                                                  .selected = p.selected,
                                                                  .on_select = p.on_select,
                                                                  .scanning = p.scanning});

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
