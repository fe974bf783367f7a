#pragma once

// Lenient reading of the JSON that gh and az print. A member that is missing
// or of another type takes its default; only text that is not JSON at all is
// an error, and the caller words that error for its own tool.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quenlith::services {

using Json = nlohmann::json;

// The members a reader looks at, by name, at any depth.
using JsonKeys = std::span<const std::string_view>;

// No reading of an answer keeps more values than this: a real one keeps a
// few thousand.
inline constexpr std::size_t kMaxKeptJsonValues = 500000;

// The text as one JSON value, of which only the members named in `keep` are
// kept (with all they hold): every other member is read past as the text
// streams by and costs nothing, so a huge answer costs only what its reader
// uses. Err holds the reader's message ("parse error at line 1, column 1:
// ..."), or says that the value nests too deep or would keep more than
// kMaxKeptJsonValues values.
Result<Json> parse_json(std::string_view text, JsonKeys keep);

// The member `key` of an object; nullptr when `value` is not an object or has
// no such member.
const Json* json_member(const Json& value, std::string_view key);

// The member when it is a JSON string.
std::optional<std::string> json_string(const Json& value, std::string_view key);
// The member when it is a JSON string, else "".
std::string json_text(const Json& value, std::string_view key);

// A JSON integer that fits a signed 64-bit value. Numbers written with a
// fraction or an exponent, and whole numbers out of range, are not integers.
std::optional<std::int64_t> json_int64(const Json& value);
std::optional<std::int64_t> json_int64(const Json& value, std::string_view key);

// A pull request's number or id: a JSON integer above 0 that fits 64 signed
// bits. Anything else names no pull request ("-12" would reach gh as an
// option).
std::optional<std::int64_t> json_pr_number(const Json& value, std::string_view key);

// The member when it is a non-negative JSON integer that fits 64 bits, else 0.
std::uint64_t json_count(const Json& value, std::string_view key);

}  // namespace quenlith::services
