/*
 * Builds an in-memory tree of nodes from JSON patch lists and answers queries about it. apply
 * parses each list and runs its operations one by one against nodes_, the map from id to owned
 * node, which also holds the mount point under id 0. Nodes link to each other through raw parent
 * and children pointers into that map. A selector string is parsed into a list of compounds and
 * matched from the rightmost compound back up through the ancestors. text() and html() read a
 * node's subtree, with inner HTML set by set_html standing in for its children.
 */
#include "runtime/testing/dom.h"

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/text.h"

namespace quenlith::testing {

namespace {

using Json = nlohmann::json;

// Every rejected operation throws through here, quoting the whole operation as JSON so the failing
// patch can be found in the list.
[[noreturn]] void bad(const std::string& what, const Json& op) {
  throw std::logic_error("patch " + op.dump() + ": " + what);
}

// Encodes one code point as UTF-8 in one to four bytes, chosen by range; for example 0xE9 lies
// below 0x800 and becomes the two bytes 0xC3 0xA9.
void append_utf8(std::string& out, unsigned long cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The text of a piece of markup: tags dropped, character references decoded.
std::string markup_text(std::string_view html) {
  std::string out;
  for (std::size_t i = 0; i < html.size(); ++i) {
    char c = html[i];
    if (c == '<') {
      std::size_t end = html.find('>', i);
      // A tag with no closing '>' ends the text, and nothing after it is kept.
      if (end == std::string_view::npos) break;
      i = end;
    } else if (c == '&') {
      std::size_t end = html.find(';', i);
      // An '&' with no ';' within ten characters is kept as a plain character. So is one naming an
      // unknown reference, below, after which the rest is copied as it stands.
      if (end == std::string_view::npos || end - i > 10) {
        out += c;
        continue;
      }
      std::string_view ref = html.substr(i + 1, end - i - 1);
      if (ref == "lt") {
        out += '<';
      } else if (ref == "gt") {
        out += '>';
      } else if (ref == "amp") {
        out += '&';
      } else if (ref == "quot") {
        out += '"';
      } else if (ref == "apos") {
        out += '\'';
      } else if (ref == "nbsp") {
        out += "\xC2\xA0";
      } else if (ref.size() > 1 && ref[0] == '#') {
        bool hex = ref[1] == 'x' || ref[1] == 'X';
        append_utf8(out, std::stoul(std::string(ref.substr(hex ? 2 : 1)), nullptr, hex ? 16 : 10));
      } else {
        out += c;
        continue;
      }
      // Skip to the ';' so the reference's letters are not copied.
      i = end;
    } else {
      out += c;
    }
  }
  return out;
}

// Elements that html() prints without content or a closing tag.
bool is_void_element(std::string_view tag) {
  static const char* const kVoid[] = {"area",  "base", "br",   "col",   "embed",  "hr",    "img",
                                      "input", "link", "meta", "param", "source", "track", "wbr"};
  return std::any_of(std::begin(kVoid), std::end(kVoid), [&](const char* t) { return tag == t; });
}

// ---- selectors ----

struct Compound {
  std::string tag;  // empty or "*": any
  std::vector<std::string> classes;
  // Each pair is a name and an optional value; a name without a value only needs the attribute to
  // exist. '#x' is stored here as the attribute id with the value x.
  std::vector<std::pair<std::string, std::optional<std::string>>> attrs;
  bool child = false;  // relation to the compound before it
};

// Reads the selector left to right into compounds, and '*' leaves the tag empty. For 'div.modal >
// button.modal-close' it yields two compounds: div with the class modal, then button with the
// class modal-close, marked child. Any malformed part throws std::logic_error.
std::vector<Compound> parse_selector(std::string_view sel) {
  std::vector<Compound> out;
  std::size_t i = 0;
  bool child = false;
  auto fail = [&] { throw std::logic_error("bad selector: " + std::string(sel)); };
  // Names may hold letters, digits, '-', '_' and ':'; an empty name is an error.
  auto ident = [&] {
    std::size_t start = i;
    while (i < sel.size() && (std::isalnum(static_cast<unsigned char>(sel[i])) || sel[i] == '-' ||
                              sel[i] == '_' || sel[i] == ':')) {
      ++i;
    }
    if (start == i) fail();
    return std::string(sel.substr(start, i - start));
  };
  while (i < sel.size()) {
    if (sel[i] == ' ') {
      ++i;
      continue;
    }
    if (sel[i] == '>') {
      // A '>' must follow a compound, and one still pending at the end is refused after the loop.
      if (out.empty()) fail();
      child = true;
      ++i;
      continue;
    }
    Compound c;
    c.child = child;
    child = false;
    if (sel[i] == '*') {
      ++i;
    } else if (std::isalpha(static_cast<unsigned char>(sel[i]))) {
      c.tag = ident();
    }
    // A compound runs to a blank or '>' outside its brackets. Bracket values are read by searching
    // for the closing quote or ']', so they may hold either.
    while (i < sel.size() && sel[i] != ' ' && sel[i] != '>') {
      if (sel[i] == '.') {
        ++i;
        c.classes.push_back(ident());
      } else if (sel[i] == '#') {
        ++i;
        c.attrs.emplace_back("id", ident());
      } else if (sel[i] == '[') {
        ++i;
        std::string name = ident();
        std::optional<std::string> val;
        if (i < sel.size() && sel[i] == '=') {
          ++i;
          // A quoted value runs to the same quote and may contain ']'; an unquoted one runs to the
          // first ']'.
          if (i < sel.size() && (sel[i] == '"' || sel[i] == '\'')) {
            char q = sel[i++];
            std::size_t end = sel.find(q, i);
            if (end == std::string_view::npos) fail();
            val = std::string(sel.substr(i, end - i));
            i = end + 1;
          } else {
            std::size_t end = sel.find(']', i);
            if (end == std::string_view::npos) fail();
            val = std::string(sel.substr(i, end - i));
            i = end;
          }
        }
        if (i >= sel.size() || sel[i] != ']') fail();
        ++i;
        c.attrs.emplace_back(std::move(name), std::move(val));
      } else {
        fail();
      }
    }
    out.push_back(std::move(c));
  }
  // An empty selector or a trailing '>' is refused.
  if (out.empty() || child) fail();
  return out;
}

bool matches_compound(const DomNode& n, const Compound& c) {
  // Text nodes and the mount point never match, so queries find only elements the patches created.
  if (n.is_text || n.id == 0) return false;
  if (!c.tag.empty() && n.tag != c.tag) return false;
  for (const auto& cl : c.classes) {
    if (!n.has_class(cl)) return false;
  }
  for (const auto& [name, val] : c.attrs) {
    auto a = n.attr(name);
    // A pair without a value only needs the attribute to exist; a pair with a value needs an
    // exact, case-sensitive match.
    if (!a || (val && *a != *val)) return false;
  }
  return true;
}

// Matches compound k against n, then the compounds before it against n's ancestors. A child
// compound needs the direct parent, while a descendant compound tries every ancestor in turn. So
// 'svg [viewBox]' matches an element with viewBox at any depth below an svg.
bool matches(const DomNode& n, const std::vector<Compound>& sel, std::size_t k) {
  if (!matches_compound(n, sel[k])) return false;
  if (k == 0) return true;
  if (sel[k].child) return n.parent && matches(*n.parent, sel, k - 1);
  for (const DomNode* a = n.parent; a; a = a->parent) {
    if (matches(*a, sel, k - 1)) return true;
  }
  return false;
}

// Visits n's descendants in pre-order, which is document order, and never passes n itself to
// visit. A false from visit ends the loop over the children at that depth only.
void walk(DomNode& n, const std::function<bool(DomNode&)>& visit) {
  for (DomNode* c : n.children) {
    if (!visit(*c)) return;
    walk(*c, visit);
  }
}

}  // namespace

// Returns a copy of the first attribute with that name, or nullopt when there is none.
std::optional<std::string> DomNode::attr(std::string_view name) const {
  for (const auto& [n, v] : attributes) {
    if (n == name) return v;
  }
  return std::nullopt;
}

// Splits the class attribute at single spaces and compares whole words, so 'btn primary' has the
// class 'primary' but not 'prim'.
bool DomNode::has_class(std::string_view name) const {
  std::string all = class_name();
  std::string_view s = all;
  while (!s.empty()) {
    std::size_t sp = s.find(' ');
    if (s.substr(0, sp) == name) return true;
    if (sp == std::string_view::npos) break;
    s.remove_prefix(sp + 1);
  }
  return false;
}

std::string DomNode::text() const {
  if (is_text) return data;
  // Inner HTML wins over children; apply sets it only on a node without children.
  if (inner_html) return markup_text(*inner_html);
  std::string out;
  for (const DomNode* c : children) out += c->text();
  return out;
}

std::string DomNode::html() const {
  std::string out;
  if (is_text) {
    out += base::escape_html(data);
    return out;
  }
  out += '<' + tag;
  for (const auto& [n, v] : attributes) {
    out += ' ' + n + "=\"";
    out += base::escape_html(v, true);
    out += '"';
  }
  out += '>';
  // SVG elements are always closed, even when their tag shares a void element's name.
  if (is_void_element(tag) && !svg) return out;
  // Inner HTML is copied as it stands, without escaping, since it is markup already.
  if (inner_html) {
    out += *inner_html;
  } else {
    for (const DomNode* c : children) out += c->html();
  }
  out += "</" + tag + '>';
  return out;
}

// The mount point lives in nodes_ under id 0 like any other node, so find(0) returns it and
// node_count counts it.
Dom::Dom() {
  auto m = std::make_unique<DomNode>();
  m->tag = "body";
  mount_ = m.get();
  nodes_.emplace(0, std::move(m));
}

Dom::~Dom() = default;

DomNode* Dom::find(NodeId id) {
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : it->second.get();
}

// Children go first, because erasing the node frees it. Callers must unlink the node from its
// parent beforehand, or the parent keeps a pointer to freed memory.
void Dom::drop(DomNode* node) {
  for (DomNode* c : node->children) drop(c);
  nodes_.erase(node->id);
}

void Dom::apply(std::string_view json) {
  Json list;
  try {
    list = Json::parse(json);
  } catch (const Json::exception& e) {
    throw std::logic_error(std::string("patch list is not JSON: ") + e.what());
  }
  if (!list.is_array()) throw std::logic_error("patch list is not an array");
  for (const Json& op : list) {
    // Every operation is an array that starts with its name and a node id.
    if (!op.is_array() || op.size() < 2 || !op[0].is_string() || !op[1].is_number_unsigned()) {
      bad("malformed", op);
    }
    const std::string name = op[0].get<std::string>();
    const NodeId id = op[1].get<NodeId>();
    auto str = [&](std::size_t i) {
      if (op.size() <= i || !op[i].is_string())
        bad("expected a string at " + std::to_string(i), op);
      return op[i].get<std::string>();
    };
    auto node = [&](NodeId which) {
      DomNode* n = find(which);
      if (!n) bad("unknown id " + std::to_string(which), op);
      return n;
    };
    // 'create' and 'create_svg' take [name, id, tag] or [name, id, tag, parent, attributes];
    // 'create_text' takes [name, id, text] or [name, id, text, parent]. A null parent leaves the
    // node detached.
    if (name == "create" || name == "create_svg" || name == "create_text") {
      const bool text = name == "create_text";
      const std::size_t longest = text ? 4 : 5;
      if (op.size() != 3 && op.size() != longest) bad("wrong size", op);
      if (id == 0 || find(id)) bad("id exists", op);
      auto made = std::make_unique<DomNode>();
      DomNode* n = made.get();
      n->id = id;
      if (text) {
        n->is_text = true;
        n->data = str(2);
      } else {
        n->tag = str(2);
        n->svg = name == "create_svg";
      }
      nodes_.emplace(id, std::move(made));
      if (op.size() == longest) {
        if (!text) {
          const Json& attrs = op[4];
          // Attributes come as one flat list of name, value, name, value, and keep that order.
          if (!attrs.is_array() || attrs.size() % 2 != 0) bad("bad attributes", op);
          for (std::size_t i = 0; i < attrs.size(); i += 2) {
            if (!attrs[i].is_string() || !attrs[i + 1].is_string()) bad("bad attributes", op);
            n->attributes.emplace_back(attrs[i].get<std::string>(),
                                       attrs[i + 1].get<std::string>());
          }
        }
        if (!op[3].is_null()) {
          if (!op[3].is_number_unsigned()) bad("bad parent", op);
          DomNode* parent = node(op[3].get<NodeId>());
          if (parent->is_text) bad("text nodes have no children", op);
          if (parent->inner_html) bad("children beside inner HTML", op);
          // A new subtree is built apart from the page, then placed at once.
          for (DomNode* a = parent; a; a = a->parent) {
            if (a->id == 0) bad("made straight into the page", op);
          }
          parent->children.push_back(n);
          n->parent = parent;
        }
      }
    } else if (name == "insert") {
      // ['insert', parent, child, before]: a null before appends the child. Otherwise the child
      // goes just ahead of before, which must already be a child of parent.
      if (op.size() != 4 || !op[2].is_number_unsigned()) bad("wrong size", op);
      DomNode* parent = node(id);
      DomNode* child = node(op[2].get<NodeId>());
      if (parent->is_text) bad("text nodes have no children", op);
      if (parent->inner_html) bad("children beside inner HTML", op);
      // The walk from parent to the root includes parent itself, so putting a node into itself or
      // into one of its descendants is refused.
      for (DomNode* a = parent; a; a = a->parent) {
        if (a == child) bad("would put a node inside itself", op);
      }
      // The child leaves its old place first, so a move within the same parent leaves no second
      // entry; before is looked up only after that.
      if (child->parent) {
        auto& sib = child->parent->children;
        sib.erase(std::find(sib.begin(), sib.end(), child));
      }
      auto& kids = parent->children;
      if (op[3].is_null()) {
        kids.push_back(child);
      } else {
        if (!op[3].is_number_unsigned()) bad("bad before", op);
        DomNode* before = node(op[3].get<NodeId>());
        auto it = std::find(kids.begin(), kids.end(), before);
        if (it == kids.end()) bad("before is not a child of parent", op);
        kids.insert(it, child);
      }
      child->parent = parent;
    } else if (name == "remove") {
      if (id == 0) bad("the mount point stays", op);
      DomNode* n = node(id);
      // Unlinking comes before drop, which frees the subtree, as drop requires.
      if (n->parent) {
        auto& sib = n->parent->children;
        sib.erase(std::find(sib.begin(), sib.end(), n));
      }
      drop(n);
    } else if (name == "set_attr") {
      DomNode* n = node(id);
      std::string key = str(2), val = str(3);
      // An existing attribute keeps its place and takes the new value; a new one goes last, so
      // html() keeps first-set order.
      auto it = std::find_if(n->attributes.begin(), n->attributes.end(),
                             [&](const auto& a) { return a.first == key; });
      if (it == n->attributes.end()) {
        n->attributes.emplace_back(key, val);
      } else {
        it->second = val;
      }
    } else if (name == "remove_attr") {
      DomNode* n = node(id);
      std::string key = str(2);
      std::erase_if(n->attributes, [&](const auto& a) { return a.first == key; });
    } else if (name == "set_prop") {
      DomNode* n = node(id);
      std::string prop = str(2);
      // The value property needs the five-element form [name, id, 'value', text, seq]. With sent
      // at 7, a patch carrying 6 is ignored, and one carrying 7 or more sets the value. A
      // four-element value patch falls through to 'unknown property'.
      if (prop == "value" && op.size() == 5 && op[3].is_string() && op[4].is_number_unsigned()) {
        // As the page: an answer to an older event keeps newer input.
        if (op[4].get<std::uint64_t>() >= n->sent) n->value = op[3].get<std::string>();
      } else if (op.size() != 4) {
        bad("wrong size", op);
      } else if (prop == "checked" && op[3].is_boolean()) {
        n->checked = op[3].get<bool>();
      } else {
        bad("unknown property", op);
      }
    } else if (name == "set_text") {
      DomNode* n = node(id);
      if (!n->is_text) bad("not a text node", op);
      n->data = str(2);
    } else if (name == "append_text") {
      DomNode* n = node(id);
      if (!n->is_text) bad("not a text node", op);
      if (op.size() != 4 || !op[2].is_number_unsigned()) bad("wrong size", op);
      // `drop` counts UTF-16 code units, as the page does.
      std::size_t units = op[2].get<std::size_t>(), at = 0;
      while (units > 0 && at < n->data.size()) {
        const auto c = static_cast<unsigned char>(n->data[at]);
        // The lead byte gives the UTF-8 length; only four-byte sequences lie beyond 16 bits and
        // take two units.
        const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        const std::size_t w = len == 4 ? 2 : 1;
        if (w > units) bad("drop splits a character", op);
        units -= w;
        at += len;
      }
      if (units > 0) bad("drop beyond the text", op);
      n->data = n->data.substr(at) + str(3);
    } else if (name == "set_html") {
      DomNode* n = node(id);
      // Inner HTML is set only on a node with no children. An empty string clears it, so children
      // may be inserted again.
      if (!n->children.empty()) bad("inner HTML over children the runtime still knows", op);
      std::string html = str(2);
      if (html.empty()) {
        n->inner_html.reset();
      } else {
        n->inner_html = std::move(html);
      }
    } else if (name == "listen") {
      DomNode* n = node(id);
      if (op.size() != 4 || !op[3].is_number_unsigned()) bad("wrong size", op);
      // Bit 1 and bit 2 fill the two fields of ListenOptions in their declared order. A second
      // listen for the same event type replaces the earlier options.
      unsigned flags = op[3].get<unsigned>();
      n->listeners[str(2)] = runtime::ListenOptions{(flags & 1) != 0, (flags & 2) != 0};
    } else if (name == "unlisten") {
      DomNode* n = node(id);
      // Removing a listener that is not there is refused.
      if (n->listeners.erase(str(2)) == 0) bad("was not listening", op);
    } else {
      bad("unknown operation", op);
    }
  }
}

DomNode* Dom::query(std::string_view selector) {
  // The selector is parsed before the walk, so a bad one throws even on an empty page.
  auto sel = parse_selector(selector);
  DomNode* found = nullptr;
  walk(*mount_, [&](DomNode& n) {
    if (matches(n, sel, sel.size() - 1)) found = &n;
    return found == nullptr;
  });
  return found;
}

// Every match below the mount point, in document order.
std::vector<DomNode*> Dom::query_all(std::string_view selector) {
  auto sel = parse_selector(selector);
  std::vector<DomNode*> out;
  walk(*mount_, [&](DomNode& n) {
    if (matches(n, sel, sel.size() - 1)) out.push_back(&n);
    return true;
  });
  return out;
}

// Compares against text(), so character references in inner HTML are decoded before the exact
// comparison.
DomNode* Dom::query_text(std::string_view selector, std::string_view text) {
  for (DomNode* n : query_all(selector)) {
    if (n->text() == text) return n;
  }
  return nullptr;
}

// The mount point's own tag is left out; only its children are printed.
std::string Dom::html() const {
  std::string out;
  for (const DomNode* c : mount_->children) out += c->html();
  return out;
}

}  // namespace quenlith::testing
