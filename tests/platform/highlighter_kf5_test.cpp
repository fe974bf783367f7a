/*
 * Tests the highlighter made by make_kf5_highlighter(). It checks how a syntax name is found from
 * a file extension or from a script's first line. It also checks highlight(), which turns a single
 * line into coloured runs on a state that start() opens for one syntax and theme, and how that
 * state carries from one line to the next. Most tests build their own highlighter, but the last
 * one installs it globally for the diff view and removes it again with nullptr. Runs are checked
 * through their joined text and through the colour of the run that holds a given word.
 */
#include "platform/highlighter_kf5.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "ui/components/diff_view.h"

namespace quenlith::platform {
namespace {

// Joins the run texts in order, so the result equals the input line only if the runs neither drop
// nor repeat any byte.
std::string joined(const std::vector<ui::StyledRun>& runs) {
  std::string out;
  for (const auto& r : runs) out += r.text;
  return out;
}

// The colour of the run holding `word`, or "?" when no run holds it.
std::string colour_of(const std::vector<ui::StyledRun>& runs, const std::string& word) {
  // The first run that matches wins, and the match is a substring search, so the word must sit
  // entirely inside one run to be found.
  for (const auto& r : runs)
    if (r.text.find(word) != std::string::npos) return r.color;
  return "?";
}

// Extensions are passed without a leading dot. Empty or unknown input gives nullopt rather than a
// default, so any fallback is up to the caller (see the diff-view test).
TEST(Kf5Highlighter, FindsSyntaxByExtensionThenFirstLine) {
  auto hl = make_kf5_highlighter();
  EXPECT_EQ(hl->syntax_by_extension("cpp"), "C++");
  EXPECT_EQ(hl->syntax_by_extension("py"), "Python");
  EXPECT_EQ(hl->syntax_by_extension("nosuchext"), std::nullopt);
  EXPECT_EQ(hl->syntax_by_extension(""), std::nullopt);
  EXPECT_EQ(hl->syntax_by_first_line("#!/usr/bin/env python3"), "Python");
  EXPECT_EQ(hl->syntax_by_first_line("#!/bin/sh"), "Bash");
  EXPECT_EQ(hl->syntax_by_first_line("just some words"), std::nullopt);
  EXPECT_EQ(hl->syntax_by_first_line(""), std::nullopt);
}

// The same line is highlighted under both themes, and keyword and string colours must differ
// between them. front() is the first run, which holds "return", so that keyword must also be bold.
TEST(Kf5Highlighter, BothThemesAreBuiltInWithTheirOwnColours) {
  auto hl = make_kf5_highlighter();
  auto light = hl->start("C++", ui::LIGHT_HIGHLIGHT_THEME);
  auto dark = hl->start("C++", ui::DARK_HIGHLIGHT_THEME);
  auto l = light->highlight("return \"text\";");
  auto d = dark->highlight("return \"text\";");
  ASSERT_TRUE(l.ok() && d.ok());
  EXPECT_EQ(colour_of(*l, "return"), "#a71d5d");
  EXPECT_TRUE(l->front().bold);
  EXPECT_EQ(colour_of(*l, "text"), "#183691");
  EXPECT_EQ(colour_of(*d, "return"), "#b48ead");
  EXPECT_EQ(colour_of(*d, "text"), "#a3be8c");
}

// Text that no rule styles still reads in the theme's own text colour, not
// in whatever colour the page has.
TEST(Kf5Highlighter, UnstyledTextTakesTheThemesTextColour) {
  // For "None", word is the whole line, so colour_of finds it only if the line came back as a
  // single run.
  struct Case {
    const char* syntax;
    std::string_view theme;
    const char* line;
    const char* word;
    const char* colour;
  };
  const Case cases[] = {
      {"None", ui::LIGHT_HIGHLIGHT_THEME, "just words", "just words", "#323232"},
      {"None", ui::DARK_HIGHLIGHT_THEME, "just words", "just words", "#c0c5ce"},
      {"C++", ui::LIGHT_HIGHLIGHT_THEME, "return total;", "total", "#323232"},
      {"C++", ui::DARK_HIGHLIGHT_THEME, "return total;", "total", "#c0c5ce"},
  };
  auto hl = make_kf5_highlighter();
  for (const auto& c : cases) {
    auto runs = hl->start(c.syntax, c.theme)->highlight(c.line);
    ASSERT_TRUE(runs.ok()) << c.syntax << " " << c.theme;
    EXPECT_EQ(colour_of(*runs, c.word), c.colour) << c.syntax << " " << c.theme;
    // Every run, styled or not, must carry a non-empty colour.
    for (const auto& r : *runs) EXPECT_FALSE(r.color.empty()) << c.syntax << ": " << r.text;
  }
}

// The first line opens a block comment and never closes it. The carried state therefore colours
// the next line's "return" as comment text, while a fresh state colours it as a keyword. States
// must be fed lines in order.
TEST(Kf5Highlighter, StateCarriesABlockCommentToTheNextLine) {
  auto hl = make_kf5_highlighter();
  auto carried = hl->start("C++", ui::DARK_HIGHLIGHT_THEME);
  ASSERT_TRUE(carried->highlight("int a; /* opens").ok());
  auto inside = carried->highlight("return 1;");
  auto fresh = hl->start("C++", ui::DARK_HIGHLIGHT_THEME)->highlight("return 1;");
  ASSERT_TRUE(inside.ok() && fresh.ok());
  EXPECT_EQ(colour_of(*inside, "return"), "#65737e");
  EXPECT_EQ(colour_of(*fresh, "return"), "#b48ead");
}

TEST(Kf5Highlighter, RunsCoverTheWholeLine) {
  auto hl = make_kf5_highlighter();
  // The lines cover an empty line, whitespace only, multibyte UTF-8 including a four-byte
  // character, and a leading tab.
  const std::vector<std::string> lines = {"", "   ", "x = \"é ü 😀\"  # note", "\tdef f(a, b):"};
  // One state is reused across all four lines, so carried state is also checked never to lose
  // text.
  for (const char* syntax : {"Python", "None"}) {
    auto state = hl->start(syntax, ui::LIGHT_HIGHLIGHT_THEME);
    for (const auto& line : lines) {
      auto runs = state->highlight(line);
      ASSERT_TRUE(runs.ok()) << syntax << ": " << line;
      EXPECT_EQ(joined(*runs), line) << syntax;
    }
  }
}

// A lone 0xff byte is not valid UTF-8, so highlight() returns an error instead of runs.
// highlight_line then only HTML-escapes the line, turning "<" into &lt; and leaving the invalid
// byte as it is.
TEST(Kf5Highlighter, RefusesTextThatIsNotUtf8) {
  auto hl = make_kf5_highlighter();
  auto state = hl->start("C++", ui::LIGHT_HIGHLIGHT_THEME);
  EXPECT_FALSE(state->highlight("a \xff b").ok());
  // The view then shows the line escaped, uncoloured.
  EXPECT_EQ(ui::highlight_line(*state, "a<\xff"), "a&lt;\xff");
}

// The extension is tried first, so main.cpp stays C++ despite a shell first line. With no
// extension or an unknown one, the first line decides, and "None" is the last resort.
TEST(Kf5Highlighter, DiffViewSyntaxFallsBackToFirstLineThenPlainText) {
  ui::install_highlighter(make_kf5_highlighter());
  EXPECT_EQ(ui::syntax_for_path("src/main.cpp", "#!/bin/sh"), "C++");
  EXPECT_EQ(ui::syntax_for_path("scripts/release", "#!/usr/bin/env python3"), "Python");
  EXPECT_EQ(ui::syntax_for_path("notes.unknownext", "#!/bin/sh"), "Bash");
  EXPECT_EQ(ui::syntax_for_path("LICENSE", "Permission is hereby granted"), "None");
  // Clears the global highlighter so it does not carry into later tests.
  ui::install_highlighter(nullptr);
}

}  // namespace
}  // namespace quenlith::platform
