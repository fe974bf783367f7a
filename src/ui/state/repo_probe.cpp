#include "ui/state/repo_probe.h"

#include "flow/flowdef.h"

namespace quenlith::ui {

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
    case RepoCondition::Unreadable:
      return "could not read";
    case RepoCondition::AskingForge:
      return "asking for PR…";
    case RepoCondition::ForgeUnread:
      return "PR unknown";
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
    case RepoCondition::Unreadable:
      return "failed";
    case RepoCondition::Uncommitted:
    case RepoCondition::NeedsPr:
      return "awaiting";
    case RepoCondition::ReleaseDue:
    case RepoCondition::ChecksRunning:
      return "running";
    case RepoCondition::AskingForge:
      return "pending";
    case RepoCondition::ForgeUnread:
      return "rejected";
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
    case RepoCondition::Unreadable:
    case RepoCondition::AskingForge:
    case RepoCondition::ForgeUnread:
      break;
  }
  return "commit_and_pr";
}

void store_repo_status(const WorkspaceState& ws, const std::string& repo,
                       services::RepoStatus status) {
  if (const auto* row = ws.sidebar_rows.peek().find(repo)) {
    const SidebarRepo& was = row->peek();
    row->set(sidebar_row(services::RepoEntry{was.path, was.name}, &status));
  }
  ws.repo_status.update([&](RepoStatuses& all) { all[repo] = std::move(status); });
}

void recheck_all_repos(const WorkspaceState& ws) {
  if (ws.pending_probes.peek() != 0) return;
  const std::vector<services::RepoEntry>& repos = ws.repos.peek();
  ws.pending_probes.set(repos.size());
  // Each task carries its own path only: a copy of the list per task would
  // cost the square of the folder's size.
  const runtime::Party round{runtime::new_party_id(), false};
  for (const auto& entry : repos) ws.spawn(probe_repo_task(entry.path.string(), ws, round));
}

std::function<services::RepoStatus()> probe_job(const WorkspaceState& ws, std::string repo,
                                                std::function<void(services::RepoStatus)> on_git,
                                                std::shared_ptr<services::StopWaiting> stop) {
  return [probe = ws.services.probe, repo = std::move(repo), asker = ws.spawn,
          on_git = std::move(on_git), stop = std::move(stop)] {
    if (asker.gone()) return services::RepoStatus{};
    const services::StopWaitingScope watching(stop);
    const services::GitFactsFirst first([&](const services::RepoStatus& facts) {
      if (on_git) on_git(facts);
    });
    return probe(repo);
  };
}

namespace {

// Lives in the frame of the task that awaits a probe: once the frame ends
// (its window closed), the reads the probe waits for are ended.
class EndReadsWithFrame {
 public:
  EndReadsWithFrame() : stop_(std::make_shared<services::StopWaiting>()) {}
  ~EndReadsWithFrame() { stop_->stop(); }
  EndReadsWithFrame(const EndReadsWithFrame&) = delete;
  EndReadsWithFrame& operator=(const EndReadsWithFrame&) = delete;
  const std::shared_ptr<services::StopWaiting>& stop() const { return stop_; }

 private:
  std::shared_ptr<services::StopWaiting> stop_;
};

}  // namespace

runtime::Task<> probe_and_store(std::string repo, WorkspaceState ws, runtime::Party party) {
  auto early = runtime::post_to_ui(
      [ws, repo](services::RepoStatus facts) { store_repo_status(ws, repo, std::move(facts)); });
  const EndReadsWithFrame reads;
  // A named job: g++ 12 destroys a capturing temporary in co_await twice.
  auto job = probe_job(ws, repo, early, reads.stop());
  services::RepoStatus status = co_await runtime::background(job, runtime::Lane::Probe, party);
  store_repo_status(ws, repo, std::move(status));
}

runtime::Task<> probe_repo_task(std::string repo, WorkspaceState ws, runtime::Party round) {
  co_await probe_and_store(repo, ws, round);
  // Stored before counting down, so the last task of a round sees every status.
  const std::uint64_t n = ws.pending_probes.peek();
  ws.pending_probes.set(n == 0 ? 0 : n - 1);
  if (n > 1) co_return;
  if (ws.auto_selected.peek()) co_return;
  ws.auto_selected.set(true);

  // The list never changes while the Workspace lives; read in place.
  const std::optional<UrgentRepo> found = most_urgent_repo(ws.repos.peek(), ws.repo_status.peek());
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
    // Past ReleaseDue: not worth switching to, or not settled (git could
    // not read it, the forge has not said or could not).
    const RepoCondition c = repo_condition(it->second);
    if (c >= RepoCondition::ChecksRunning) continue;
    if (!best || c < best->condition) best = UrgentRepo{path, c};
  }
  return best;
}

}  // namespace quenlith::ui
