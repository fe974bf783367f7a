#include "services/forge_json.h"

#include <limits>

#include "services/store.h"

namespace quenlith::services {

Result<Json> parse_json(std::string_view text) {
  // The same reader as the settings files, with its nesting limit: a reply
  // nested without end must not exhaust the stack. Unlike a settings file, a
  // tool's reply may start with a byte-order mark.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return read_json_value(text);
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
  return json_string(value, key).value_or(std::string());
}

std::optional<std::int64_t> json_int64(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::int64_t> json_int64(const Json& value, std::string_view key) {
  const Json* m = json_member(value, key);
  if (!m) return std::nullopt;
  return json_int64(*m);
}

std::uint64_t json_count(const Json& value, std::string_view key) {
  const Json* m = json_member(value, key);
  if (!m) return 0;
  if (m->is_number_unsigned()) return m->get<std::uint64_t>();
  if (m->is_number_integer()) {
    const auto i = m->get<std::int64_t>();
    return i < 0 ? 0 : static_cast<std::uint64_t>(i);
  }
  return 0;
}

}  // namespace quenlith::services
