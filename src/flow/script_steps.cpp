/*
 * Runs the step kinds that execute a user command, either locally through "sh -c" in the
 * repository or over ssh, and streams the output to sink. Both read their settings from the node's
 * config and refuse a blank command with a message. A failed run becomes a failed outcome that
 * carries the command's output. A success becomes StepDone with the node's output and exit
 * artifacts.
 */
#include "base/text.h"
#include "flow/executor.h"
#include "services/process.h"
#include "services/remote.h"

namespace quenlith::flow {

using base::format;

namespace {

std::string setting(const RunNode& node, const std::string& name) {
  auto it = node.config.find(name);
  // An unset key reads as empty text, the same as a key set to "".
  return it == node.config.end() ? std::string() : it->second;
}

StepOutcome finished(const RunNode& node, std::string summary, const std::string& output,
                     const std::string& empty_detail) {
  StepDone d;
  d.summary = std::move(summary);
  // Blank output shows the fallback text, such as the command followed by "(no output)".
  d.detail = base::is_blank(output) ? empty_detail : output;
  // Keyed by node id: node "build" gives "build_output" and "build_exit". The exit is always "0"
  // because only successful runs reach this point.
  d.artifacts = {{node.id + "_output", output}, {node.id + "_exit", "0"}};
  return d;
}

}  // namespace

StepOutcome run_script_step(const RunNode& node, const std::string& repo, const OutputSink& sink) {
  // Trimmed, so a command of only spaces counts as missing.
  const std::string command = base::trim(setting(node, "command"));
  if (command.empty()) return outcome_from_message("This step has no command. Set one in Setup.");
  const auto run = services::run_streamed("sh", {"-c", command}, services::fs::path(repo),
                                          setting(node, "stdin"), sink);
  if (!run.ok) return outcome_from_message(format("`{}` failed.\n\n{}", command, run.output));
  return finished(node, format("{} \xE2\x80\x94 ok", command), run.output,
                  format("{}\n\n(no output)", command));
}

StepOutcome run_remote_step(const RunNode& node, const OutputSink& sink) {
  const std::string host = base::trim(setting(node, "host"));
  const std::string command = base::trim(setting(node, "command"));
  if (host.empty() || command.empty()) {
    return outcome_from_message("This step needs a host and a command. Set them in Setup.");
  }
  // The host is checked before any connection is made, and the refusal text is shown with a
  // pointer to Setup.
  if (auto refusal = services::ssh_host_refusal(host)) {
    return outcome_from_message(format("{} Change it in Setup.", *refusal));
  }
  const auto run = services::run_over_ssh(host, setting(node, "port"), setting(node, "identity"),
                                          command, setting(node, "stdin"), sink);
  if (!run.ok) {
    return outcome_from_message(format("`{}` failed on {}.\n\n{}", command, host, run.output));
  }
  return finished(node, format("{} \xE2\x80\x94 ok", host), run.output,
                  format("{}: {}\n\n(no output)", host, command));
}

}  // namespace quenlith::flow
