#pragma once

// The model's review of a pull request's diff. Only findings that quote the
// diff word for word survive: a claim the model cannot back with the text it
// was shown is dropped and only counted. The verdict decides nothing by
// itself; the user reads it beside the checks at the merge approval.

#include "flow/step_types.h"
#include "services/store.h"

namespace quenlith::flow {

// Reads pr_title, pr_stat and pr_diff; one model call, no command. Done
// writes the artifacts verdict, analysis and finding_count, in this order.
StepOutcome analyse_pr_diff(const services::LlmConfig& llm, const RunState& state);

}  // namespace quenlith::flow
