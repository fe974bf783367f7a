#pragma once

// The Workspace's left column: the repositories of the window's folder, one
// row each, with what the last probe found or how the selected flow's run in
// that repository stands. It keeps no state: the Workspace builds its rows
// afresh on every draw.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/component.h"
#include "runtime/element.h"
#include "services/forge.h"
#include "services/repo_scan.h"
#include "ui/state/repo_probe.h"
#include "ui/state/workspace_state.h"

namespace quenlith::ui {

// How a repository's runs of the selected flow stand, as a row words it.
// The values match the kinds of the run notifications (2 and 5).
enum class RunSummary : std::uint8_t {
  Idle = 0,
  Running = 1,
  NeedsYou = 2,
  Done = 3,
  NothingToDo = 4,
  Failed = 5,
};

// "running", "needs you", "done", "nothing to do", "failed"; "" for Idle.
const char* run_summary_label(RunSummary s);
// The status word of the dot and the note; "" for Idle.
const char* run_summary_word(RunSummary s);

struct SidebarRepo {
  std::string path;
  std::string name;
  std::string detail;  // the short count before the condition word
  std::string branch;
  std::optional<std::string> prs_error;
  std::optional<services::Forge> forge;  // absent before the first probe
  std::uint64_t ahead = 0;
  std::uint64_t behind = 0;
  std::uint64_t open_prs = 0;
  RunSummary run = RunSummary::Idle;
  std::optional<RepoCondition> condition;  // absent before the first probe
  bool operator==(const SidebarRepo&) const = default;
};

struct RepoSidebarProps {
  std::vector<SidebarRepo> repos;
  std::string folder;
  std::optional<std::string> selected;
  runtime::Callback<std::string> on_select;
  runtime::Callback<> on_recheck;
  runtime::Callback<> on_leave;
  std::uint64_t busy = 0;  // probes still running; not 0 while a re-check is under way
  double width = 224;
  bool operator==(const RepoSidebarProps&) const = default;
};

runtime::Element RepoSidebar(const RepoSidebarProps& props);

// One row, keyed by its path.
runtime::Element repo_row(const SidebarRepo& row, const std::optional<std::string>& selected,
                          const runtime::Callback<std::string>& on_select);

// One row per repository, in list order, from the probe results and the runs
// of the selected flow.
std::vector<SidebarRepo> build_sidebar_rows(const std::vector<services::RepoEntry>& repos,
                                            const RepoStatuses& statuses, const Runs& runs,
                                            const std::string& selected_flow);

RunSummary summarize_run(const flow::RunState& run);

}  // namespace quenlith::ui
