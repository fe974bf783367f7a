#pragma once

// The pull-request steps of the review side: find the pull request, read its
// checks, fetch its diff, merge it and bring the base branch up to date. The
// executor hands every node of kinds FindPr to Sync to run_pr_step (declared
// in flow/executor.h); the bodies are here so they can be driven one by one.
// Every function blocks until its commands have ended and keeps no state.

#include <cstddef>
#include <string>

#include "flow/step_types.h"

namespace quenlith::flow {

// The most failing checks whose job logs one pr_status fetches, and the
// lines an excerpt reaches back from the first error.
inline constexpr std::size_t kMaxJobLogs = 3;
inline constexpr std::size_t kExcerptLinesBefore = 30;

StepOutcome run_find_pr(const std::string& repo, const RunState& state);
StepOutcome run_pr_status(const std::string& repo, const RunState& state);
StepOutcome run_pr_diff(const std::string& repo, const RunState& state);
StepOutcome run_merge(const std::string& repo, const RunState& state);
StepOutcome run_sync(const std::string& repo, const RunState& state);

// The failure of a GitHub merge: the error unchanged, with the fix that
// closes the pull request (and ends the run) when gh said "not mergeable".
StepFailed abandon_remedy(const std::string& pr_number, const std::string& error);

}  // namespace quenlith::flow
