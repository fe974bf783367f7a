#pragma once

// The pull-request steps of the review side: find the pull request, read its
// checks, fetch its diff, merge it and bring the base branch up to date. The
// executor hands every node of kinds FindPr to Sync to run_pr_step (declared
// in flow/executor.h); the bodies are here so they can be driven one by one.
// Every function blocks until its commands have ended and keeps no state.

#include <chrono>
#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "base/result.h"
#include "flow/step_types.h"

namespace quenlith::flow {

// The most failing checks whose job logs one pr_status fetches, and the
// lines an excerpt reaches back from the first error.
inline constexpr std::size_t kMaxJobLogs = 3;
inline constexpr std::size_t kExcerptLinesBefore = 30;

// The run variable where the run driver keeps the head commit whose diff the
// pull request's approval showed. pr_diff takes that commit and no other, so
// the model reviews and the merge takes what the user saw.
inline constexpr const char* kShownPrHead = "pr_shown_head_sha";

// The head commit that pr_status read with the checks. The checks stand
// beside the review only while it is the commit pr_diff pinned.
inline constexpr const char* kChecksHead = "checks_head_sha";

// When the diff was longer than the model is given: how much of it the model
// saw and the files it did not; empty when it saw the whole diff.
inline constexpr const char* kPrDiffCut = "pr_diff_cut";
// The same said to the model itself, before the diff (cut_note_for_model).
inline constexpr const char* kPrDiffModelNote = "pr_diff_model_note";

// Where GitHub keeps the head of a pull request from a fork
// ("refs/pull/{n}/head"), written by find_pr only for such a one, and the
// commit that head was at: origin has no branch of the fork's.
inline constexpr const char* kPrHeadRef = "pr_head_ref";
inline constexpr const char* kPrHeadOid = "pr_head_oid";

// The commit origin/{head} names as the last fetch left it.
Result<std::string> fetched_pr_head(const std::string& repo, const std::string& head);
// The changes of `head_sha` since it left origin's branch `base`, as a range.
std::string pr_diff_range(const std::string& base, const std::string& head_sha);

StepOutcome run_find_pr(const std::string& repo, const RunState& state);
StepOutcome run_pr_status(const std::string& repo, const RunState& state);
StepOutcome run_pr_diff(const std::string& repo, const RunState& state);
StepOutcome run_merge(const std::string& repo, const RunState& state);
// How a merge on Azure DevOps waits for a completion the server has queued:
// it reads the pull request at most `looks` times, with `pause` between two
// reads (empty: kCompletionPause of sleep).
inline constexpr std::chrono::seconds kCompletionPause{2};
struct CompletionWait {
  int looks = 6;
  std::function<void()> pause;
};
StepOutcome run_merge_with(const std::string& repo, const RunState& state,
                           const CompletionWait& wait);
StepOutcome run_sync(const std::string& repo, const RunState& state);

// The body of the request that completes a pull request on Azure DevOps:
// completed at the reviewed commit (the server refuses it once the source
// has moved on), with the pull request's own completion `options` (an object,
// or null for none) and its source branch deleted. Compact JSON.
std::string azure_completion_body(const std::string& reviewed, const nlohmann::json& options);

// Stand-ins in the merge's approval for what only the merge reads: the ids
// az names for the pull request's project and repository, and the private
// file that holds the body.
inline constexpr const char* kProjectShown = "{project}";
inline constexpr const char* kRepositoryShown = "{repository}";
inline constexpr const char* kBodyFileShown = "{body file}";

// The failure of a GitHub merge: the error unchanged, with the fix that
// closes the pull request (and ends the run) when GitHub says it conflicts
// with its base. gh's "not mergeable" is said also of a pull request that
// waits for a review or is behind its base, which closing would not serve.
StepFailed abandon_remedy(const std::string& pr_number, const std::string& error, bool conflicts);

}  // namespace quenlith::flow
