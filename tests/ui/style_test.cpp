/*
 * Reads the stylesheet with a small CSS reader and checks it against what components rely on. The
 * reader strips comments, then reads blocks recursively: @-blocks are entered with their prelude
 * as context and @keyframes names recorded, while plain rules are split into selectors and
 * declarations, the first error ending the read. sheet() parses once and caches the result for
 * every test; value_of, only_rule, custom_properties and classes_in answer queries on it. The
 * tests compare the classes used against a contract list and the theme variables against a colour
 * table, and fix values for animations, status colours, layout, focus rings, hovers and color-mix
 * fallbacks.
 */
#include "ui/style.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "fixtures/fixtures.h"

namespace quenlith::ui {
namespace {

// ---- A reader for the subset of CSS the sheet uses ----------------------------

struct Decl {
  // Property name and value, each with its whitespace collapsed.
  std::string property, value;
};

// One plain rule, kept with the @-block it sits in so top-level lookups can skip it.
struct Rule {
  std::string at;                      // prelude of the enclosing @-block, empty at top level
  std::vector<std::string> selectors;  // the selector list, whitespace collapsed
  std::vector<Decl> decls;
};

// Everything read from the stylesheet; once error is set the rules and keyframes may stop short.
struct Sheet {
  std::vector<Rule> rules;
  std::vector<std::string> keyframes;  // names of the @keyframes blocks
  std::string error;                   // empty when the text read cleanly
};

// Drops leading and trailing whitespace and turns each run of whitespace into one space: "  a \n b
// " gives "a b", since a space is only written before the next non-space character.
std::string collapse(std::string_view s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      space = !out.empty();
    } else {
      if (space) out += ' ';
      out += c;
      space = false;
    }
  }
  return out;
}

// Removes each comment with both its markers; an unterminated one sets error and returns only the
// text before it.
std::string without_comments(std::string_view css, std::string& error) {
  std::string out;
  for (size_t i = 0; i < css.size();) {
    if (css.compare(i, 2, "/*") == 0) {
      size_t end = css.find("*/", i + 2);
      if (end == std::string_view::npos) {
        error = "unterminated comment";
        return out;
      }
      i = end + 2;
    } else {
      out += css[i++];
    }
  }
  return out;
}

// Splits at `sep` outside parentheses and quotes.
std::vector<std::string> split_top(std::string_view s, char sep) {
  std::vector<std::string> parts;
  std::string cur;
  int depth = 0;
  // quote holds the open quote character, 0 outside quotes; inside, only the matching quote is
  // special, so a separator in a string or in parentheses does not split.
  char quote = 0;
  for (char c : s) {
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (c == sep && depth == 0) {
      parts.push_back(collapse(cur));
      cur.clear();
      // The separator itself goes into no part.
      continue;
    }
    cur += c;
  }
  // A trailing empty part is dropped, so "color: red;" gives one declaration, but "a;;b" keeps an
  // empty middle part that read_rules then rejects for lacking a colon.
  if (!collapse(cur).empty()) parts.push_back(collapse(cur));
  return parts;
}

// Index of the '}' closing the block whose '{' is at `open`, or npos.
size_t block_end(const std::string& s, size_t open) {
  int depth = 0;
  char quote = 0;
  // Braces in quotes are ignored; depth rises at each opening brace and the closing one that
  // brings it back to zero ends the block, so in "a{b{}}" with open at 1 the answer is 5.
  for (size_t i = open; i < s.size(); ++i) {
    char c = s[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}' && --depth == 0) {
      return i;
    }
  }
  return std::string::npos;
}

// Reads each block of s in turn, appending to sheet; at is the prelude of the @-block holding s,
// empty for the whole sheet.
void read_rules(const std::string& s, const std::string& at, Sheet& sheet) {
  size_t i = 0;
  // The loop also ends when a nested call has set the error.
  while (sheet.error.empty()) {
    size_t open = s.find('{', i);
    if (open == std::string::npos) {
      // Anything but whitespace after the last block, such as a stray declaration, is an error.
      if (!collapse(s.substr(i)).empty()) sheet.error = "text after the last rule";
      return;
    }
    size_t close = block_end(s, open);
    if (close == std::string::npos) {
      // With no matching close brace the rest of the text cannot be split into blocks.
      sheet.error = "unbalanced braces after " + collapse(s.substr(i, open - i));
      return;
    }
    std::string prelude = collapse(s.substr(i, open - i));
    std::string body = s.substr(open + 1, close - open - 1);
    // A brace or semicolon in a prelude means an earlier block or declaration was malformed, such
    // as an extra closing brace.
    if (prelude.find('}') != std::string::npos || prelude.find(';') != std::string::npos) {
      sheet.error = "stray text before " + prelude;
      return;
    }
    if (base::starts_with(prelude, "@keyframes ")) {
      // 11 is the length of "@keyframes " with its space, leaving just the name; the steps inside
      // are read as rules whose at is the @keyframes prelude.
      sheet.keyframes.push_back(prelude.substr(11));
      read_rules(body, prelude, sheet);
    } else if (base::starts_with(prelude, "@")) {
      // Other @-blocks such as @supports are read the same way, their rules tagged with the
      // prelude.
      read_rules(body, prelude, sheet);
    } else {
      // Selectors split at top-level commas, so a comma inside :not(...) stays in one selector.
      Rule rule{at, split_top(prelude, ','), {}};
      for (const auto& d : split_top(body, ';')) {
        // Only the first colon separates, so colons later in the value stay in it.
        size_t colon = d.find(':');
        if (colon == std::string::npos) {
          sheet.error = "declaration without a colon in " + prelude + ": " + d;
          return;
        }
        rule.decls.push_back({collapse(d.substr(0, colon)), collapse(d.substr(colon + 1))});
      }
      sheet.rules.push_back(std::move(rule));
    }
    i = close + 1;
  }
}

// Comments go first, so a brace inside one does not count; rules are read only if no unterminated
// comment was found.
Sheet read_sheet(std::string_view css) {
  Sheet sheet;
  std::string text = without_comments(css, sheet.error);
  if (sheet.error.empty()) read_rules(text, "", sheet);
  return sheet;
}

// Parsed once on first use; every test reads the same result.
const Sheet& sheet() {
  static const Sheet s = read_sheet(stylesheet());
  return s;
}

bool is_ident_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
}

// Every class name a selector mentions.
std::set<std::string> classes_in(std::string_view selector) {
  std::set<std::string> out;
  for (size_t i = 0; i < selector.size(); ++i) {
    if (selector[i] != '.') continue;
    size_t j = i + 1;
    while (j < selector.size() && is_ident_char(selector[j])) ++j;
    // "0.5" inside :nth-child() or similar would not start with a letter.
    if (j > i + 1 && std::isalpha(static_cast<unsigned char>(selector[i + 1])))
      out.insert(std::string(selector.substr(i + 1, j - i - 1)));
    // i moves to the last character read so the loop's ++i resumes after the name: "body.light"
    // yields {light} and ".btn-primary:hover:not(:disabled)" yields {btn-primary}.
    i = j - 1;
  }
  return out;
}

// The value a selector ends up with for a property, from the top-level rules
// that name exactly that selector in their list (the last one wins, as in the
// cascade for equal specificity); empty when none sets it.
std::string value_of(std::string_view selector, std::string_view property) {
  std::string found;
  for (const auto& rule : sheet().rules) {
    // Rules inside @-blocks are ignored, so @supports fallbacks never change what this reports.
    if (!rule.at.empty()) continue;
    // The match is on collapsed selector text, so ".col-head > .btn" must be written with single
    // spaces and differs from ".col-head>.btn"; within a matching rule a later declaration also
    // wins.
    if (std::find(rule.selectors.begin(), rule.selectors.end(), selector) == rule.selectors.end())
      continue;
    for (const auto& d : rule.decls)
      if (d.property == property) found = d.value;
  }
  return found;
}

// Returns the single top-level rule whose whole selector list is just selector; with none, or two
// such rules, nullptr, so a split theme block reads as no variables at all.
const Rule* only_rule(std::string_view selector) {
  const Rule* found = nullptr;
  int count = 0;
  for (const auto& rule : sheet().rules)
    if (rule.at.empty() && rule.selectors == std::vector<std::string>{std::string(selector)}) {
      found = &rule;
      ++count;
    }
  return count == 1 ? found : nullptr;
}

// ---- The contract ---------------------------------------------------------------

// Every class that components put on elements, family by family.
const std::vector<std::string> kContractClasses = {
    // buttons
    "btn", "btn-primary", "btn-danger", "btn-ghost",
    // welcome screen
    "welcome", "welcome-card", "subtitle", "welcome-box", "welcome-empty", "repo-hint", "repo-list",
    "repo-row", "repo-main", "repo-label", "repo-path", "repo-open", "repo-remove",
    "commit-notices", "commit-notice", "commit-notice-text", "commit-notice-forget",
    "recovery-wait", "recovery-stop", "run-notice", "run-notice-text", "quit-backdrop", "quit-box",
    "quit-text", "welcome-actions", "welcome-error", "welcome-pick", "welcome-pick-note",
    // workspace frame
    "screen", "topbar", "topbar-brand", "topbar-title", "topbar-repo", "topbar-path",
    "topbar-right", "body",
    // repository sidebar and forge marks
    "sidebar", "sidebar-head", "sidebar-title", "sidebar-actions", "sidebar-switch", "sidebar-path",
    "sidebar-list", "sidebar-empty", "sidebar-block", "sidebar-row", "sidebar-row-on", "forge-wrap",
    "forge-icon", "forge-icon-gap", "forge-github", "forge-azure", "forge-plain", "sidebar-main",
    "sidebar-branch", "sync-badge", "sync-ahead", "sync-behind", "sidebar-label-row",
    "sidebar-label", "pr-count-badge", "pr-count-error", "sidebar-note", "sidebar-detail",
    "spinning", "sidebar-changes", "sidebar-clean",
    // graph column
    "graph-col", "col-head", "col-head-main", "col-title", "col-branch", "col-release", "col-sub",
    "flow-tabs", "flow-tab", "flow-tab-on", "flow-tab-main", "flow-tab-dot", "flow-tab-hide",
    "flow-tab-hidden-count", "hidden-flows", "hidden-flow", "hidden-flow-label", "col-scroll",
    "detail-col", "placeholder", "placeholder-title", "placeholder-sub",
    // node cards
    "node-card", "node-selected", "node-awaiting", "node-head", "node-title", "node-sub",
    "node-deps", "node-status", "node-summary",
    // status dots and words
    "dot", "dot-pending", "dot-running", "dot-awaiting", "dot-done", "dot-skipped", "dot-failed",
    "dot-rejected", "dot-blocked", "status-pending", "status-running", "status-awaiting",
    "status-done", "status-skipped", "status-failed", "status-rejected", "status-blocked",
    // tags
    "tag", "tag-model", "tag-det", "tag-gate", "tag-gate-live",
    // detail pane
    "detail", "detail-empty", "detail-head", "detail-title", "detail-status", "contract",
    "contract-col", "contract-label", "contract-none", "chip", "chip-out", "approval",
    "approval-head", "approval-body", "approval-actions", "items-head", "items-count",
    "items-head-right", "items-toggle", "items", "item", "item-off", "item-label", "item-note",
    "item-size", "item-unseen", "note-new", "note-modified", "note-deleted", "note-renamed",
    "note-added", "remedies", "remedies-head", "remedies-none", "remedy", "remedy-main",
    "remedy-label", "remedy-cmd", "remedy-out", "remedy-actions", "log-head", "log", "log-error",
    // diff view
    "diff-view", "diff-file", "diff-file-head", "diff-binary", "diff-note", "diff-hunk",
    "diff-hunk-head", "diff-line", "diff-marker", "diff-code", "diff-add", "diff-remove",
    "diff-context", "diff-file-check", "diff-file-off", "diff-file-path", "diff-cut",
    "diff-cut-head", "diff-cut-line", "diff-cut-files", "diff-cut-more",
    // footer
    "footer", "footer-ok", "footer-link",
    // modals
    "modal-backdrop", "modal", "modal-head", "modal-close", "modal-body", "modal-wide",
    // branches panel
    "branches-loading", "branches-cleanup", "branches-list", "branch-row", "branch-name",
    "branch-name-current", "branch-protected", "branch-pr", "branch-pr-open", "branch-pr-merged",
    "branch-pr-closed", "branch-pr-none", "branch-pr-unchecked", "branch-delete",
    "branch-create-pr", "branches-worth-pr", "btn-spinner",
    // form fields and the settings panel
    "field", "field-row", "field-grow", "field-note", "identity-picks", "identity-pick", "seg",
    "seg-on", "key-state", "key-ok", "key-missing", "probe", "probe-ok", "probe-bad",
    // setup screen and the step graph
    "sidebar-foot", "dag-col", "flow-name", "dag-scroll", "dag-empty", "dag-edge", "dag-node",
    "dag-node-on", "dag-node-broken", "dag-title", "dag-meta", "dag-gate", "problems",
    "problems-head", "problem", "editor-col", "editor", "editor-head", "catalogue", "cat-item",
    "cat-head", "cat-title", "cat-about",
    // pane dividers
    "divider", "body-dragging",
    // pull-request list
    "pr-list-error", "pr-list-head", "pr-list", "pr-list-item", "pr-list-item-on",
    "pr-list-item-locked",
    // pull-request card
    "pr-card", "pr-card-head", "pr-number", "pr-title", "pr-card-meta", "pr-size", "pr-dot",
    "pr-card-foot", "pr-link"};

// One theme variable with its expected value under :root and under body.light.
struct ThemeValue {
  const char* name;
  const char* dark;
  const char* light;
};

// Both the theme test and the tint test read these expected values; the tint test also derives
// each -NN variable from them.
const ThemeValue kColours[] = {
    {"--bg0", "#0a1410", "#f5faf7"},      {"--bg1", "#12211b", "#e9f2ec"},
    {"--bg2", "#1b3128", "#dae8e0"},      {"--bg3", "#172a22", "#cfe0d6"},
    {"--border", "#2a4a3c", "#bcd4c6"},   {"--border2", "#1b3128", "#dae8e0"},
    {"--text1", "#d6f0e2", "#1d3a2c"},    {"--text2", "#8fb8a4", "#40614f"},
    {"--text3", "#5f8a74", "#5f8070"},    {"--green", "#4ac98a", "#1a7f4b"},
    {"--green-bg", "#1f9d61", "#177243"}, {"--red", "#ff6b6b", "#c93a3a"},
    {"--red-bg", "#c93a3a", "#b23131"},   {"--blue", "#4fa3ff", "#1e5fb8"},
    {"--yellow", "#e0b342", "#a37514"},   {"--orange", "#e08a4a", "#b5602a"},
    {"--purple", "#a78bfa", "#6d4fc4"},
};

// Custom properties declared in the one rule for selector; a later declaration of the same name in
// that rule overwrites an earlier one, and the map is empty when only_rule finds no single rule.
std::map<std::string, std::string> custom_properties(std::string_view selector) {
  std::map<std::string, std::string> out;
  const Rule* rule = only_rule(selector);
  if (!rule) return out;
  for (const auto& d : rule->decls)
    if (base::starts_with(d.property, "--")) out[d.property] = d.value;
  return out;
}

// "#rrggbb" at `percent` % as rgba().
std::string rgba_at(std::string_view hex, int percent) {
  // Reads two hex digits at an offset; 1, 3 and 5 skip the leading '#', so "#ff0000" gives 255, 0
  // and 0.
  const auto byte = [&](int at) { return std::stoi(std::string(hex.substr(at, 2)), nullptr, 16); };
  // The share is a decimal with trailing zeros dropped: 12 gives 0.12, 10 gives 0.1 and 5 gives
  // 0.05, so "#ff0000" at 12 becomes rgba(255, 0, 0, 0.12).
  std::string share = std::string(percent < 10 ? "0.0" : "0.") + std::to_string(percent);
  while (share.back() == '0') share.pop_back();
  return base::format("rgba({}, {}, {}, {})", byte(1), byte(3), byte(5), share);
}

// ---- Tests ------------------------------------------------------------------------

TEST(Stylesheet, IsStyleCssByteForByte) {
  // Compares stylesheet() with style.css on disk under the source directory, so the string the app
  // uses cannot drift from the file.
  const auto source = std::filesystem::path(QN_SOURCE_DIR) / "src" / "ui" / "style.css";
  EXPECT_EQ(stylesheet(), testing::read_file(source));
}

TEST(Stylesheet, CanSitInsideATemplateLiteral) {
  // Checks the text can go between backticks unchanged: no backslash, no ${, and valid UTF-8.
  const std::string_view css = stylesheet();
  EXPECT_EQ(css.find('\\'), std::string_view::npos) << "a backslash would survive escaping";
  EXPECT_EQ(css.find("${"), std::string_view::npos) << "would start a substitution";
  EXPECT_TRUE(base::is_valid_utf8(css));
}

TEST(Stylesheet, ReadsAsWellFormedRules) {
  // An empty error means the reader got through the whole text: comments closed, braces balanced,
  // every declaration with a colon, nothing after the last rule.
  EXPECT_EQ(sheet().error, "");
  EXPECT_FALSE(sheet().rules.empty());
}

TEST(Stylesheet, ThemesHaveTheirColourValues) {
  ASSERT_EQ(sheet().error, "");
  // Each lookup needs exactly one rule with that selector alone; otherwise the map is empty and
  // the comparison below fails.
  const auto dark = custom_properties(":root");
  const auto light = custom_properties("body.light");
  std::map<std::string, std::string> want_dark, want_light;
  for (const auto& c : kColours) {
    want_dark[c.name] = c.dark;
    want_light[c.name] = c.light;
  }
  // --mono is expected only in the dark map; the light rule must not repeat it.
  want_dark["--mono"] =
      "'SF Mono', 'Menlo', 'Monaco', 'Cascadia Code', 'Fira Code', 'Consolas', monospace";
  // The tints written out for a web view that cannot mix colours.
  for (const char* tinted : {"--green", "--red"}) {
    // Each tint's expected text is rgba_at on the same theme's base colour at 12 percent, so a
    // changed colour must be matched in its -12 variable.
    want_dark[std::string(tinted) + "-12"] = rgba_at(want_dark[tinted], 12);
    want_light[std::string(tinted) + "-12"] = rgba_at(want_light[tinted], 12);
  }
  // The light theme overrides every colour and nothing else (the font stays).
  EXPECT_EQ(dark, want_dark);
  EXPECT_EQ(light, want_light);
  // --border2 and --bg2 must stay equal in both themes.
  EXPECT_EQ(dark.at("--border2"), dark.at("--bg2"));
  EXPECT_EQ(light.at("--border2"), light.at("--bg2"));
}

// Switching the body class must change colours only: any other declaration
// under `light` would make the two themes lay out differently.
TEST(Stylesheet, LightThemeOnlyOverridesVariables) {
  ASSERT_EQ(sheet().error, "");
  // Counts each selector, in any rule or @-block, that names the light class; exactly one,
  // body.light, may do so.
  int light_rules = 0;
  for (const auto& rule : sheet().rules)
    for (const auto& sel : rule.selectors) {
      if (!classes_in(sel).count("light")) continue;
      ++light_rules;
      EXPECT_EQ(sel, "body.light");
      for (const auto& d : rule.decls)
        EXPECT_TRUE(base::starts_with(d.property, "--")) << sel << " sets " << d.property;
    }
  EXPECT_EQ(light_rules, 1);
}

TEST(Stylesheet, StylesEveryContractClassAndNoOther) {
  ASSERT_EQ(sheet().error, "");
  std::set<std::string> styled;
  // Classes are gathered from every rule, @-blocks included, so a class styled only inside
  // @supports still counts.
  for (const auto& rule : sheet().rules)
    for (const auto& sel : rule.selectors) styled.merge(classes_in(sel));

  // The check runs both ways: each contract class needs a rule, and each styled class other than
  // light must be in the contract.
  const std::set<std::string> contract(kContractClasses.begin(), kContractClasses.end());
  for (const auto& cls : contract) EXPECT_TRUE(styled.count(cls)) << "no rule for ." << cls;
  // A class no component emits is a typo or a leftover.
  for (const auto& cls : styled)
    EXPECT_TRUE(contract.count(cls) || cls == "light") << "unknown class ." << cls;
}

TEST(Stylesheet, AnimationsUseTheThreeKeyframeSets) {
  ASSERT_EQ(sheet().error, "");
  // The names must appear in this order, the order of the @keyframes blocks in the sheet.
  EXPECT_EQ(sheet().keyframes, (std::vector<std::string>{"spin", "pulse", "awaiting-glow"}));

  const std::pair<const char*, const char*> uses[] = {
      {".spinning", "spin 0.9s linear infinite"},
      {".btn-spinner", "spin 0.7s linear infinite"},
      {".dot-running", "pulse 1s ease-in-out infinite"},
      {".flow-tab-dot", "pulse 1s ease-in-out infinite"},
      {".dot-awaiting", "pulse 1.4s ease-in-out infinite"},
      {".tag-gate-live", "pulse 1.4s ease-in-out infinite"},
      {".node-awaiting", "awaiting-glow 1.4s ease-in-out infinite"},
  };
  // Each animation is read from the top-level rules naming that selector exactly, the last
  // declaration winning.
  for (const auto& [selector, animation] : uses)
    EXPECT_EQ(value_of(selector, "animation"), animation) << selector;
}

TEST(Stylesheet, StatusWordsColourDotsAndText) {
  ASSERT_EQ(sheet().error, "");
  struct Row {
    const char* word;
    const char* dot;
    const char* text;
  };
  const Row rows[] = {
      {"pending", "var(--text3)", "var(--text3)"},    {"running", "var(--blue)", "var(--blue)"},
      {"awaiting", "var(--yellow)", "var(--yellow)"}, {"done", "var(--green)", "var(--green)"},
      {"skipped", "var(--text3)", "var(--text3)"},    {"failed", "var(--red)", "var(--red)"},
      {"rejected", "var(--orange)", "var(--orange)"}, {"blocked", "var(--border)", "var(--text3)"},
  };
  // Every status colours its dot and its word alike except blocked, whose dot takes the border
  // colour while its word uses --text3.
  for (const auto& r : rows) {
    EXPECT_EQ(value_of(std::string(".dot-") + r.word, "background"), r.dot) << r.word;
    EXPECT_EQ(value_of(std::string(".status-") + r.word, "color"), r.text) << r.word;
  }
}

// The decisions components and reviewers rely on, as (selector, property,
// value). Each row names exactly one selector of a rule's selector list.
TEST(Stylesheet, KeepsTheLayoutDecisions) {
  ASSERT_EQ(sheet().error, "");
  struct Row {
    const char* selector;
    const char* property;
    const char* value;
  };
  const Row rows[] = {
      // base
      {"*", "box-sizing", "border-box"},
      {"*", "margin", "0"},
      {"*", "padding", "0"},
      {"body", "font-family", "var(--mono)"},
      {"body", "font-size", "13px"},
      {"body", "height", "100vh"},
      {"body", "overflow", "hidden"},
      // fixed colours
      {".btn-primary", "color", "#fff"},
      {".btn-danger:hover:not(:disabled)", "color", "#fff"},
      {".seg-on", "color", "#fff"},
      {".tag-model", "color", "#fff"},
      {".tag-gate", "color", "#241c00"},
      {".modal-backdrop", "background", "rgba(0, 0, 0, 0.55)"},
      // tints
      {".node-awaiting", "background", "color-mix(in srgb, var(--yellow) 10%, var(--bg1))"},
      {".diff-add", "background", "color-mix(in srgb, var(--green) 12%, transparent)"},
      {".diff-remove", "background", "color-mix(in srgb, var(--red) 12%, transparent)"},
      {".sync-ahead", "background", "color-mix(in srgb, var(--orange) 16%, transparent)"},
      {".sync-behind", "background", "color-mix(in srgb, var(--blue) 16%, transparent)"},
      {".pr-count-badge", "background", "color-mix(in srgb, var(--yellow) 22%, transparent)"},
      {".pr-count-badge.pr-count-error", "background",
       "color-mix(in srgb, var(--red) 22%, transparent)"},
      {".branch-pr-open", "background", "color-mix(in srgb, var(--blue) 22%, transparent)"},
      {".branch-pr-closed", "background", "color-mix(in srgb, var(--red) 22%, transparent)"},
      // a card both selected and awaiting has yellow borders, not green
      {".node-selected", "border-color", "var(--green)"},
      {".node-selected.node-awaiting", "border-color", "var(--yellow)"},
      // many long diff files scroll inside the view; none is squashed
      {".diff-view", "max-height", "70vh"},
      {".diff-view", "overflow-y", "auto"},
      {".diff-file", "flex-shrink", "0"},
      {".diff-file", "overflow-x", "auto"},
      {".diff-file", "overflow-y", "hidden"},
      {".diff-line", "white-space", "pre"},
      {".diff-line", "width", "max-content"},
      {".diff-line", "min-width", "100%"},
      // a long folder name gives way to the head's buttons
      {".col-head > .btn", "flex-shrink", "0"},
      {".col-head > button", "flex-shrink", "0"},
      {".col-head-main", "min-width", "0"},
      {".col-title", "text-overflow", "ellipsis"},
      {".col-title", "white-space", "nowrap"},
      // text that does not fit ends in an ellipsis, not mid-word
      {".flow-tab-main", "overflow", "hidden"},
      {".flow-tab-main", "white-space", "nowrap"},
      {".flow-tab-main", "text-overflow", "ellipsis"},
      // the tab's × keeps a place of its own: laid over the label, it took its clicks
      {".flow-tab-hide", "flex-shrink", "0"},
      {".flow-tab-hide", "position", ""},
      {".flow-tabs", "flex-wrap", "wrap"},
      {".flow-tab", "min-width", "96px"},
      {".diff-file-path", "text-overflow", "ellipsis"},
      {".branch-name", "text-overflow", "ellipsis"},
      {".sidebar-label", "text-overflow", "ellipsis"},
      // a narrow window: the two sized columns give way, the detail pane keeps room
      {".sidebar", "flex-shrink", "0.01"},
      {".sidebar", "min-width", "150px"},
      {".graph-col", "flex-shrink", "1"},
      {".graph-col", "min-width", "220px"},
      {".detail-col", "min-width", "min(400px, 45%)"},
      {".editor-col", "flex-shrink", "1"},
      {".editor-col", "min-width", "220px"},
      // dividers and dragging
      {".divider", "width", "4px"},
      {".divider", "cursor", "col-resize"},
      {".divider:hover", "background", "var(--green)"},
      {".body-dragging .divider:active", "background", "var(--green)"},
      {".body-dragging", "user-select", "none"},
      {".body-dragging", "cursor", "col-resize"},
      // dialogs sit above everything
      {".modal-backdrop", "position", "fixed"},
      {".modal-backdrop", "z-index", "100"},
      {".modal", "width", "460px"},
      {".modal", "max-height", "84vh"},
      {".modal-wide", "width", "620px"},
      {".welcome", "position", "fixed"},
      // lists that must show more than a sliver
      {".pr-list", "max-height", "45vh"},
      {".pr-list", "flex-shrink", "0"},
      {".branches-list", "max-height", "55vh"},
  };
  // An empty expected value asserts that no top-level rule sets the property, as for the position
  // of .flow-tab-hide.
  for (const auto& r : rows)
    EXPECT_EQ(value_of(r.selector, r.property), r.value) << r.selector << " { " << r.property;
}

// A mouse click leaves no ring: the engine's own ring is off for focus the
// keyboard did not give, and every ring the sheet draws is a keyboard one.
TEST(Stylesheet, FocusRingsAreForTheKeyboardOnly) {
  ASSERT_EQ(sheet().error, "");
  EXPECT_EQ(value_of(":focus:not(:focus-visible)", "outline"), "none");
  EXPECT_EQ(value_of(":focus-visible", "outline"), "2px solid var(--green)");
  // Counts every outline declaration that draws something: outline-offset and outline none are
  // skipped, and each selector of a counted rule must end in :focus-visible.
  int rings = 0;
  for (const auto& rule : sheet().rules)
    for (const auto& d : rule.decls) {
      if (!base::starts_with(d.property, "outline") || d.property == "outline-offset") continue;
      if (d.value == "none") continue;
      ++rings;
      for (const auto& sel : rule.selectors)
        EXPECT_TRUE(base::ends_with(sel, ":focus-visible")) << sel << " draws " << d.value;
    }
  // At least one ring must exist, so the check cannot pass on a sheet that draws none.
  EXPECT_GT(rings, 0);
}

// A disabled button keeps its resting colours under the pointer.
TEST(Stylesheet, ButtonHoversSkipDisabledButtons) {
  ASSERT_EQ(sheet().error, "");
  int hovers = 0;
  for (const auto& rule : sheet().rules)
    for (const auto& sel : rule.selectors) {
      const auto cls = classes_in(sel);
      // Every selector naming a button class together with :hover must carry
      // :hover:not(:disabled).
      const bool button = cls.count("btn") || cls.count("btn-primary") || cls.count("btn-danger") ||
                          cls.count("btn-ghost");
      if (!button || sel.find(":hover") == std::string::npos) continue;
      ++hovers;
      EXPECT_NE(sel.find(":hover:not(:disabled)"), std::string::npos) << sel;
    }
  // At least one button hover must exist, so the check cannot pass vacuously.
  EXPECT_GT(hovers, 0);
}

// The desktop web view cannot compute color-mix(); each tint needs a layer
// of its own there, or else its colour written out (a theme variable that
// holds the same colour at the same share), or it silently disappears.
TEST(Stylesheet, EveryTintHasALayerOrItsColourWhereColorMixIsMissing) {
  ASSERT_EQ(sheet().error, "");
  std::map<std::string, std::string> mixes;  // selector -> its color-mix()
  std::set<std::string> layered;
  std::map<std::string, std::string> written;  // selector -> the variable it takes
  // Top-level color-mix declarations are collected by selector; inside @supports not blocks, a
  // background on sel::before marks sel as layered, and a background of var(--name) records the
  // variable written for sel.
  for (const auto& rule : sheet().rules) {
    if (rule.at.empty()) {
      for (const auto& d : rule.decls)
        if (d.value.find("color-mix(") != std::string::npos)
          for (const auto& sel : rule.selectors) mixes[sel] = d.value;
    } else if (base::starts_with(rule.at, "@supports not (color: color-mix(")) {
      for (const auto& sel : rule.selectors)
        for (const auto& d : rule.decls) {
          if (d.property != "background") continue;
          // "::before" is 8 characters, so the substr leaves the selector the layer belongs to.
          if (base::ends_with(sel, "::before"))
            layered.insert(sel.substr(0, sel.size() - 8));
          else if (base::starts_with(d.value, "var(--") && base::ends_with(d.value, ")"))
            written[sel] = d.value.substr(4, d.value.size() - 5);
        }
    }
  }
  EXPECT_FALSE(mixes.empty());
  EXPECT_FALSE(written.empty());
  // A mix whose base is not transparent, such as .node-awaiting's mix with var(--bg1), can never
  // equal the formatted text below, so it passes only through a ::before layer.
  for (const auto& [sel, mix] : mixes) {
    SCOPED_TRACE(sel);
    if (layered.count(sel)) continue;
    auto it = written.find(sel);
    ASSERT_NE(it, written.end()) << "no layer and no colour";
    // "--green-12" stands for "color-mix(in srgb, var(--green) 12%, transparent)".
    const std::string& var = it->second;
    // In --green-12 the last dash is at index 7, giving colour --green and percent 12.
    const auto dash = var.rfind('-');
    const std::string colour = var.substr(0, dash);
    const int percent = std::stoi(var.substr(dash + 1));
    EXPECT_EQ(mix, base::format("color-mix(in srgb, var({}) {}%, transparent)", colour, percent));
    const ThemeValue* theme = nullptr;
    for (const auto& c : kColours)
      if (c.name == colour) theme = &c;
    // The colour must be one of the theme colours so its expected values can be derived.
    ASSERT_NE(theme, nullptr) << colour;
    // Both themes must define the variable as that colour at that share, computed as in the theme
    // test.
    EXPECT_EQ(custom_properties(":root")[var], rgba_at(theme->dark, percent));
    EXPECT_EQ(custom_properties("body.light")[var], rgba_at(theme->light, percent));
  }
}

}  // namespace
}  // namespace quenlith::ui
