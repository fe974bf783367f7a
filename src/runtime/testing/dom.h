#pragma once

// An in-memory page: applies the runtime's patch lists (runtime/patch.h) the
// way page.js does, and answers queries about the result.
//
// Selectors: compound selectors joined by blanks (descendant) or ">" (child).
// A compound is a tag or "*", then any of ".class", "#id", "[name]",
// "[name=value]" and "[name='value']" / "[name=\"value\"]", e.g.
// "div.modal > button.modal-close", "input[type=checkbox]", "svg [viewBox]".

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/patch.h"

namespace quenlith::testing {

using runtime::NodeId;

struct DomNode {
  NodeId id = 0;
  bool is_text = false;
  bool svg = false;
  std::string tag;                                              // elements
  std::string data;                                             // text nodes
  std::vector<std::pair<std::string, std::string>> attributes;  // in the order first set
  std::string value;                                            // the value property
  bool checked = false;                                         // the checked property
  std::uint64_t sent = 0;                 // the number of the last input or change message from it
  std::optional<std::string> inner_html;  // last set_html; children then stand for nothing
  std::map<std::string, runtime::ListenOptions> listeners;
  DomNode* parent = nullptr;
  std::vector<DomNode*> children;

  std::optional<std::string> attr(std::string_view name) const;
  std::string class_name() const { return attr("class").value_or(""); }
  bool has_class(std::string_view name) const;
  // textContent: the text below the node; inner HTML counts with its tags
  // dropped and its character references decoded.
  std::string text() const;
  // The node and everything below it as markup, text escaped.
  std::string html() const;
};

class Dom {
 public:
  Dom();
  ~Dom();
  Dom(const Dom&) = delete;
  Dom& operator=(const Dom&) = delete;

  // Applies one patch list; throws std::logic_error when it is malformed or
  // names an id that does not exist (or, for "create", already does).
  void apply(std::string_view json);

  DomNode& mount() { return *mount_; }  // id 0
  DomNode* find(NodeId id);
  std::size_t node_count() const { return nodes_.size(); }  // the mount point included

  // First match in document order below the mount point, or null.
  DomNode* query(std::string_view selector);
  std::vector<DomNode*> query_all(std::string_view selector);
  // First match whose text() is exactly `text`, or null.
  DomNode* query_text(std::string_view selector, std::string_view text);
  // The mount point's content as markup.
  std::string html() const;

 private:
  void drop(DomNode* node);
  std::map<NodeId, std::unique_ptr<DomNode>> nodes_;
  DomNode* mount_;
};

}  // namespace quenlith::testing
