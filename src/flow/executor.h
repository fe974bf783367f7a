#pragma once

// The executor: runs one node of a flow run against a repository and reports
// what came of it. Steps hand data to later steps only through artifacts.
// Every function here blocks until its commands and model calls have ended;
// the run driver calls run_step from a background job.

#include <string>

#include "flow/catalogue.h"
#include "flow/step_types.h"
#include "services/store.h"

namespace quenlith::flow {

// Dispatches on node.kind to exactly one step body. `state` is the snapshot
// the driver took just before the step started (after its approval). Only the
// script and remote steps call `sink`, once per output line as it arrives.
StepOutcome run_step(const RunNode& node, const std::string& repo, const services::LlmConfig& llm,
                     const RunState& state, const OutputSink& sink);

// --- step bodies, by family -------------------------------------------------------
// Working tree, commit, push, pull request opening (scan_step.cpp, commit_steps.cpp)
StepOutcome run_scan_changes(const std::string& repo, const RunState& state);
StepOutcome run_commit(const std::string& repo, const RunState& state, const std::string& node_id);
StepOutcome run_push(const std::string& repo, const RunState& state);
StepOutcome run_open_pr(const std::string& repo, const RunState& state);
// Model drafts and preflight (drafts.cpp, preflight.cpp)
StepOutcome run_draft_commit(const services::LlmConfig& llm, const RunState& state);
// The pull request's draft reads the diff of the commit the run made, when
// it made one, from the repository.
StepOutcome run_draft_pr(const std::string& repo, const services::LlmConfig& llm,
                         const RunState& state);
StepOutcome run_preflight(const std::string& repo, const services::LlmConfig& llm);
// The pull-request steps, kinds FindPr to Sync (review.cpp)
StepOutcome run_pr_step(StepKind kind, const std::string& repo, const services::LlmConfig& llm,
                        const RunState& state);
// The user's own commands (script_steps.cpp)
StepOutcome run_script_step(const RunNode& node, const std::string& repo, const OutputSink& sink);
StepOutcome run_remote_step(const RunNode& node, const OutputSink& sink);

}  // namespace quenlith::flow
