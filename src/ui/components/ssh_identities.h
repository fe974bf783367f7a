#pragma once

// Help with the settings of a step that runs over ssh: buttons for the
// user's private keys, a file dialog for another key, and the connection test.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "flow/flowdef.h"
#include "runtime/component.h"
#include "runtime/element.h"
#include "runtime/task.h"
#include "services/process.h"
#include "ui/state/flow_edit.h"

namespace quenlith::ui {

// The word the connection test echoes and removes from the reply.
inline constexpr const char* kSshTestMarker = "quenlith-ok";

// Sets the node's "identity" setting to `key` and saves.
void use_identity(const SetupState& s, const std::string& node_id, const std::string& key);

// A key button under the identity field.
runtime::Element identity_pick_button(const SetupState& s, const std::string& node_id,
                                      const std::string& key);

// "Browse…": a file dialog in ~/.ssh; the chosen file (a public key taken
// as the private key beside it) becomes the identity of that node of that
// flow, whatever is selected when the dialog closes.
void browse_identity(const SetupState& s, const runtime::Spawn& spawn, const std::string& flow_id,
                     const std::string& node_id);
runtime::Task<> pick_identity_file(SetupState s, std::string flow_id, std::string node_id);

// "Test connection" on a node of the flow `flow_id`.
void test_connection(const SetupState& s, const runtime::Spawn& spawn, const std::string& flow_id,
                     const flow::NodeDef& node);
// The test itself; once `stop` is stopped it stops waiting for ssh and
// writes nothing.
runtime::Task<> test_ssh_connection(SetupState s, std::string flow_id, flow::NodeDef node,
                                    std::shared_ptr<services::StopWaiting> stop);
// "Cancel" while a test runs: the screen stops waiting for it at once and
// shows no outcome; ssh runs to its end unread.
void cancel_connection_test(const SetupState& s);

// The test's outcome from what ssh returned.
TestResult ssh_test_outcome(const std::string& host, const services::RunOutput& out);

// The button's row and, when `result` is of this node of this flow, the
// result line; for a step with the connection test.
std::vector<runtime::Element> connection_test_block(const SetupState& s,
                                                    const runtime::Spawn& spawn,
                                                    const std::string& flow_id,
                                                    const flow::NodeDef& node, bool testing,
                                                    const std::optional<NodeTestResult>& result);

}  // namespace quenlith::ui
