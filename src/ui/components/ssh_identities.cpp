/*
 * Builds the identity and connection-test controls for a step that runs over ssh, and runs their
 * work. Key buttons and the Browse dialog write the node's "identity" setting through the flow
 * edits; the dialog waits inside a spawned task. The test keeps three screen signals in step:
 * test_connection sets `testing`, clears the old result and stores a fresh stop token;
 * test_ssh_connection runs ssh off the interface thread and, unless stopped, writes the outcome
 * and clears the other two; cancel_connection_test stops the token and clears them itself.
 * connection_test_block turns those signals back into the button row and the answer line.
 */
#include "ui/components/ssh_identities.h"

#include <filesystem>
#include <utility>

#include "base/text.h"
#include "services/remote.h"
#include "ui/components/reveal.h"
#include "ui/desktop.h"

namespace quenlith::ui {

namespace fs = std::filesystem;
using runtime::cls;
using runtime::Element;
using runtime::h;

// Unlike the dialog's path, names no flow, because the click edits the node while the editor is
// still showing it.
void use_identity(const SetupState& s, const std::string& node_id, const std::string& key) {
  edit_node(s, node_id, [key](flow::NodeDef& n) { n.config["identity"] = key; });
}

Element identity_pick_button(const SetupState& s, const std::string& node_id,
                             const std::string& key) {
  // Keyed by the key's text so each button keeps its identity when the list changes; the click
  // handler holds its own copies of the state and both strings.
  return runtime::keyed(key,
                        h("button",
                          {cls("identity-pick"), runtime::attr("type", "button"),
                           runtime::attr("title", base::format("Use {}", key)),
                           runtime::on_click([s, node_id, key] { use_identity(s, node_id, key); })},
                          key));
}

void browse_identity(const SetupState& s, const runtime::Spawn& spawn, const std::string& flow_id,
                     const std::string& node_id) {
  // The wait for the dialog runs as a spawned task, so the click handler returns at once.
  spawn([s, flow_id, node_id]() -> runtime::Task<> {
    co_await pick_identity_file(s, flow_id, node_id);
  });
}

// The parameters are taken by value so the coroutine frame owns them across the wait for the
// dialog.
runtime::Task<> pick_identity_file(SetupState s, std::string flow_id, std::string node_id) {
  std::optional<std::string> start;
  // With no known home folder `start` stays empty and the dialog opens where the desktop chooses.
  if (std::optional<fs::path> home = services::home_folder()) start = (*home / ".ssh").string();
  std::optional<std::string> chosen = co_await pick_file("Pick a private key", start);
  // A cancelled dialog leaves the setting as it was.
  if (!chosen) co_return;
  // For example, a pick of id_ed25519.pub is stored as id_ed25519; the 4 is the length of ".pub".
  std::string path = std::move(*chosen);
  // A public key stands for the private key beside it.
  if (base::ends_with(path, ".pub")) path.resize(path.size() - 4);
  // The user may have moved on while the dialog was open.
  edit_flow_node(s, flow_id, node_id, [path](flow::NodeDef& n) { n.config["identity"] = path; });
}

// On success the marker is stripped and the rest trimmed: host "box" with output
// "quenlith-ok\nLinux box\n" gives "box — Linux box", and with output "quenlith-ok\n" gives "box
// answered". On failure ssh's own output is the error, or "could not reach box" when it printed
// nothing.
TestResult ssh_test_outcome(const std::string& host, const services::RunOutput& out) {
  if (out.ok) {
    std::string text = base::trim(base::replace_all(out.output, kSshTestMarker, ""));
    if (text.empty()) return base::format("{} answered", host);
    return base::format("{} — {}", host, text);
  }
  if (!base::is_blank(out.output)) return base::err(out.output);
  return base::err(base::format("could not reach {}", host));
}

namespace {
// A missing setting reads as empty text, so a node with no host counts as blank.
std::string config_entry(const flow::NodeDef& node, const std::string& name) {
  auto it = node.config.find(name);
  return it == node.config.end() ? std::string() : it->second;
}
}  // namespace

// `node` is a copy, so edits made while the test runs do not change what is tested.
runtime::Task<> test_ssh_connection(SetupState s, std::string flow_id, flow::NodeDef node,
                                    std::shared_ptr<services::StopWaiting> stop) {
  const std::string host = config_entry(node, "host");
  const std::string port = config_entry(node, "port");
  const std::string identity = config_entry(node, "identity");
  // Kept as the outcome when the host is blank; ssh is then never started.
  TestResult outcome = base::err("No host set");
  if (!base::is_blank(host)) {
    // The job holds copies of everything it reads, and the scope lends `stop` to the ssh call on
    // the worker thread so cancelling can cut the wait short.
    auto job = [host, port, identity, stop] {
      const services::StopWaitingScope scope(stop);
      // The echoed marker shows that the command ran; "uname -sn" adds the kernel name and host
      // name to the answer.
      return services::run_over_ssh(host, port, identity,
                                    base::format("echo {} && uname -sn", kSshTestMarker),
                                    std::string(), {});
    };
    // Runs off the interface thread; the task resumes here when ssh returns.
    services::RunOutput out = co_await runtime::background(job);
    // Cancelled meanwhile: the screen has moved on, maybe to another test.
    if (stop->stopped()) co_return;
    outcome = ssh_test_outcome(host, out);
  }
  // The result names its flow and node so only that node's editor shows it; clearing `testing` and
  // the token ends the spinner and hides Cancel.
  s.test_result.set(NodeTestResult{std::move(flow_id), node.id, std::move(outcome)});
  s.testing.set(false);
  s.test_stop.set(nullptr);
}

// Each test gets a fresh token. The signals are set before the task starts, so the button is
// disabled from the next render on.
void test_connection(const SetupState& s, const runtime::Spawn& spawn, const std::string& flow_id,
                     const flow::NodeDef& node) {
  auto stop = std::make_shared<services::StopWaiting>();
  s.testing.set(true);
  s.test_result.set(std::nullopt);
  s.test_stop.set(stop);
  // The screen's spawn is used, so the task is not tied to the editor that started it.
  spawn([s, flow_id, node, stop]() -> runtime::Task<> {
    co_await test_ssh_connection(s, flow_id, node, stop);
  });
}

// Stopping the token makes the test task return without writing, so this call clears `test_stop`
// and `testing` itself.
void cancel_connection_test(const SetupState& s) {
  if (const std::shared_ptr<services::StopWaiting> stop = s.test_stop.peek()) stop->stop();
  s.test_stop.set(nullptr);
  s.testing.set(false);
}

// Returns the rows for the editor to splice in: the button, showing a spinner and "Testing…" while
// a test runs, with Cancel beside it only then, and below them the answer when one belongs here.
std::vector<Element> connection_test_block(const SetupState& s, const runtime::Spawn& spawn,
                                           const std::string& flow_id, const flow::NodeDef& node,
                                           bool testing,
                                           const std::optional<NodeTestResult>& result) {
  std::vector<Element> out;
  out.push_back(
      h("div", {cls("field-row")},
        h("button",
          {cls("btn"), runtime::disabled(testing), runtime::on_click([s, spawn, flow_id, node] {
             test_connection(s, spawn, flow_id, node);
           })},
          testing ? h("span", {cls("btn-spinner")}) : Element{},
          testing ? "Testing…" : "Test connection"),
        testing ? h("button", {cls("btn"), runtime::attr("type", "button"), runtime::on_click([s] {
                                 cancel_connection_test(s);
                               })},
                    "Cancel")
                : Element{}));
  // An outcome for another node or another flow stays hidden, so picking a different node hides
  // it.
  if (result && result->flow == flow_id && result->node == node.id) {
    const TestResult& r = result->result;
    // The answer appears under the button, maybe below the fold.
    out.push_back(r.ok() ? h("div", {cls("probe", "probe-ok"), reveal("answer")}, r.value())
                         : h("div", {cls("probe", "probe-bad"), reveal("answer")}, r.error()));
  }
  return out;
}

}  // namespace quenlith::ui
