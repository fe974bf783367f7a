/*
 * Parses a command-line tool's JSON reply with the library's SAX reader and builds only the
 * members whose names are listed. It also offers small lookups that turn a missing or mistyped
 * member into an empty result. parse_json strips a leading byte-order mark and streams the text
 * into a KeptValue handler, then takes either the built tree or the error the handler recorded.
 * KeptValue keeps a stack with one entry per open container and a count of stored values that put
 * and open share. When the depth limit or the size limit is reached, the handler refuses the next
 * event and the parse stops early.
 */
#include "services/forge_json.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "base/text.h"

namespace quenlith::services {

namespace {

// The same nesting limit as the settings files: a reply nested without end
// must not exhaust the stack.
constexpr std::size_t kMaxDepth = 128;

// Builds the value from the reader's events, keeping only the named members.
// Containers being filled are on a stack; a dropped one is there as nullptr,
// so nothing inside it is stored.
class KeptValue final : public nlohmann::json_sax<Json> {
 public:
  // keep_ is a span, so the caller's names must outlive the whole parse.
  explicit KeptValue(JsonKeys keep) : keep_(keep) {}

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t&) override { return put(v); }
  bool string(string_t& v) override { return put(std::move(v)); }
  bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }
  bool start_object(std::size_t) override { return open(Json::value_t::object); }
  bool start_array(std::size_t) override { return open(Json::value_t::array); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    // A key matches by exact name at any depth. Only a kept key's text is moved into key_, so key_
    // is read only while key_kept_ is true.
    key_kept_ = std::find(keep_.begin(), keep_.end(), k) != keep_.end();
    if (key_kept_) key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // The library's messages start with "[json.exception.parse_error.101] ";
    // users only need the part after it.
    std::string_view text = e.what();
    if (const auto end = text.find("] "); text.starts_with("[json.") && end != text.npos) {
      text.remove_prefix(end + 2);
    }
    error_ = base::lossy_utf8(text);
    return false;
  }

  Result<Json> take() && {
    // A recorded error wins over whatever partial tree root_ holds. Every refusal from a callback
    // sets error_, so a stopped parse always reports here.
    if (error_) return err(std::move(*error_));
    return std::move(root_);
  }

 private:
  // Whether the next value inside a container is kept.
  bool place_kept() const {
    // This is called only with a non-empty stack. A nullptr on top means the enclosing container
    // was dropped, so everything nested in it is dropped too. An array element is kept whenever
    // its array is, but an object member only when its key was listed.
    const Json* parent = stack_.back();
    return parent && (parent->is_array() || key_kept_);
  }

  // Where the next value goes; nullptr when it is dropped.
  Json* place() {
    // An empty stack means this is the top-level value, which is stored in root_ even when it is a
    // scalar.
    if (stack_.empty()) return &root_;
    if (!place_kept()) return nullptr;
    Json* parent = stack_.back();
    // The pointer is used at once. The parent is not touched again while a child container pushed
    // from here stays open.
    if (parent->is_array()) return &parent->get_ref<Json::array_t&>().emplace_back();
    // A duplicate key overwrites the member's earlier value, but both values are still counted.
    return &(*parent)[key_];
  }

  bool count() {
    // Containers count as well as scalars, so with a limit of 500000 the 500001st kept value stops
    // the parse. Dropped values never count.
    if (++kept_ <= kMaxKeptJsonValues) return true;
    error_ = base::format("it holds more than {} values", kMaxKeptJsonValues);
    return false;
  }

  template <class V>
  bool put(V&& v) {
    Json* at = place();
    // A dropped value is accepted uncounted so that the parse goes on.
    if (!at) return true;
    if (!count()) return false;
    *at = Json(std::forward<V>(v));
    return true;
  }

  bool open(Json::value_t type) {
    // Dropped containers sit on the stack too, so they count toward depth. 128 open containers are
    // allowed and the 129th fails.
    if (stack_.size() >= kMaxDepth) {
      error_ = base::format("nesting deeper than {} levels", kMaxDepth);
      return false;
    }
    Json* at = place();
    if (at) {
      if (!count()) return false;
      *at = Json(type);
    }
    // The entry is pushed even when the container is dropped, so each close pops exactly what its
    // open pushed.
    stack_.push_back(at);
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  JsonKeys keep_;
  Json root_;
  std::vector<Json*> stack_;
  std::string key_;
  bool key_kept_ = false;
  std::size_t kept_ = 0;
  std::optional<std::string> error_;
};

}  // namespace

Result<Json> parse_json(std::string_view text, JsonKeys keep) {
  // Unlike a settings file, a tool's reply may start with a byte-order mark.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  KeptValue value(keep);
  try {
    // The boolean result is not needed: any refusal has already set error_, which take reports.
    Json::sax_parse(text.begin(), text.end(), &value);
  } catch (const std::exception& e) {
    // Any exception that escapes the parse becomes an error result carrying its message.
    return err(base::lossy_utf8(e.what()));
  }
  return std::move(value).take();
}

const Json* json_member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::optional<std::string> json_string(const Json& value, std::string_view key) {
  const Json* m = json_member(value, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get_ref<const Json::string_t&>();
}

std::string json_text(const Json& value, std::string_view key) {
  // A member that is present but empty cannot be told from one that is missing or not a string.
  return json_string(value, key).value_or(std::string());
}

std::optional<std::int64_t> json_int64(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    // Example: 9223372036854775808 is read as unsigned and refused here, while 9223372036854775807
    // converts.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(u);
  }
  // A number written as 3.0 is a float in the library's typing, so it falls through to nullopt.
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::int64_t> json_int64(const Json& value, std::string_view key) {
  const Json* m = json_member(value, key);
  if (!m) return std::nullopt;
  return json_int64(*m);
}

std::optional<std::int64_t> json_pr_number(const Json& value, std::string_view key) {
  const auto n = json_int64(value, key);
  // Example: 0 and -12 give nullopt, while 42 gives 42.
  if (!n || *n <= 0) return std::nullopt;
  return n;
}

std::uint64_t json_count(const Json& value, std::string_view key) {
  const Json* m = json_member(value, key);
  if (!m) return 0;
  // Unsigned values are returned whole, without the signed-range check that json_int64 applies.
  if (m->is_number_unsigned()) return m->get<std::uint64_t>();
  if (m->is_number_integer()) {
    const auto i = m->get<std::int64_t>();
    // A negative integer counts as 0, and so does a float, a string, or a missing member.
    return i < 0 ? 0 : static_cast<std::uint64_t>(i);
  }
  return 0;
}

}  // namespace quenlith::services
