/*
 * Builds remedies and message-only failures, and maps run statuses to the words the interface
 * prints.
 */
#include "flow/step_types.h"

#include "base/text.h"

namespace quenlith::flow {

Remedy remedy_new(const std::string& label, const std::string& program,
                  const std::vector<std::string>& args) {
  Remedy r;
  r.label = label;
  r.program = program;
  r.args = args;
  // Display text only: program "git" with args {"fetch","origin"} gives "git fetch origin".
  r.command = base::format("{} {}", program, base::join(args, " "));
  return r;
}

Remedy remedy_with_env(const std::string& label, const std::vector<std::string>& env,
                       const std::string& program, const std::vector<std::string>& args) {
  Remedy r = remedy_new(label, program, args);
  r.env = env;
  // Env {"A=1"} turns that into "A=1 git fetch origin"; an empty env leaves it unchanged.
  if (!env.empty()) r.command = base::format("{} {}", base::join(env, " "), r.command);
  return r;
}

StepOutcome outcome_from_message(const std::string& message) { return StepFailed{message, {}}; }

const char* node_status_label(NodeStatus s) {
  switch (s) {
    case NodeStatus::Pending:
      return "pending";
    case NodeStatus::Running:
      return "running";
    case NodeStatus::Awaiting:
      return "needs approval";
    case NodeStatus::Done:
      return "done";
    case NodeStatus::Skipped:
      return "skipped";
    case NodeStatus::Failed:
      return "failed";
    case NodeStatus::Rejected:
      return "rejected";
    case NodeStatus::Blocked:
      return "blocked";
  }
  // Reached only for a value outside the enumerators, for example one cast from a stored byte.
  return "pending";
}

const char* node_status_word(NodeStatus s) {
  // Awaiting is the only status whose word differs from its label.
  return s == NodeStatus::Awaiting ? "awaiting" : node_status_label(s);
}

std::string run_var(const RunState& state, const std::string& name) {
  auto it = state.vars.find(name);
  // A missing variable reads as empty text.
  return it == state.vars.end() ? std::string() : it->second;
}

}  // namespace quenlith::flow
