#include "ui/state/repo_probe.h"

#include "flow/flowdef.h"

namespace quenlith::ui {

using services::ChecksState;

RepoCondition repo_condition(const services::RepoStatus& status) {
  if (status.current_pr) {
    switch (status.current_pr->checks) {
      case ChecksState::Failing:
        return RepoCondition::ChecksFailing;
      case ChecksState::Running:
        return status.changed_files == 0 ? RepoCondition::ChecksRunning
                                         : RepoCondition::Uncommitted;
      case ChecksState::Passing:
      case ChecksState::Unknown:
        return RepoCondition::ReadyToMerge;
    }
  }
  if (status.changed_files > 0) return RepoCondition::Uncommitted;
  if (status.ahead_of_base > 0) return RepoCondition::NeedsPr;
  if (status.release.releases_here && status.release.commits_since_tag > 0) {
    return RepoCondition::ReleaseDue;
  }
  return RepoCondition::Clean;
}

const char* repo_condition_label(RepoCondition c) {
  switch (c) {
    case RepoCondition::ReadyToMerge:
      return "ready to merge";
    case RepoCondition::ChecksFailing:
      return "checks failing";
    case RepoCondition::Uncommitted:
      return "uncommitted";
    case RepoCondition::NeedsPr:
      return "needs a PR";
    case RepoCondition::ReleaseDue:
      return "release due";
    case RepoCondition::ChecksRunning:
      return "checks running";
    case RepoCondition::Clean:
      break;
  }
  return "clean";
}

const char* repo_condition_word(RepoCondition c) {
  switch (c) {
    case RepoCondition::ReadyToMerge:
      return "done";
    case RepoCondition::ChecksFailing:
      return "failed";
    case RepoCondition::Uncommitted:
    case RepoCondition::NeedsPr:
      return "awaiting";
    case RepoCondition::ReleaseDue:
    case RepoCondition::ChecksRunning:
      return "running";
    case RepoCondition::Clean:
      break;
  }
  return "skipped";
}

const char* suggested_flow(RepoCondition c) {
  switch (c) {
    case RepoCondition::ReadyToMerge:
    case RepoCondition::ChecksFailing:
      return "review_and_merge";
    case RepoCondition::Uncommitted:
    case RepoCondition::NeedsPr:
      return "commit_and_pr";
    case RepoCondition::ReleaseDue:
      return "release";
    case RepoCondition::ChecksRunning:
      return "review_and_merge";
    case RepoCondition::Clean:
      break;
  }
  return "commit_and_pr";
}

void recheck_all_repos(const WorkspaceState& ws) {
  if (ws.pending_probes.peek() != 0) return;
  const std::vector<services::RepoEntry> repos = ws.repos.peek();
  ws.pending_probes.set(repos.size());
  for (const auto& entry : repos) ws.spawn(probe_repo_task(entry.path.string(), repos, ws));
}

runtime::Task<> probe_repo_task(std::string repo, std::vector<services::RepoEntry> repos,
                                WorkspaceState ws) {
  // A named job: g++ 12 destroys a capturing temporary in co_await twice.
  auto job = [probe = ws.services.probe, repo] { return probe(repo); };
  services::RepoStatus status = co_await runtime::background(job, runtime::Lane::Probe);
  // Stored before counting down, so the last task of a round sees every status.
  ws.repo_status.update([&](RepoStatuses& all) { all[repo] = std::move(status); });
  const std::uint64_t n = ws.pending_probes.peek();
  ws.pending_probes.set(n == 0 ? 0 : n - 1);
  if (n > 1) co_return;
  if (ws.auto_selected.peek()) co_return;
  ws.auto_selected.set(true);

  const RepoStatuses statuses = ws.repo_status.peek();
  const std::optional<UrgentRepo> found = most_urgent_repo(repos, statuses);
  if (!found) co_return;
  // Only a flow that can run is offered.
  const flow::FlowDef* def = flow::find_flow(ws.flow_book.peek(), suggested_flow(found->condition));
  if (def && flow::validate_flow(*def).empty()) ws.selected_flow.set(def->id);
  ws.selected_repo.set(found->repo);
}

std::optional<UrgentRepo> most_urgent_repo(const std::vector<services::RepoEntry>& repos,
                                           const RepoStatuses& statuses) {
  std::optional<UrgentRepo> best;
  for (const auto& entry : repos) {
    const std::string path = entry.path.string();
    auto it = statuses.find(path);
    if (it == statuses.end()) continue;
    const RepoCondition c = repo_condition(it->second);
    if (c >= RepoCondition::ChecksRunning) continue;
    if (!best || c < best->condition) best = UrgentRepo{path, c};
  }
  return best;
}

}  // namespace quenlith::ui
