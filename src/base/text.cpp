/*
 * Text helpers over UTF-8 strings: trimming, control and bidi stripping, validation and repair,
 * code-point and grapheme-aware cutting, line splitting, lowercasing, count parsing, and escaping
 * for HTML, shells and git-style paths, plus a plain "{}" formatter. Decoding goes through
 * next_char, a wrapper over ICU's U8_NEXT, while the control scanners match raw byte patterns so
 * they can run byte by byte. The only shared state is one lazily made grapheme break iterator per
 * thread, which take_chars reaches through cluster_start_before.
 */
#include "base/text.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <climits>
#include <memory>
#include <utility>

namespace quenlith::base {

namespace {

// Decodes the character at i; returns a negative code point for an
// ill-formed sequence and advances i past its maximal subpart.
UChar32 next_char(std::string_view s, int32_t& i) {
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), c);
  return c;
}

// The sign test comes first, so an ill-formed byte never counts as white space and trim keeps it.
bool is_white(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

// A control character (Unicode Cc: U+0000 to U+001F, U+007F to U+009F)
// starting at s[i]: its length in bytes, 0 when s[i] starts none.
std::size_t control_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  // C0 controls and DEL take one byte; the C1 range U+0080 to U+009F is encoded as C2 80 to C2 9F,
  // hence the two-byte case (NEL, U+0085, is C2 85).
  if (c < 0x20 || c == 0x7F) return 1;
  if (c == 0xC2 && i + 1 < s.size()) {
    const auto next = static_cast<unsigned char>(s[i + 1]);
    if (next >= 0x80 && next <= 0x9F) return 2;
  }
  return 0;
}

// A bidirectional control starting at s[i] (the embeddings, overrides and
// isolates U+202A to U+202E and U+2066 to U+2069, and the marks U+200E,
// U+200F and U+061C): its length in bytes, 0 when s[i] starts none.
std::size_t bidi_control_at(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) {
    // Reads past the end give 0, so a sequence cut short at the end of the text never matches.
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
  };
  // U+061C is D8 9C; below, U+200E and U+200F are E2 80 8E and E2 80 8F, U+202A to U+202E are E2
  // 80 AA to AE, and U+2066 to U+2069 are E2 81 A6 to A9.
  if (at(0) == 0xD8 && at(1) == 0x9C) return 2;
  if (at(0) != 0xE2) return 0;
  if (at(1) == 0x80 && (at(2) == 0x8E || at(2) == 0x8F || (at(2) >= 0xAA && at(2) <= 0xAE))) {
    return 3;
  }
  return at(1) == 0x81 && at(2) >= 0xA6 && at(2) <= 0xA9 ? 3 : 0;
}

// The controls that stand for a gap between words: tab, LF, VT, FF, CR and NEL.
bool is_control_break(std::string_view control) {
  return control == "\t" || control == "\n" || control == "\v" || control == "\f" ||
         control == "\r" || control == "\xC2\x85";
}

// The text without the characters `drop` holds for at either end.
template <class Drop>
std::string_view trim_view_of(std::string_view s, Drop drop) {
  int32_t i = 0;
  const auto n = static_cast<int32_t>(s.size());
  // start stays at n until the first kept character is seen; end is the byte just past the last
  // kept one. For "  ab " that gives start 2, end 4, so "ab"; when nothing is kept, start n is at
  // least end 0 and the result is empty.
  int32_t start = n;
  int32_t end = 0;
  while (i < n) {
    const int32_t at = i;
    if (!drop(next_char(s, i))) {
      if (start == n) start = at;
      end = i;
    }
  }
  if (start >= end) return {};
  return s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

}  // namespace

std::string_view trim_view(std::string_view s) { return trim_view_of(s, is_white); }

std::string trim(std::string_view s) { return std::string(trim_view(s)); }

bool is_blank(std::string_view s) { return trim_view(s).empty(); }

// True for the empty string. An ill-formed byte counts as visible.
bool shows_nothing(std::string_view s) {
  int32_t i = 0;
  const auto n = static_cast<int32_t>(s.size());
  while (i < n) {
    const UChar32 c = next_char(s, i);
    if (c < 0) return false;  // shown as a replacement character
    if (u_isUWhiteSpace(c) || u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) continue;
    const int8_t type = u_charType(c);
    if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR) continue;
    return false;
  }
  return true;
}

std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // A run of controls holding any break becomes one space before the next kept byte, never at the
  // start and never after a space: "a\r\nb" gives "a b", "a\x01b" gives "ab". Bidi controls are
  // dropped without ending the run.
  bool gap = false;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = control_at(text, i);
    if (n > 0) {
      gap = gap || is_control_break(text.substr(i, n));
      i += n;
      continue;
    }
    if (const std::size_t bidi = bidi_control_at(text, i); bidi > 0) {
      i += bidi;
      continue;
    }
    if (gap && !out.empty() && out.back() != ' ') out.push_back(' ');
    gap = false;
    // Bytes are copied one at a time; continuation bytes never match either scanner, so multibyte
    // characters pass through whole.
    out.push_back(text[i++]);
  }
  return out;
}

std::string without_bidi_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // Everything else is copied byte by byte.
    const std::size_t n = bidi_control_at(text, i);
    if (n == 0) out.push_back(text[i]);
    i += n == 0 ? 1 : n;
  }
  return out;
}

std::string bare_word(std::string_view s) {
  // Around a one-word answer: blanks, what is drawn as nothing, punctuation,
  // and the backquotes the prompts put around their words.
  const auto wraps = [](UChar32 c) {
    // The backquote is tested by itself because ICU files it as a modifier symbol, not
    // punctuation. For example, " `Yes`. " gives "yes".
    return c >= 0 &&
           (u_isUWhiteSpace(c) || u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) ||
            u_charType(c) == U_CONTROL_CHAR || u_charType(c) == U_FORMAT_CHAR || u_ispunct(c) ||
            c == '`');
  };
  return to_lower(trim_view_of(s, wraps));
}

std::string without_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = control_at(text, i);
    // LF and tab stay; a CR before LF is dropped and a lone CR becomes LF, so "a\r\nb\rc" gives
    // "a\nb\nc". All other C0 and C1 controls are dropped.
    if (n == 0 || text[i] == '\n' || text[i] == '\t') {
      out.append(text.substr(i, n == 0 ? 1 : n));
    } else if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) {
      out.push_back('\n');
    }
    i += n == 0 ? 1 : n;
  }
  return out;
}

bool is_valid_utf8(std::string_view s) {
  int32_t i = 0;
  const auto n = static_cast<int32_t>(s.size());
  while (i < n) {
    if (next_char(s, i) < 0) return false;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  // Valid input is returned as it is; otherwise each maximal ill-formed subpart becomes one U+FFFD
  // (EF BF BD).
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 16);
  int32_t i = 0;
  const auto n = static_cast<int32_t>(bytes.size());
  while (i < n) {
    const int32_t at = i;
    const UChar32 c = next_char(bytes, i);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(i - at)));
    }
  }
  return out;
}

std::size_t char_count(std::string_view s) {
  std::size_t count = 0;
  for (unsigned char b : s) {
    // Counts every byte that is not a continuation byte (10xxxxxx), which in well-formed UTF-8 is
    // one per code point.
    if ((b & 0xC0) != 0x80) ++count;
  }
  return count;
}

namespace {

// Grapheme cluster boundaries; one iterator per thread, as making one reads
// ICU's rules. None when ICU cannot make one.
icu::BreakIterator* grapheme_breaks() {
  thread_local const std::unique_ptr<icu::BreakIterator> breaks = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> made(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // A failed creation is kept as null for this thread, so later calls return 0 at once instead
    // of trying again.
    return U_SUCCESS(status) ? std::move(made) : nullptr;
  }();
  return breaks.get();
}

// The last grapheme cluster boundary of `s` at or before byte `end`; 0 when
// the first cluster runs past it, or the boundaries cannot be read.
std::size_t cluster_start_before(std::string_view s, std::size_t end) {
  icu::BreakIterator* breaks = grapheme_breaks();
  // ICU offsets are int32_t, so longer text is not handed to it.
  if (!breaks || s.size() > static_cast<std::size_t>(INT32_MAX)) return 0;
  UErrorCode status = U_ZERO_ERROR;
  UText* text = utext_openUTF8(nullptr, s.data(), static_cast<int64_t>(s.size()), &status);
  std::size_t boundary = 0;
  if (U_SUCCESS(status)) {
    breaks->setText(text, status);
    if (U_SUCCESS(status)) {
      const auto at = static_cast<int32_t>(end);
      // When end is not itself a boundary, preceding() gives the one before it; a result of 0, or
      // DONE, leaves boundary at 0.
      const int32_t found = breaks->isBoundary(at) ? at : breaks->preceding(at);
      if (found > 0) boundary = static_cast<std::size_t>(found);
    }
  }
  utext_close(text);
  return boundary;
}

}  // namespace

std::string take_chars(std::string_view s, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // seen == n when i is the lead byte of code point n+1, so i is the byte cut for n code
      // points. For "ae" plus a combining accent and n = 2, i is 2, the last boundary at or before
      // it is 1, and the result is "a". For n = 0 the result is empty.
      if (seen == n) {
        // Whole clusters only: "e" and a combining accent, or the people of a
        // family emoji, are one character to whoever reads the cut. A first
        // cluster longer than n itself is cut where n ends.
        const std::size_t end = cluster_start_before(s, i);
        return std::string(s.substr(0, end > 0 ? end : i));
      }
      ++seen;
    }
  }
  // Fewer than n+1 code points: the whole text.
  return std::string(s);
}

std::string_view cut_at_char_boundary(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

// Splits on LF and drops one CR just before it. A final LF adds no empty line, empty input gives
// no lines, and "a\n\nb" gives "a", "", "b".
std::vector<std::string> split_lines(std::string_view s) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t nl = s.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? s.size() : nl;
    std::size_t stop = end;
    if (nl != std::string_view::npos && stop > start && s[stop - 1] == '\r') --stop;
    lines.emplace_back(s.substr(start, stop - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

std::string to_lower(std::string_view s) {
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Surrounding white space and one leading '+' are allowed. Empty text, any other character and
// overflow all give 0, so 0 also stands for failure.
std::uint64_t parse_count(std::string_view s) {
  std::string_view t = trim_view(s);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return 0;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Holds value * 10 + digit within UINT64_MAX, so "18446744073709551616" gives 0.
    if (value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }
bool contains(std::string_view s, std::string_view needle) {
  return s.find(needle) != std::string_view::npos;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  // An empty pattern matches at every position and the loop would never end, so the text is
  // returned as it is.
  if (from.empty()) return std::string(s);
  std::string out;
  std::size_t start = 0;
  while (true) {
    std::size_t at = s.find(from, start);
    if (at == std::string_view::npos) break;
    out.append(s.substr(start, at - start));
    out.append(to);
    // Matches are replaced left to right without overlap; the replacement is never searched again.
    start = at + from.size();
  }
  out.append(s.substr(start));
  return out;
}

std::string escape_html(std::string_view text, bool quotes) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        // The double quote is escaped only when quotes is set; the single quote never is.
        if (quotes) {
          out += "&quot;";
          break;
        }
        [[fallthrough]];
      default:
        out += c;
    }
  }
  return out;
}

// Each single quote becomes '\'' (close, an escaped quote, reopen), so it's becomes 'it'\''s'.
std::string shell_quote(std::string_view s) { return "'" + replace_all(s, "'", "'\\''") + "'"; }

namespace {
std::string octal_escape(unsigned char b) {
  // Always three octal digits; b >> 6 is at most 3, so 0x1B gives \033.
  return {'\\', static_cast<char>('0' + (b >> 6)), static_cast<char>('0' + ((b >> 3) & 7)),
          static_cast<char>('0' + (b & 7))};
}

// git's escape for a byte it does not print as it is; empty for the others.
std::string byte_escape(unsigned char b) {
  static constexpr std::pair<char, char> kNamed[] = {{'\a', 'a'}, {'\b', 'b'}, {'\t', 't'},
                                                     {'\n', 'n'}, {'\v', 'v'}, {'\f', 'f'},
                                                     {'\r', 'r'}, {'"', '"'},  {'\\', '\\'}};
  for (const auto& [c, letter] : kNamed) {
    if (b == static_cast<unsigned char>(c)) return {'\\', letter};
  }
  // Other C0 bytes and DEL in octal; for every other byte the empty result means the byte is shown
  // as it is.
  return b < 0x20 || b == 0x7f ? octal_escape(b) : std::string();
}
}  // namespace

std::string readable_path(std::string_view path) {
  std::string out = "\"";
  bool quoted = false;
  int32_t i = 0;
  const auto n = static_cast<int32_t>(path.size());
  while (i < n) {
    const int32_t at = i;
    const bool broken = next_char(path, i) < 0;
    const std::string_view ch =
        path.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(i - at));
    if (broken) {
      // Not UTF-8: each byte of the broken sequence in octal.
      for (char b : ch) out += octal_escape(static_cast<unsigned char>(b));
      quoted = true;
      continue;
    }
    // Only one-byte characters can need an escape; a well-formed multibyte character is copied as
    // it is.
    const std::string esc = ch.size() == 1 ? byte_escape(static_cast<unsigned char>(ch[0])) : "";
    out += esc.empty() ? std::string(ch) : esc;
    quoted = quoted || !esc.empty();
  }
  // A path needing no escape comes back unchanged and without quotes; otherwise it comes back
  // whole in double quotes, so a tab in it gives "a\tb".
  if (!quoted) return std::string(path);
  out += '"';
  return out;
}

namespace detail {
std::string format_impl(std::string_view tmpl, const std::vector<std::string>& args) {
  std::string out;
  out.reserve(tmpl.size() + 32);
  std::size_t next = 0;
  std::size_t i = 0;
  while (i < tmpl.size()) {
    // Each "{}" takes the next argument in order. Once the arguments run out, further "{}" stay as
    // written, and extra arguments are ignored.
    if (tmpl[i] == '{' && i + 1 < tmpl.size() && tmpl[i + 1] == '}' && next < args.size()) {
      out += args[next++];
      i += 2;
    } else {
      out += tmpl[i++];
    }
  }
  return out;
}
}  // namespace detail

}  // namespace quenlith::base
