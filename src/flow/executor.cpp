/*
 * Maps a run node's step kind to the one step body that carries it out and returns that body's
 * outcome unchanged. Each body gets only what it uses: the repository, the model settings, the run
 * state snapshot, the node's id or the whole node, and the output sink.
 */
#include "flow/executor.h"

namespace quenlith::flow {

StepOutcome run_step(const RunNode& node, const std::string& repo, const services::LlmConfig& llm,
                     const RunState& state, const OutputSink& sink) {
  switch (node.kind) {
    case StepKind::Preflight:
      return run_preflight(repo, llm);
    case StepKind::ScanChanges:
      return run_scan_changes(repo, state);
    case StepKind::DraftCommit:
      return run_draft_commit(llm, state);
    case StepKind::Commit:
      return run_commit(repo, state, node.id);
    case StepKind::DraftPr:
      return run_draft_pr(repo, llm, state);
    case StepKind::Push:
      return run_push(repo, state);
    case StepKind::OpenPr:
      return run_open_pr(repo, state);
    case StepKind::FindPr:
    case StepKind::PrStatus:
    case StepKind::PrDiff:
    case StepKind::Analyse:
    case StepKind::Merge:
    case StepKind::Sync:
      // The six pull-request kinds share one body, which switches on the kind itself.
      return run_pr_step(node.kind, repo, llm, state);
    case StepKind::RunScript:
      return run_script_step(node, repo, sink);
    case StepKind::RunRemote:
      return run_remote_step(node, sink);
  }
  // Only reachable with a value cast from outside the enumeration.
  return outcome_from_message("This step is not available.");
}

}  // namespace quenlith::flow
