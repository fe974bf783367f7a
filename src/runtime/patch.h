#pragma once

// The wire between the runtime and the page.
//
// Patches (runtime -> page)
// -------------------------
// Each commit sends one JSON array of operations, applied in order, at once.
// An operation is an array whose first item names it. Nodes are named by
// integer ids that the runtime gives out; within one page an id is never
// given twice. Id 0 is the page's mount point, the element the tree is shown
// in (document.body will do): it is never created or removed and its
// attributes are never set.
//
//   ["create", id, tag]              document.createElement(tag), not yet placed
//   ["create", id, tag, parent, [name, value, ...]]
//                                    the same, then setAttribute(name, value) for each
//                                    pair in order, then parent.appendChild(node) unless
//                                    parent is null; the parent is a node made earlier
//                                    in the same new subtree
//   ["create_svg", id, tag]          document.createElementNS("http://www.w3.org/2000/svg", tag)
//   ["create_svg", id, tag, parent, [name, value, ...]]
//   ["create_text", id, text]        document.createTextNode(text)
//   ["create_text", id, text, parent]
//   ["insert", parent, id, before]   parent.insertBefore(node, before), `before` being a
//                                    child id, or null to append; a node already in the
//                                    page moves (this is also how children are reordered)
//   ["remove", id]                   detach the node; forget its id and every id below it
//   ["set_attr", id, name, value]    setAttribute(name, value); name exactly as given
//   ["remove_attr", id, name]        removeAttribute(name)
//   ["set_prop", id, "value", text, seq]
//                                    node.value = text, only when node.value differs
//                                    (so the caret stays where it is) and the page has
//                                    sent no "input" or "change" of this node numbered
//                                    above seq, the last one the runtime had handled
//                                    (0: none); a later one carries newer text
//   ["set_prop", id, "checked", b]   node.checked = b (b is true or false)
//   ["set_text", id, text]           a text node's data
//   ["append_text", id, drop, text]  a text node's data loses its first `drop` UTF-16
//                                    code units, then `text` is appended (a growing log
//                                    costs only its new lines)
//   ["set_html", id, html]           node.innerHTML = html
//   ["listen", id, type, flags]      listen for `type` on the node, replacing an earlier
//                                    listener of that type; flags: 1 stop propagation,
//                                    2 prevent default, applied in the listener itself
//                                    before the event is sent on
//   ["unlisten", id, type]           stop listening for `type`
//
// Guarantees: "create" comes before any other operation on its id; a new
// subtree is built detached, each node below its top appended to its parent
// as it is made, and placed with one "insert" of its top node;
// "remove" names only the top node of a removed subtree; no operation names
// a removed id. Strings are valid UTF-8 (invalid bytes arrive as U+FFFD).
//
// Events (page -> runtime)
// ------------------------
// Each listener that fires sends one JSON object:
//
//   {"id": 12, "type": "input", "value": "abc", "checked": false, "clientX": 0, "key": "",
//    "seq": 41}
//
// `id` is the node that listens (event.currentTarget); `seq` numbers the
// page's messages, counting up from 1; `value` is the
// target's value when it is a string, else ""; `checked` the target's checked
// state (false when it has none); `clientX` the pointer's x for mouse events,
// else 0; `key` the key's name for keyboard events, else "". An event that
// bubbles through several listening nodes sends one message per node,
// innermost first, until a node's listener stops propagation. Messages for ids
// the runtime no longer knows are ignored.
//
// Links: the page keeps link clicks from navigating and hands the address to
// Window::open_link, which opens only http(s) addresses.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/element.h"

namespace quenlith::runtime {

using NodeId = std::uint64_t;

// Writes one patch list.
class PatchWriter {
 public:
  // `parent` 0: the node stays detached.
  void create(NodeId id, std::string_view tag, bool svg, NodeId parent,
              const std::vector<std::pair<std::string, std::string>>& attributes);
  void create_text(NodeId id, std::string_view text, NodeId parent);
  void insert(NodeId parent, NodeId id, NodeId before);  // before 0: append
  void remove(NodeId id);
  void set_attr(NodeId id, std::string_view name, std::string_view value);
  void remove_attr(NodeId id, std::string_view name);
  // `seq`: the last input or change event of the node handled so far.
  void set_value(NodeId id, std::string_view value, std::uint64_t seq);
  void set_checked(NodeId id, bool on);
  void set_text(NodeId id, std::string_view text);
  void append_text(NodeId id, std::size_t drop, std::string_view text);
  void set_html(NodeId id, const Html& html);
  void listen(NodeId id, std::string_view type, ListenOptions options);
  void unlisten(NodeId id, std::string_view type);

  bool empty() const { return count_ == 0; }
  std::size_t count() const { return count_; }
  // The JSON array, valid until clear(); nothing more is written before.
  std::string_view text();
  // Starts a new list. The room the last one took is kept for the next,
  // unless it was unusually large (a long log sent whole).
  void clear();

 private:
  void open(std::string_view op, NodeId id);
  void add_string(std::string_view s);
  void add_node_or_null(NodeId id);  // 0: null
  std::string out_;
  std::size_t count_ = 0;
  bool closed_ = false;  // text() has ended the list
};

// An event message from the page; nullopt when it is not one.
struct PageEvent {
  NodeId id = 0;
  Event event;
  std::uint64_t seq = 0;  // 0 when the message has none
};
std::optional<PageEvent> parse_event_message(std::string_view json);

// `s` as a JSON string literal, quotes included; invalid UTF-8 is replaced.
std::string json_string(std::string_view s);

}  // namespace quenlith::runtime
