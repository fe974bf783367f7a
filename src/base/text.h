#pragma once

// Text helpers shared by every layer. Texts are UTF-8 std::strings; a
// "character" is one Unicode scalar value.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace quenlith::base {

// White space (the Unicode White_Space property) removed at both ends.
std::string trim(std::string_view s);
std::string_view trim_view(std::string_view s);
bool is_blank(std::string_view s);
// True when nothing of the text would show: only white space, control
// characters and characters drawn as nothing (a zero-width space, a joiner,
// a soft hyphen).
bool shows_nothing(std::string_view s);
// The text as one line: a run of line breaks and tabs becomes one space, any
// other control character (Unicode Cc) goes, and so does every bidirectional
// control (without_bidi_controls): a line must read as its bytes do.
std::string one_line(std::string_view text);
// The text without the bidirectional controls that make it read in another
// order than its bytes: U+202A to U+202E, U+2066 to U+2069, U+200E, U+200F
// and U+061C.
std::string without_bidi_controls(std::string_view text);
// How a one-word answer reads: without white space, characters drawn as
// nothing, punctuation and backquotes at either end, lower-cased
// (" `RISKY`. " reads "risky").
std::string bare_word(std::string_view s);
// The text without control characters but its line feeds and tabs; a
// carriage return ends a line as a line feed does (once, before a line feed).
std::string without_controls(std::string_view text);

// True when every byte sequence is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);
// Every ill-formed sequence replaced by U+FFFD (one per maximal subpart).
std::string lossy_utf8(std::string_view bytes);

// Number of Unicode scalar values (text assumed valid UTF-8).
std::size_t char_count(std::string_view s);
// At most the first n characters, ending where a grapheme cluster ends (a
// letter and its accents, an emoji sequence, stay whole): fewer when a
// cluster runs across the n-th character, unless the first one does.
std::string take_chars(std::string_view s, std::size_t n);
// The longest prefix of at most max_bytes that ends on a character boundary.
std::string_view cut_at_char_boundary(std::string_view s, std::size_t max_bytes);

// Lines split at "\n"; a "\r" just before it is dropped; a final "\n"
// starts no empty line.
std::vector<std::string> split_lines(std::string_view s);
// Full Unicode lower-casing (root locale).
std::string to_lower(std::string_view s);
// Trimmed, unsigned decimal with an optional leading "+"; anything else 0.
std::uint64_t parse_count(std::string_view s);

std::string join(const std::vector<std::string>& parts, std::string_view sep);
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
bool contains(std::string_view s, std::string_view needle);
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);
// "&", "<" and ">" as character references; with `quotes` also "\"" (for
// attribute values).
std::string escape_html(std::string_view text, bool quotes = false);
// One single-quoted word that a POSIX shell reads back as `s`, whatever it
// holds: each "'" becomes '\''.
std::string shell_quote(std::string_view s);
// A file name as one readable line: unchanged when nothing in it needs
// quoting; otherwise in double quotes, with control characters, quotes,
// backslashes and bytes that are not UTF-8 escaped as git quotes names
// ("a\nb", "caf\351"). Only for showing: the name itself keeps its bytes.
std::string readable_path(std::string_view path);

namespace detail {
inline std::string to_text(std::string_view s) { return std::string(s); }
inline std::string to_text(const std::string& s) { return s; }
inline std::string to_text(const char* s) { return s; }
inline std::string to_text(char c) { return std::string(1, c); }
template <class T>
requires std::is_arithmetic_v<T> std::string to_text(T v) { return std::to_string(v); }
std::string format_impl(std::string_view tmpl, const std::vector<std::string>& args);
}  // namespace detail

// Fills each "{}" of the template, in order, with the next argument.
// Extra placeholders stay as they are.
template <class... Args>
std::string format(std::string_view tmpl, const Args&... args) {
  return detail::format_impl(tmpl, {detail::to_text(args)...});
}

}  // namespace quenlith::base
