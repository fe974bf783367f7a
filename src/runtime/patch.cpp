#include "runtime/patch.h"

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace quenlith::runtime {

namespace {

// A byte that goes into a JSON string in JavaScript source as it is: not a
// quote, a backslash or a control character, nor the lead byte of U+2028 and
// U+2029.
bool plain_byte(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  return c >= 0x20 && c != '"' && c != '\\' && c != 0xE2;
}

void append_escaped(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Text and markup are mostly plain: a run of plain bytes goes at once.
    std::size_t end = i;
    while (end < s.size() && plain_byte(s[end])) ++end;
    out.append(s.substr(i, end - i));
    i = end;
    if (i == s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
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
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
          // U+2028 and U+2029 end lines in older JavaScript source.
          out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void append_json_string(std::string& out, std::string_view s) {
  if (base::is_valid_utf8(s)) {
    append_escaped(out, s);
  } else {
    append_escaped(out, base::lossy_utf8(s));
  }
}

}  // namespace

std::string json_string(std::string_view s) {
  std::string out;
  append_json_string(out, s);
  return out;
}

void PatchWriter::open(std::string_view op, NodeId id) {
  out_ += count_ == 0 ? "[[\"" : ",[\"";
  out_ += op;
  out_ += "\",";
  out_ += std::to_string(id);
  ++count_;
}

void PatchWriter::add_string(std::string_view s) {
  out_ += ',';
  append_json_string(out_, s);
}

void PatchWriter::create(NodeId id, std::string_view tag, bool svg) {
  open(svg ? "create_svg" : "create", id);
  add_string(tag);
  out_ += ']';
}

void PatchWriter::create_text(NodeId id, std::string_view text) {
  open("create_text", id);
  add_string(text);
  out_ += ']';
}

void PatchWriter::insert(NodeId parent, NodeId id, NodeId before) {
  open("insert", parent);
  out_ += ',';
  out_ += std::to_string(id);
  out_ += ',';
  out_ += before == 0 ? std::string("null") : std::to_string(before);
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
  out_ += std::to_string(seq);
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
  out_ += std::to_string(drop);
  add_string(text);
  out_ += ']';
}

void PatchWriter::set_html(NodeId id, std::string_view html) {
  open("set_html", id);
  add_string(html);
  out_ += ']';
}

void PatchWriter::listen(NodeId id, std::string_view type, ListenOptions options) {
  open("listen", id);
  add_string(type);
  int flags = (options.stop_propagation ? 1 : 0) | (options.prevent_default ? 2 : 0);
  out_ += ',';
  out_ += std::to_string(flags);
  out_ += ']';
}

void PatchWriter::unlisten(NodeId id, std::string_view type) {
  open("unlisten", id);
  add_string(type);
  out_ += ']';
}

std::string PatchWriter::take() {
  std::string out = count_ == 0 ? std::string("[]") : std::move(out_) + "]";
  out_.clear();
  count_ = 0;
  return out;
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
