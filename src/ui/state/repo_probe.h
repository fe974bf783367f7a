#pragma once

// Probing the Workspace's repositories, the one word that says what a
// repository most needs, and the automatic selection made once after the
// first round of probes.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/task.h"
#include "services/probe.h"
#include "services/repo_scan.h"
#include "services/run_scopes.h"
#include "ui/state/sidebar_rows.h"
#include "ui/state/workspace_state.h"

namespace quenlith::ui {

// "ready to merge", "checks failing", ... as the sidebar's note reads.
const char* repo_condition_label(RepoCondition c);
// The class word of the sidebar's note ("sidebar-note status-{}").
const char* repo_condition_word(RepoCondition c);
// The id of the flow the automatic selection switches to.
const char* suggested_flow(RepoCondition c);

// Stores `status` as the repository's latest and redraws its sidebar row.
void store_repo_status(const WorkspaceState& ws, const std::string& repo,
                       services::RepoStatus status);

// The job a probe task hands to the probe lane. A round's jobs wait behind
// one another for minutes in a large folder: once the Workspace that asked
// has gone (its window closed), a job that has not begun probes nothing and
// answers a neutral status that no one reads. `on_git`, when set, hears
// git's facts before the forge is asked. Once `stop` is stopped, the probe's
// reads are ended and it starts no other.
std::function<services::RepoStatus()> probe_job(
    const WorkspaceState& ws, std::string repo,
    std::function<void(services::RepoStatus)> on_git = {},
    std::shared_ptr<services::StopWaiting> stop = nullptr);

// Probes one repository on the probe lane, its turn taken as `party`'s, and
// stores what git says as soon as it is read, then the whole status.
runtime::Task<> probe_and_store(std::string repo, WorkspaceState ws, runtime::Party party);

// Starts a round: one probe task per repository, all at once, the round a
// party of its own on the probe lane. Does nothing while a round is still
// running.
void recheck_all_repos(const WorkspaceState& ws);

// Probes one repository, stores its status and counts the round down; the
// task that ends the first round makes the automatic selection.
runtime::Task<> probe_repo_task(std::string repo, WorkspaceState ws, runtime::Party round);

struct UrgentRepo {
  std::string repo;
  RepoCondition condition = RepoCondition::Clean;
  bool operator==(const UrgentRepo&) const = default;
};

// The first repository, in list order, with the most urgent condition that is
// worth switching to (ReadyToMerge to ReleaseDue); repositories without a
// status, and those whose condition the forge has not settled, are skipped.
std::optional<UrgentRepo> most_urgent_repo(const std::vector<services::RepoEntry>& repos,
                                           const RepoStatuses& statuses);

}  // namespace quenlith::ui
