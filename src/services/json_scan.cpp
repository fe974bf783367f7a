// The JSON text rules: a strict scan that keeps every member as written,
// and the reading and writing shared with the model client.

#include <cctype>
#include <functional>
#include <set>

#include "base/text.h"
#include "services/store.h"
#include "services/store_parts.h"

namespace quenlith::services {

using nlohmann::json;
using nlohmann::ordered_json;
using detail::RawMember;
using detail::Scanned;

namespace {

constexpr int kMaxDepth = 128;
struct TooDeep {};

// The library's messages start with "[json.exception.parse_error.101] ";
// users only need the part after it.
std::string reader_message(const std::exception& e) {
  std::string_view text = e.what();
  if (base::starts_with(text, "[json.exception.")) {
    if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return base::lossy_utf8(text);
}

// A strict reading of a JSON text that builds no value: it checks the text
// and finds where each member of the top-level object (or element of a
// top-level array) begins and ends. What a member holds is never read into
// a number or a string here, so a member the store does not know keeps
// every byte it has: a number beyond any float ("1e400"), one written
// "1.50", an escape naming half a character ("\ud800").

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

enum class ScanError : std::uint8_t { Syntax, TooDeep };

class Scanner {
 public:
  explicit Scanner(std::string_view text) : t_(text) {}

  std::optional<ScanError> run(Scanned& out) {
    space();
    if (at('{')) {
      out.top = '{';
      if (!container(1, true, &out.members)) return error_;
    } else if (at('[')) {
      out.top = '[';
      if (!container(1, false, &out.members)) return error_;
    } else if (!value(0)) {
      return error_;
    }
    space();
    if (i_ != t_.size()) return ScanError::Syntax;
    return std::nullopt;
  }

 private:
  bool at(char c) const { return i_ < t_.size() && t_[i_] == c; }
  void space() {
    while (i_ < t_.size() && json_space(t_[i_])) ++i_;
  }
  bool fail() {
    error_ = ScanError::Syntax;
    return false;
  }

  bool value(int depth) {
    if (i_ >= t_.size()) return fail();
    const char c = t_[i_];
    if (c == '{' || c == '[') {
      if (depth >= kMaxDepth) {
        error_ = ScanError::TooDeep;
        return false;
      }
      return container(depth + 1, c == '{', nullptr);
    }
    if (c == '"') return string() || fail();
    if (c == '-' || (c >= '0' && c <= '9')) return number() || fail();
    for (std::string_view word : {"true", "false", "null"}) {
      if (t_.substr(i_, word.size()) == word) {
        i_ += word.size();
        return true;
      }
    }
    return fail();
  }

  // A container `depth` levels in; the top-level one records its members
  // in `out`.
  bool container(int depth, bool object, std::vector<RawMember>* out) {
    const char close = object ? '}' : ']';
    ++i_;
    space();
    if (at(close)) {
      ++i_;
      return true;
    }
    while (true) {
      RawMember m;
      if (object) {
        const std::size_t key_at = i_;
        if (!at('"') || !string()) return fail();
        m.label = t_.substr(key_at, i_ - key_at);
        space();
        if (!at(':')) return fail();
        ++i_;
        space();
      }
      const std::size_t value_at = i_;
      if (!value(depth)) return false;
      if (out) {
        m.value = t_.substr(value_at, i_ - value_at);
        out->push_back(std::move(m));
      }
      space();
      if (at(',')) {
        ++i_;
        space();
        continue;
      }
      if (!at(close)) return fail();
      ++i_;
      return true;
    }
  }

  // The text is valid UTF-8 already; only the escapes and the control
  // characters are checked.
  bool string() {
    for (++i_; i_ < t_.size(); ++i_) {
      const auto c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (++i_ >= t_.size()) return false;
      const char e = t_[i_];
      if (e == 'u') {
        for (int k = 0; k < 4; ++k) {
          if (++i_ >= t_.size() || !std::isxdigit(static_cast<unsigned char>(t_[i_]))) {
            return false;
          }
        }
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return false;
      }
    }
    return false;
  }

  bool number() {
    const auto digits = [&] {
      const std::size_t from = i_;
      while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
      return i_ > from;
    };
    if (at('-')) ++i_;
    if (at('0')) {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    if (at('.')) {
      ++i_;
      if (!digits()) return false;
    }
    if (at('e') || at('E')) {
      ++i_;
      if (at('+') || at('-')) ++i_;
      if (!digits()) return false;
    }
    return true;
  }

  std::string_view t_;
  std::size_t i_ = 0;
  ScanError error_ = ScanError::Syntax;
};

// The key of a member as text. A key that cannot be read as text (an escape
// naming half a character) names no field, so its label serves.
std::string key_text(std::string_view label) {
  if (label.find('\\') == std::string_view::npos) {
    return std::string(label.substr(1, label.size() - 2));
  }
  try {
    return json::parse(label).get<std::string>();
  } catch (const std::exception&) {
    return std::string(label);
  }
}

}  // namespace

namespace detail {

Result<Scanned> scan_json(std::string_view text) {
  if (base::starts_with(text, "\xEF\xBB\xBF")) {
    return err(
        "parse error at line 1, column 1: syntax error while parsing value - "
        "unexpected byte-order mark");
  }
  Scanned scanned;
  if (std::optional<ScanError> e = Scanner(text).run(scanned)) {
    if (*e == ScanError::TooDeep)
      return err(base::format("nesting deeper than {} levels", kMaxDepth));
    // The library words the error (line, column, what it expected); it
    // stops at the same place.
    Result<json> said = read_json_value(text);
    return err(said.ok() ? std::string("it is not valid JSON") : said.error());
  }
  if (scanned.top == '{') {
    for (RawMember& m : scanned.members) m.key = key_text(m.label);
  }
  return scanned;
}

std::optional<json> parse_slice(std::string_view raw) {
  try {
    return json::parse(raw);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace detail

std::string write_pretty_json(const ordered_json& value) {
  return value.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

std::string write_pretty_json(const json& value) {
  return value.dump(2, ' ', false, json::error_handler_t::replace);
}

std::string write_compact_json(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

// The strict reading of read_json_value into either kind of value;
// `top_key` sees each key of the top-level object and says whether its
// member is kept.
template <class Json>
Result<Json> read_strict(std::string_view text, const std::function<bool(std::string)>& top_key) {
  // The library would skip it silently.
  if (base::starts_with(text, "\xEF\xBB\xBF")) {
    return err(
        "parse error at line 1, column 1: syntax error while parsing value - "
        "unexpected byte-order mark");
  }
  const typename Json::parser_callback_t callback =
      [&](int depth, typename Json::parse_event_t event, Json& parsed) {
        using Event = typename Json::parse_event_t;
        if ((event == Event::object_start || event == Event::array_start) && depth >= kMaxDepth) {
          throw TooDeep{};
        }
        // Depth 1 keys belong to the top-level object.
        if (event == Event::key && depth == 1 && top_key)
          return top_key(parsed.template get<std::string>());
        return true;
      };
  try {
    return Json::parse(text.begin(), text.end(), callback);
  } catch (const TooDeep&) {
    return err(base::format("nesting deeper than {} levels", kMaxDepth));
  } catch (const std::exception& e) {
    return err(reader_message(e));
  }
}

}  // namespace

Result<json> read_json_value(std::string_view text, std::vector<std::string>* duplicate_top_keys) {
  std::set<std::string> top_keys;
  std::function<bool(std::string)> top_key;
  if (duplicate_top_keys) {
    top_key = [&](std::string key) {
      if (!top_keys.insert(key).second) duplicate_top_keys->push_back(std::move(key));
      return true;
    };
  }
  return read_strict<json>(text, top_key);
}
}  // namespace quenlith::services
