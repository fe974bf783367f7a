#pragma once

// The rows of the Workspace's repository sidebar: what each one shows of its
// repository's last probe and of the selected flow's runs there. Each row is a
// signal of its own, so a probe result redraws its own row and nothing that
// grows with the folder.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "flow/step_types.h"
#include "runtime/signal.h"
#include "services/forge.h"
#include "services/probe.h"
#include "services/repo_scan.h"

namespace quenlith::ui {

// Lower is more urgent.
enum class RepoCondition : std::uint8_t {
  ReadyToMerge = 0,
  ChecksFailing = 1,
  Uncommitted = 2,
  NeedsPr = 3,
  ReleaseDue = 4,
  ChecksRunning = 5,
  Clean = 6,
  // git could not read it: nothing is known, so no flow is offered for it.
  Unreadable = 7,
  // The forge is still being asked for the branch's pull request, or could
  // not say: git's facts alone cannot tell what the repository needs.
  AskingForge = 8,
  ForgeUnread = 9,
};

RepoCondition repo_condition(const services::RepoStatus& status);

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

struct SidebarRepo {
  std::string path;
  std::string name;
  std::string detail;  // the short count before the condition word
  std::string branch;
  std::optional<std::string> prs_error;
  std::optional<std::string> read_error;  // git's reason, when it could not read it
  // Why the forge could not say which pull request is the branch's.
  std::optional<std::string> pr_error;
  std::optional<services::Forge> forge;  // absent before the first probe
  std::uint64_t ahead = 0;
  std::uint64_t behind = 0;
  std::uint64_t open_prs = 0;
  RunSummary run = RunSummary::Idle;
  std::optional<RepoCondition> condition;  // absent before the first probe
  bool operator==(const SidebarRepo&) const = default;
};

RunSummary summarize_run(const flow::RunState& run);

// A repository's row from its probe result (none before the first probe),
// without its runs.
SidebarRepo sidebar_row(const services::RepoEntry& entry, const services::RepoStatus* status);

// The most urgent summary of the selected flow's runs per repository; only
// repositories with such a run that is not idle have an entry.
std::map<std::string, RunSummary> run_summaries(const std::map<flow::RunKey, flow::RunState>& runs,
                                                const std::string& selected_flow);

// One row per repository, in list order, from the probe results and the runs
// of the selected flow.
std::vector<SidebarRepo> build_sidebar_rows(
    const std::vector<services::RepoEntry>& repos,
    const std::map<std::string, services::RepoStatus>& statuses,
    const std::map<flow::RunKey, flow::RunState>& runs, const std::string& selected_flow);

// The rows, in list order, each a signal. Copies share them; two are equal
// when they share them, so comparing costs nothing whatever their number.
class SidebarRows {
 public:
  SidebarRows();
  explicit SidebarRows(std::vector<SidebarRepo> rows);
  SidebarRows(std::initializer_list<SidebarRepo> rows)
      : SidebarRows(std::vector<SidebarRepo>(rows)) {}
  // Unprobed rows for the repositories of a folder.
  static SidebarRows for_repos(const std::vector<services::RepoEntry>& repos);

  std::size_t size() const { return rows_->rows.size(); }
  bool empty() const { return rows_->rows.empty(); }
  const std::vector<runtime::Signal<SidebarRepo>>& rows() const { return rows_->rows; }
  // The row of `path`, or null.
  const runtime::Signal<SidebarRepo>* find(const std::string& path) const;

  bool operator==(const SidebarRows& o) const { return rows_ == o.rows_; }

 private:
  struct Rows {
    std::vector<runtime::Signal<SidebarRepo>> rows;
    std::unordered_map<std::string, std::size_t> index;
  };
  std::shared_ptr<const Rows> rows_;
};

}  // namespace quenlith::ui
