#pragma once

// The run driver: carries one run through its flow, node by node, on the
// interface thread. It stops at approvals and polls for the user's decision,
// runs each step on a worker, and writes what came of it into `runs`. It only
// ever touches the record of its own generation: once that record is gone
// (cancelled, ended by a remedy, or replaced by a new start) it ends without
// writing anything.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "flow/catalogue.h"
#include "flow/commit_steps.h"
#include "flow/scan_step.h"
#include "flow/step_types.h"
#include "runtime/task.h"
#include "services/process.h"
#include "ui/state/workspace_state.h"

namespace quenlith::ui {

// How often a driver waiting at an approval looks for the decision.
inline constexpr runtime::Millis kApprovalPoll{120};
// A running step's output reaches its record at most this often.
inline constexpr runtime::Millis kOutputFlushInterval{50};

inline constexpr const char* kRejectedSummary = "declined \xE2\x80\x94 nothing was run";
inline constexpr const char* kFailedSummary = "failed";
// A running node's summary while its step waits for a worker of its own.
inline constexpr const char* kWaitingForSlotSummary = "waiting for a free slot";

// What a commit came to when its run was cancelled once it had begun.
inline constexpr const char* kCommitWasUnderWayMade =
    "the commit was already under way: made {} on {}";
inline constexpr const char* kCommitWasUnderWayNotMade =
    "the commit was already under way and was not made: {}";
// A commit step that would begin while the application quits.
inline constexpr const char* kQuitBeforeCommit =
    "Quenlith is quitting: the commit did not begin; nothing was changed";

// The words for a commit whose run was cancelled while its step ran; empty
// when the commit never began.
std::string cancelled_commit_text(const flow::StepOutcome& outcome);

// Completes when no node of the run is ready, or when the run of
// `generation` is no longer in `runs`.
runtime::Task<> drive_run(std::vector<flow::RunNode> nodes, flow::RunKey key,
                          std::uint64_t generation, WorkspaceState ws);

// The run of `generation` is gone: nothing of it waits any more for a
// command (its step's, a fix's, an approval's read). The commands are not
// stopped; they run to their end unread. Interface thread.
void stop_waiting_for_step(std::uint64_t generation);

// Lives in the frame of a task that waits on a job of a run's. Ended with the
// frame (the window closed), or by stop_waiting_for_step, it lets go of the
// command the job waits for: nobody will read it. The job runs inside a
// services::StopWaitingScope of stop(). Interface thread.
class WaitedJob {
 public:
  explicit WaitedJob(std::uint64_t generation);
  ~WaitedJob();
  WaitedJob(const WaitedJob&) = delete;
  WaitedJob& operator=(const WaitedJob&) = delete;
  const std::shared_ptr<services::StopWaiting>& stop() const { return stop_; }

 private:
  std::uint64_t generation_;
  std::shared_ptr<services::StopWaiting> stop_;
};

// --- the diff shown at an approval (blocking; the driver runs them on a worker) --

// The working tree's diff when anything changed, with what it rests on; none
// when nothing did or it cannot be read.
std::shared_ptr<const flow::WorkingDiff> working_tree_reading(const std::string& repo);

// A diff an approval shows, with the pull request's head commit it is the
// diff of (empty for the working tree).
struct ShownDiff {
  std::string diff;
  std::string head_sha;
  // What `diff` leaves out; none when it is whole.
  std::shared_ptr<const flow::DiffCut> cut = {};
  bool operator==(const ShownDiff&) const = default;
};

// The pull request's diff as an approval shows it: the head commit that
// origin/{head} names after fetching both branches, and that commit's diff
// since it left origin/{base}. Both empty when either name is empty or could
// be read as an option, when git reads no head or no diff, or when the diff
// is only white space.
ShownDiff pr_review_diff(const std::string& repo, const std::string& base, const std::string& head);

// Raises the approval or failure notification through the Workspace's
// window check and notifier.
void notify_node(const RunServices& services, std::uint8_t kind, const std::string& repo,
                 const std::string& label, const std::string& detail);

}  // namespace quenlith::ui
