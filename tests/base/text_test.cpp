#include "base/text.h"

#include <gtest/gtest.h>

#include "base/result.h"

namespace quenlith::base {
namespace {

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim("  a b \t\n"), "a b");
  EXPECT_EQ(trim("\xC2\xA0x\xE3\x80\x80"), "x");      // no-break space, ideographic space
  EXPECT_EQ(trim("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // zero-width space is not White_Space
  EXPECT_EQ(trim(" \n "), "");
  EXPECT_TRUE(is_blank("\t \r\n"));
  EXPECT_FALSE(is_blank(" a "));
}

TEST(Text, LossyUtf8ReplacesEachBadSequence) {
  EXPECT_EQ(lossy_utf8("ok \xC3\xA9"), "ok \xC3\xA9");
  EXPECT_EQ(lossy_utf8("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(lossy_utf8("\xE2\x82"), "\xEF\xBF\xBD");  // truncated sequence: one replacement
  EXPECT_EQ(lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));
  EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x98\x80"));
}

TEST(Text, CountsAndCutsByScalarValues) {
  EXPECT_EQ(char_count("caf\xC3\xA9"), 4u);
  EXPECT_EQ(take_chars("caf\xC3\xA9!", 4), "caf\xC3\xA9");
  EXPECT_EQ(take_chars("ab", 5), "ab");
  // Whole grapheme clusters: fewer characters rather than half of one.
  const std::pair<std::string, std::string> clusters[] = {
      {"abe\xCC\x81", "ab"},                                     // e + a combining accent
      {"ab\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9", "ab"},  // a man, a joiner, a woman
      {"ab\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", "ab"},              // a flag
      {"ab\r\n", "ab"},
      {"ae\xCC\x81x", "ae\xCC\x81"},  // the accent ends where the cut does
      {"e\xCC\x81\xCC\x82\xCC\x83\xCC\x84",
       "e\xCC\x81\xCC\x82"},     // one cluster longer than the cut
      {"ab\xFF\xFE", "ab\xFF"},  // not UTF-8: bytes as they come
  };
  for (const auto& [text, cut] : clusters) EXPECT_EQ(take_chars(text, 3), cut) << text;
  EXPECT_EQ(cut_at_char_boundary("a\xC3\xA9", 2), "a");
  EXPECT_EQ(cut_at_char_boundary("a\xC3\xA9", 3), "a\xC3\xA9");
}

// A one-line text reads as its bytes do: bidirectional controls go, as
// control characters do, and nothing else.
TEST(Text, OneLineDropsBidirectionalControls) {
  EXPECT_EQ(
      one_line("a\u202eb\u202c c\u2066d\u2069\u200e\u200f\u061c\n\u202ae\u202b\u202d\u2067\u2068"),
      "ab cd e");
  // Their neighbours in the same blocks stay: a zero-width space, an
  // en dash, a word joiner, an Arabic comma.
  const std::string kept = "\u200b\u2013\u2060\u060c\u2065";
  EXPECT_EQ(one_line(kept), kept);
  EXPECT_EQ(without_bidi_controls("a\u202e\nb\u2069"), "a\nb");
}

// A one-word answer reads without its case and what stands around it.
TEST(Text, BareWord) {
  const std::pair<std::string, std::string> cases[] = {
      {" `RISKY`.\n", "risky"},
      {"\u200bRisky\u2069!", "risky"},
      {"**Looks_Safe**", "looks_safe"},
      {"not risky", "not risky"},
      {"ri\u200bsky", "ri\u200bsky"},
      {"", ""},
      {"...", ""},
      {"risky \xF0\x9F\x94\xA5", "risky \xF0\x9F\x94\xA5"},
  };
  for (const auto& [text, word] : cases) EXPECT_EQ(bare_word(text), word) << text;
}

TEST(Text, SplitLines) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split_lines("a\r\nb\n"), (V{"a", "b"}));
  EXPECT_EQ(split_lines("a\n\nb"), (V{"a", "", "b"}));
  EXPECT_EQ(split_lines(""), V{});
  EXPECT_EQ(split_lines("\n"), V{""});
  EXPECT_EQ(split_lines("x\r"), V{"x\r"});
}

TEST(Text, FullLowerCasing) {
  EXPECT_EQ(to_lower("MASTER"), "master");
  EXPECT_EQ(to_lower("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(to_lower("\xC4\xB0"), "i\xCC\x87");  // İ lower-cases to two characters
}

TEST(Text, ParseCount) {
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"12\n", 12},
      {" +7 ", 7},
      {"", 0},
      {"-1", 0},
      {"1 2", 0},
      {"0x10", 0},
      {"++1", 0},
      {"+", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 0},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_count(text), want) << text;
}

TEST(Text, Format) {
  EXPECT_EQ(format("could not run `{}`: {}", "git", "gone"), "could not run `git`: gone");
  EXPECT_EQ(format("{} of {}", 3, std::size_t{4}), "3 of 4");
  EXPECT_EQ(format("{} and {}", "one"), "one and {}");
}

TEST(Text, EscapeHtml) {
  EXPECT_EQ(escape_html("a < b && \"c\" > 'd'"), "a &lt; b &amp;&amp; \"c\" &gt; 'd'");
  EXPECT_EQ(escape_html("\"q\"", true), "&quot;q&quot;");
}

// What a person reads of a file name: one line, every byte accounted for.
TEST(Text, ReadablePath) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"plain/name.txt", "plain/name.txt"},
      {"sp ace", "sp ace"},
      {"-leading", "-leading"},
      {":(glob)x", ":(glob)x"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},  // readable as it is
      {".\nREADME.md", "\".\\nREADME.md\""},
      {"Icon\r", "\"Icon\\r\""},
      {"a\tb", "\"a\\tb\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"caf\xE9", "\"caf\\351\""},  // not UTF-8: octal, as git writes it
      {"bell\a\x01\x7f", "\"bell\\a\\001\\177\""},
  };
  for (const auto& c : cases) EXPECT_EQ(readable_path(c.path), c.want) << c.want;
}

TEST(ResultType, HoldsValueOrMessage) {
  Result<int> ok = 3;
  Result<int> bad = err("nope");
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 3);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "nope");
  Result<void> done;
  EXPECT_TRUE(done.ok());
  Result<void> failed = err("x");
  EXPECT_EQ(failed.error(), "x");
}

}  // namespace
}  // namespace quenlith::base
