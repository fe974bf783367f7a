/*
 * Turns repository statuses and run records into the rows of the sidebar. repo_condition picks one
 * word per repository by a fixed order of checks, and summarize_run reduces a run's node statuses
 * to one summary. run_summaries keeps, for each repository, the most urgent summary among the runs
 * of the selected flow. build_sidebar_rows joins entries, statuses and those summaries in the
 * order of the entries. SidebarRows holds the built rows, each in its own signal, behind a shared
 * pointer together with an index by path.
 */
#include "ui/state/sidebar_rows.h"

#include <utility>

#include "base/text.h"

namespace quenlith::ui {

using services::ChecksState;

RepoCondition repo_condition(const services::RepoStatus& status) {
  if (status.read_error) return RepoCondition::Unreadable;
  // Without the forge's answer no word that rests on it is said: whether
  // there is a pull request decides every one but "uncommitted" and
  // "release due", and those are not the most urgent once it is known.
  if (status.forge_pending) return RepoCondition::AskingForge;
  if (status.current_pr_error) return RepoCondition::ForgeUnread;
  if (status.current_pr) {
    switch (status.current_pr->checks) {
      case ChecksState::Failing:
        return RepoCondition::ChecksFailing;
      case ChecksState::Running:
        // With running checks, changed files outrank the checks: the word is "uncommitted" unless
        // the tree is clean.
        return status.changed_files == 0 ? RepoCondition::ChecksRunning
                                         : RepoCondition::Uncommitted;
      case ChecksState::Passing:
      case ChecksState::Unknown:
        return RepoCondition::ReadyToMerge;
    }
  }
  // Reached only once the forge has answered with no pull request. With 3 changed files and 2
  // commits ahead, the word is Uncommitted, not NeedsPr.
  if (status.changed_files > 0) return RepoCondition::Uncommitted;
  if (status.ahead_of_base > 0) return RepoCondition::NeedsPr;
  // A release is due only in a repository that releases, and only with commits since its tag.
  if (status.release.releases_here && status.release.commits_since_tag > 0) {
    return RepoCondition::ReleaseDue;
  }
  return RepoCondition::Clean;
}

RunSummary summarize_run(const flow::RunState& run) {
  // A run that never started reads as Idle, whatever its node records say.
  if (!run.started) return RunSummary::Idle;
  bool running = false, failed = false, skipped = false, pending = false;
  // An awaiting node decides at once; the rest only raise flags, ranked below. With one Failed
  // node and one Running node the run reads Running. Done and Blocked raise no flag.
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
  // Skipped nodes with nothing failed and nothing running mean there was nothing to do.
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
  // Returns 0 for a value outside the listed ones.
  return 0;
}

std::string row_detail(const services::RepoStatus& s) {
  if (s.current_pr) {
    const auto& pr = *s.current_pr;
    // A pull request #42 with 3 changed files reads "#42 · 3f".
    if (pr.changed_files != 0) return base::format("#{} · {}f", pr.number, pr.changed_files);
    return base::format("#{}", pr.number);
  }
  // Beside a word that is not "uncommitted" a bare count would say nothing.
  if (s.changed_files != 0 && (s.forge_pending || s.current_pr_error)) {
    return base::format("{} changed", s.changed_files);
  }
  // With the forge answered and no pull request, the condition is Uncommitted, so the bare count
  // stands beside that word.
  if (s.changed_files != 0) return std::to_string(s.changed_files);
  if (s.ahead_of_base != 0) return base::format("{} ahead", s.ahead_of_base);
  return {};
}

}  // namespace

SidebarRepo sidebar_row(const services::RepoEntry& entry, const services::RepoStatus* status) {
  SidebarRepo row;
  row.path = entry.path;
  row.name = entry.display;
  // Without a status the row keeps only its path and name; every other field keeps its default.
  if (status) {
    const auto& s = *status;
    row.condition = repo_condition(s);
    row.branch = s.branch;
    row.detail = row_detail(s);
    row.forge = s.forge;
    row.ahead = s.ahead;
    row.behind = s.behind;
    row.open_prs = s.open_prs.size();
    row.prs_error = s.open_prs_error;
    row.read_error = s.read_error;
    row.pr_error = s.current_pr_error;
  }
  return row;
}

std::map<std::string, RunSummary> run_summaries(const std::map<flow::RunKey, flow::RunState>& runs,
                                                const std::string& selected_flow) {
  std::map<std::string, RunSummary> out;
  for (const auto& [key, run] : runs) {
    if (key.flow_id != selected_flow) continue;
    const RunSummary summary = summarize_run(run);
    // Idle runs add nothing, so a repository whose runs are all idle gets no entry.
    if (summary == RunSummary::Idle) continue;
    // The first summary for a repository is kept, and a later one replaces it only when strictly
    // more urgent: Done, then Failed, gives Failed.
    auto [it, fresh] = out.emplace(key.repo, summary);
    if (!fresh && urgency(summary) > urgency(it->second)) it->second = summary;
  }
  return out;
}

std::vector<SidebarRepo> build_sidebar_rows(
    const std::vector<services::RepoEntry>& repos,
    const std::map<std::string, services::RepoStatus>& statuses,
    const std::map<flow::RunKey, flow::RunState>& runs, const std::string& selected_flow) {
  const std::map<std::string, RunSummary> summaries = run_summaries(runs, selected_flow);
  std::vector<SidebarRepo> rows;
  rows.reserve(repos.size());
  for (const auto& entry : repos) {
    auto it = statuses.find(entry.path);
    SidebarRepo row = sidebar_row(entry, it == statuses.end() ? nullptr : &it->second);
    // Rows follow the order of `repos`, and statuses and summaries are matched by path.
    if (auto run = summaries.find(row.path); run != summaries.end()) row.run = run->second;
    rows.push_back(std::move(row));
  }
  return rows;
}

// Starts with an empty Rows, so find on a default object returns null.
SidebarRows::SidebarRows() : rows_(std::make_shared<const Rows>()) {}

SidebarRows::SidebarRows(std::vector<SidebarRepo> rows) {
  auto made = std::make_shared<Rows>();
  made->rows.reserve(rows.size());
  for (auto& r : rows) {
    // On a duplicate path, emplace keeps the first position, so find returns the first row with
    // that path.
    made->index.emplace(r.path, made->rows.size());
    made->rows.emplace_back(std::move(r));
  }
  rows_ = std::move(made);
}

SidebarRows SidebarRows::for_repos(const std::vector<services::RepoEntry>& repos) {
  std::vector<SidebarRepo> rows;
  rows.reserve(repos.size());
  for (const auto& entry : repos) rows.push_back(sidebar_row(entry, nullptr));
  return SidebarRows(std::move(rows));
}

// Null for a path not in the index.
const runtime::Signal<SidebarRepo>* SidebarRows::find(const std::string& path) const {
  auto it = rows_->index.find(path);
  return it == rows_->index.end() ? nullptr : &rows_->rows[it->second];
}

}  // namespace quenlith::ui
