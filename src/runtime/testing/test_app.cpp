/*
 * Drives a Root in tests the way a page would. Patches the Root sends are applied to an in-memory
 * Dom and recorded, and user actions become JSON event messages dispatched back through
 * dispatch_message. fire walks the listeners from a node up to the mount point, and message
 * numbers each event and stamps inputs and changes on their node, so value patches answering older
 * events are ignored. Each action ends with settle(), while input_unheard and hear_next hold
 * messages back to replay events that arrive late.
 */
#include "runtime/testing/test_app.h"

#include <stdexcept>

namespace quenlith::testing {

void FakeWindow::apply_patches(std::string_view json) {
  // The list is applied before it is recorded, so a list the Dom rejects throws and is never added
  // to commits.
  if (dom_) dom_->apply(json);
  commits.emplace_back(json);
}

TestApp::TestApp(runtime::Element app)
    : root_(std::make_unique<runtime::Root>(window_, scheduler_, std::move(app))) {
  scheduler_.run_ready();
}

TestApp::~TestApp() = default;

DomNode& TestApp::get(std::string_view selector) {
  DomNode* n = dom_.query(selector);
  if (!n)
    throw std::runtime_error("nothing matches " + std::string(selector) + " in " + dom_.html());
  return *n;
}

DomNode& TestApp::get_text(std::string_view selector, std::string_view text) {
  DomNode* n = dom_.query_text(selector, text);
  if (!n) {
    throw std::runtime_error("nothing matches " + std::string(selector) + " with the text \"" +
                             std::string(text) + "\" in " + dom_.html());
  }
  return *n;
}

std::string TestApp::message(DomNode& node, const runtime::Event& event) {
  // seq_ numbers every message. Stamping inputs and changes on the node lets Dom::apply ignore
  // value patches that answer older ones: after two unheard inputs numbered 1 and 2, a patch
  // answering 1 leaves the value alone.
  ++seq_;
  if (event.type == "input" || event.type == "change") node.sent = seq_;
  return "{\"id\":" + std::to_string(node.id) + ",\"type\":" + runtime::json_string(event.type) +
         ",\"value\":" + runtime::json_string(event.value) +
         ",\"checked\":" + (event.checked ? "true" : "false") +
         ",\"clientX\":" + std::to_string(event.client_x) +
         ",\"key\":" + runtime::json_string(event.key) + ",\"seq\":" + std::to_string(seq_) + "}";
}

bool TestApp::fire(DomNode& node, runtime::Event event) {
  // Collect the path first: handlers do not change the page until the next
  // pass, and the page fixes the path when the event starts.
  std::vector<runtime::NodeId> path;
  for (DomNode* n = &node; n && n->id != 0; n = n->parent) path.push_back(n->id);
  bool prevented = false;
  for (runtime::NodeId id : path) {
    // Ids are kept and looked up again, and a node no longer found ends the walk.
    DomNode* n = dom_.find(id);
    if (!n) break;
    auto it = n->listeners.find(event.type);
    if (it == n->listeners.end()) continue;
    const runtime::ListenOptions options = it->second;
    // A listener with prevent_default anywhere along the path marks the whole event as prevented.
    // Each listener gets its own message carrying its own node's id.
    prevented = prevented || options.prevent_default;
    const std::string msg = message(*n, event);
    if (!root_->dispatch_message(msg)) throw std::logic_error("event message refused: " + msg);
    // stop_propagation ends the walk after the current listener's message has been sent.
    if (options.stop_propagation) break;
  }
  settle();
  return prevented;
}

void TestApp::input(DomNode& node, std::string_view text) {
  // The value is set before firing, since the page already holds the new value when input fires.
  node.value = text;
  fire(node, runtime::Event{.type = "input", .value = std::string(text)});
}

void TestApp::input_unheard(DomNode& node, std::string_view text) {
  node.value = text;
  // The message is queued but numbered now, so it is older than any message sent before hear_next
  // delivers it; hear_next delivers them in the order queued.
  unheard_.push_back(message(node, runtime::Event{.type = "input", .value = std::string(text)}));
}

void TestApp::hear_next() {
  if (unheard_.empty()) throw std::logic_error("no message on its way");
  const std::string msg = std::move(unheard_.front());
  unheard_.erase(unheard_.begin());
  if (!root_->dispatch_message(msg)) throw std::logic_error("event message refused: " + msg);
  settle();
}

void TestApp::toggle(DomNode& node) {
  const runtime::NodeId id = node.id;
  // The box flips before the click, as in a browser. A prevented click flips it back; otherwise
  // input and then change follow. Each step finds the node again by id, since the settle after
  // each fire may have removed it.
  node.checked = !node.checked;
  const bool now = node.checked;
  if (fire(node, runtime::Event{.type = "click", .checked = now})) {
    if (DomNode* n = dom_.find(id)) n->checked = !now;
    return;
  }
  DomNode* n = dom_.find(id);
  if (!n) return;
  fire(*n, runtime::Event{.type = "input", .checked = now});
  if ((n = dom_.find(id))) fire(*n, runtime::Event{.type = "change", .checked = now});
}

}  // namespace quenlith::testing
