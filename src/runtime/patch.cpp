#include "runtime/patch.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace quenlith::runtime {

namespace {

// The length of the well-formed UTF-8 sequence that starts at `i` with a
// byte of 0x80 or above; 0 when it is ill-formed.
std::size_t sequence_length(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
  };
  const unsigned char b = at(0);
  const auto tail = [&](std::size_t k) { return (at(k) & 0xC0) == 0x80; };
  if (b >= 0xC2 && b <= 0xDF) return tail(1) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    const unsigned char c = at(1);
    const bool second = b == 0xE0   ? c >= 0xA0 && c <= 0xBF
                        : b == 0xED ? c >= 0x80 && c <= 0x9F
                                    : (c & 0xC0) == 0x80;
    return second && tail(2) ? 3 : 0;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    const unsigned char c = at(1);
    const bool second = b == 0xF0   ? c >= 0x90 && c <= 0xBF
                        : b == 0xF4 ? c >= 0x80 && c <= 0x8F
                                    : (c & 0xC0) == 0x80;
    return second && tail(2) && tail(3) ? 4 : 0;
  }
  return 0;
}

// How many bytes from the start of `s` are plain: neither a control
// character, a quote, a backslash nor a byte of 0x80 and above. Text and
// markup are mostly plain, and a log or a diff can run to megabytes: sixteen
// bytes are looked at together.
std::size_t plain_run(std::string_view s) {
  using Bytes = signed char __attribute__((vector_size(16)));
  std::size_t i = 0;
  for (; i + 16 <= s.size(); i += 16) {
    Bytes b;
    std::memcpy(&b, s.data() + i, 16);
    // Bytes of 0x80 and above are negative here, so one comparison finds
    // them and the control characters.
    const Bytes special = (b < 0x20) | (b == '"') | (b == '\\');
    std::uint64_t halves[2];
    std::memcpy(halves, &special, 16);
    if ((halves[0] | halves[1]) != 0) break;
  }
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
  }
  return i;
}

// Appends `s` as a JSON string that JavaScript source also reads as it is,
// checking the UTF-8 as it goes; false, with `out` as it was, at the first
// ill-formed sequence.
bool append_escaped(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  const std::size_t was = out.size();
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t end = i + plain_run(s.substr(i));
    out.append(s.substr(i, end - i));
    i = end;
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t n = sequence_length(s, i);
      if (n == 0) {
        out.resize(was);
        return false;
      }
      // U+2028 and U+2029 end lines in older JavaScript source.
      if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      } else {
        out.append(s.substr(i, n));
      }
      i += n;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    ++i;
  }
  out += '"';
  return true;
}

// One pass for the text that is well formed, as nearly all is.
void append_json_string(std::string& out, std::string_view s) {
  if (!append_escaped(out, s)) append_escaped(out, base::lossy_utf8(s));
}

}  // namespace

std::string json_string(std::string_view s) {
  std::string out;
  append_json_string(out, s);
  return out;
}

namespace {
// The room a list took is kept for the next one up to this: one long list
// (a large log sent whole) is not held for the window's life.
constexpr std::size_t kKeptRoom = 4 << 20;

void append_number(std::string& out, std::uint64_t n) {
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
  out.append(buf, end);
}
}  // namespace

void PatchWriter::open(std::string_view op, NodeId id) {
  // The operation's head goes in one append: most operations are short.
  char head[48];
  char* at = head;
  *at++ = count_ == 0 ? '[' : ',';
  *at++ = '[';
  *at++ = '"';
  at = std::copy(op.begin(), op.end(), at);
  *at++ = '"';
  *at++ = ',';
  at = std::to_chars(at, head + sizeof head, id).ptr;
  out_.append(head, at);
  ++count_;
}

void PatchWriter::add_node_or_null(NodeId id) {
  out_ += ',';
  if (id == 0)
    out_ += "null";
  else
    append_number(out_, id);
}

void PatchWriter::add_string(std::string_view s) {
  out_ += ',';
  append_json_string(out_, s);
}

void PatchWriter::create(NodeId id, std::string_view tag, bool svg, NodeId parent,
                         const std::vector<std::pair<std::string, std::string>>& attributes) {
  open(svg ? "create_svg" : "create", id);
  add_string(tag);
  if (parent != 0 || !attributes.empty()) {
    add_node_or_null(parent);
    out_ += ",[";
    for (std::size_t i = 0; i < attributes.size(); ++i) {
      if (i != 0) out_ += ',';
      append_json_string(out_, attributes[i].first);
      out_ += ',';
      append_json_string(out_, attributes[i].second);
    }
    out_ += ']';
  }
  out_ += ']';
}

void PatchWriter::create_text(NodeId id, std::string_view text, NodeId parent) {
  open("create_text", id);
  add_string(text);
  if (parent != 0) {
    out_ += ',';
    append_number(out_, parent);
  }
  out_ += ']';
}

void PatchWriter::insert(NodeId parent, NodeId id, NodeId before) {
  open("insert", parent);
  out_ += ',';
  append_number(out_, id);
  add_node_or_null(before);
  out_ += ']';
}

void PatchWriter::remove(NodeId id) {
  open("remove", id);
  out_ += ']';
}

void PatchWriter::set_attr(NodeId id, std::string_view name, std::string_view value) {
  open("set_attr", id);
  add_string(name);
  add_string(value);
  out_ += ']';
}

void PatchWriter::remove_attr(NodeId id, std::string_view name) {
  open("remove_attr", id);
  add_string(name);
  out_ += ']';
}

void PatchWriter::set_value(NodeId id, std::string_view value, std::uint64_t seq) {
  open("set_prop", id);
  out_ += ",\"value\"";
  add_string(value);
  out_ += ',';
  append_number(out_, seq);
  out_ += ']';
}

void PatchWriter::set_checked(NodeId id, bool on) {
  open("set_prop", id);
  out_ += on ? ",\"checked\",true]" : ",\"checked\",false]";
}

void PatchWriter::set_text(NodeId id, std::string_view text) {
  open("set_text", id);
  add_string(text);
  out_ += ']';
}

void PatchWriter::append_text(NodeId id, std::size_t drop, std::string_view text) {
  open("append_text", id);
  out_ += ',';
  append_number(out_, drop);
  add_string(text);
  out_ += ']';
}

void PatchWriter::set_html(NodeId id, const Html& html) {
  open("set_html", id);
  out_ += ',';
  out_ += html.json();
  out_ += ']';
}

void PatchWriter::listen(NodeId id, std::string_view type, ListenOptions options) {
  open("listen", id);
  add_string(type);
  int flags = (options.stop_propagation ? 1 : 0) | (options.prevent_default ? 2 : 0);
  out_ += ',';
  append_number(out_, static_cast<std::uint64_t>(flags));
  out_ += ']';
}

void PatchWriter::unlisten(NodeId id, std::string_view type) {
  open("unlisten", id);
  add_string(type);
  out_ += ']';
}

std::string_view PatchWriter::text() {
  if (count_ == 0) return "[]";
  if (!closed_) out_ += ']';
  closed_ = true;
  return out_;
}

void PatchWriter::clear() {
  if (out_.capacity() > kKeptRoom) {
    std::string().swap(out_);
  } else {
    out_.clear();
  }
  count_ = 0;
  closed_ = false;
}

std::optional<PageEvent> parse_event_message(std::string_view json) {
  try {
    auto j = nlohmann::json::parse(json);
    if (!j.is_object()) return std::nullopt;
    auto id = j.find("id");
    auto type = j.find("type");
    if (id == j.end() || !id->is_number_unsigned() || type == j.end() || !type->is_string()) {
      return std::nullopt;
    }
    PageEvent e;
    e.id = id->get<NodeId>();
    e.event.type = type->get<std::string>();
    if (auto v = j.find("value"); v != j.end() && v->is_string())
      e.event.value = v->get<std::string>();
    if (auto v = j.find("checked"); v != j.end() && v->is_boolean())
      e.event.checked = v->get<bool>();
    if (auto v = j.find("clientX"); v != j.end() && v->is_number())
      e.event.client_x = v->get<double>();
    if (auto v = j.find("key"); v != j.end() && v->is_string()) e.event.key = v->get<std::string>();
    if (auto v = j.find("seq"); v != j.end() && v->is_number_unsigned())
      e.seq = v->get<std::uint64_t>();
    return e;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace quenlith::runtime
