#include "ui/components/diff_view.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/text.h"
#include "fixtures/fixtures.h"
#include "flow/executor.h"
#include "flow/previews.h"
#include "flow/scan_step.h"
#include "runtime/testing/test_app.h"
#include "ui/components/detail_pane.h"

namespace quenlith::ui {
namespace {

// Knows ".cpp" and a "#!/bin/sh" first line. Its states colour a line grey
// while a "/*" opened on an earlier line of the same state is still open,
// and refuse lines holding "REJECT". Records every call.
struct FakeHighlighter : Highlighter {
  struct Log {
    std::vector<std::string> starts;  // "syntax|theme"
    std::vector<std::string> lines;   // "state#|line"
  };
  std::shared_ptr<Log> log = std::make_shared<Log>();

  struct State : HighlightState {
    std::shared_ptr<Log> log;
    int number = 0;
    bool in_comment = false;
    base::Result<std::vector<StyledRun>> highlight(std::string_view line) override {
      log->lines.push_back(std::to_string(number) + "|" + std::string(line));
      if (base::contains(line, "REJECT")) return base::err("refused");
      StyledRun run{std::string(line), in_comment ? "#999999" : "#111111"};
      if (base::contains(line, "/*")) in_comment = true;
      if (base::contains(line, "*/")) in_comment = false;
      return std::vector<StyledRun>{run};
    }
  };

  std::optional<std::string> syntax_by_extension(std::string_view ext) override {
    if (ext == "cpp") return "C++";
    return std::nullopt;
  }
  std::optional<std::string> syntax_by_first_line(std::string_view line) override {
    if (line == "#!/bin/sh") return "Bash";
    return std::nullopt;
  }
  std::string plain_text_syntax() override { return "Plain"; }
  std::unique_ptr<HighlightState> start(const std::string& syntax,
                                        std::string_view theme) override {
    log->starts.push_back(syntax + "|" + std::string(theme));
    auto s = std::make_unique<State>();
    s->log = log;
    s->number = static_cast<int>(log->starts.size());
    return s;
  }
};

class DiffViewTest : public ::testing::Test {
 protected:
  void SetUp() override { install_highlighter(fake); }
  void TearDown() override { install_highlighter(nullptr); }

  runtime::Element view(std::string diff, std::vector<std::string> excluded = {},
                        runtime::Callback<std::string> on_toggle = {}, bool light = false) {
    return runtime::component(
        DiffView, DiffViewProps{std::move(diff), std::move(excluded), std::move(on_toggle), light});
  }
  std::vector<std::string> file_heads(testing::TestApp& app) {
    std::vector<std::string> out;
    for (auto* f : app.dom().query_all(".diff-view > .diff-file")) {
      testing::DomNode* check = nullptr;
      for (auto* c : f->children.front()->children)
        if (c->tag == "input") check = c;
      out.push_back(f->class_name() + "|" + f->children.front()->children.back()->text() + "|" +
                    (check ? (check->checked ? "on" : "off") : "-"));
    }
    return out;
  }

  // The markup of every line's code, in order: the hunks carry their lines
  // as markup, each line's code in a "diff-code" span.
  static std::vector<std::string> codes(testing::TestApp& app) {
    static constexpr std::string_view kOpen = "<span class='diff-code'>";
    std::vector<std::string> out;
    for (auto* hunk : app.dom().query_all(".diff-hunk")) {
      const std::string& html = *hunk->inner_html;
      for (auto at = html.find(kOpen); at != std::string::npos; at = html.find(kOpen, at)) {
        at += kOpen.size();
        out.push_back(html.substr(at, html.find("</span></div>", at) - at));
      }
    }
    return out;
  }

  std::shared_ptr<FakeHighlighter> fake = std::make_shared<FakeHighlighter>();
};

const std::string kModified =
    "diff --git a/src/x.cpp b/src/x.cpp\n"
    "index 1..2 100644\n"
    "--- a/src/x.cpp\n"
    "+++ b/src/x.cpp\n"
    "@@ -1,3 +1,3 @@ int main()\n"
    " int a; /* opens\n"
    "-old line\n"
    "+new line */\n"
    " after\n";

TEST_F(DiffViewTest, TextWithoutFilesIsShownRawInALogBlock) {
  for (const char* text : {"", "--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b\n", "<b>not html</b>"}) {
    testing::TestApp app(view(text));
    EXPECT_EQ(app.dom().mount().children.size(), 1u);
    auto& pre = app.get("pre");
    EXPECT_EQ(pre.class_name(), "log");
    EXPECT_EQ(pre.text(), text);
    EXPECT_FALSE(pre.inner_html.has_value());
  }
  EXPECT_TRUE(fake->log->starts.empty());
}

TEST_F(DiffViewTest, DrawsFileHunkAndLinesWithBothSidesHighlighted) {
  testing::TestApp app(view(kModified));
  EXPECT_EQ(app.get(".diff-view").html(),
            "<div class=\"diff-view\"><div class=\"diff-file\" style=\"--diff-hunks: 1; "
            "--diff-lines: 4\"><div class=\"diff-file-head\">"
            "<span class=\"diff-file-path\" title=\"src/x.cpp\">src/x.cpp</span></div><div "
            "class=\"diff-hunk\"><div "
            "class='diff-hunk-head'>@@ -1,3 +1,3 @@ int main()</div>"
            "<div class='diff-line diff-context'><span class='diff-marker'> </span><span "
            "class='diff-code'><span style='color:#111111;'>int a; /* opens</span></span></div>"
            "<div class='diff-line diff-remove'><span class='diff-marker'>-</span><span "
            "class='diff-code'><span style='color:#999999;'>old line</span></span></div>"
            "<div class='diff-line diff-add'><span class='diff-marker'>+</span><span "
            "class='diff-code'><span style='color:#999999;'>new line */</span></span></div>"
            "<div class='diff-line diff-context'><span class='diff-marker'> </span><span "
            "class='diff-code'><span style='color:#999999;'>after</span></span></div>"
            "</div></div></div>");
  // Old side first, then new; a context line goes through both, a removed
  // line only the old side and an added line only the new side. The old side
  // never saw the "*/", so its "after" stays grey.
  EXPECT_EQ(fake->log->starts,
            (std::vector<std::string>{"C++|base16-ocean.dark", "C++|base16-ocean.dark"}));
  EXPECT_EQ(fake->log->lines,
            (std::vector<std::string>{"1|int a; /* opens", "2|int a; /* opens", "1|old line",
                                      "2|new line */", "1|after", "2|after"}));
}

TEST_F(DiffViewTest, StatesCarryAcrossHunksButNotAcrossFiles) {
  const std::string diff =
      "diff --git a/a.cpp b/a.cpp\n@@ -1 +1 @@\n /* open\n@@ -9 +9 @@\n inside\n"
      "diff --git a/b.cpp b/b.cpp\n@@ -1 +1 @@\n fresh\n";
  testing::TestApp app(view(diff));
  EXPECT_EQ(codes(app), (std::vector<std::string>{"<span style='color:#111111;'>/* open</span>",
                                                  "<span style='color:#999999;'>inside</span>",
                                                  "<span style='color:#111111;'>fresh</span>"}));
  EXPECT_EQ(fake->log->starts.size(), 4u);
}

TEST_F(DiffViewTest, PathsRenamesExclusionAndCheckboxes) {
  const std::string diff =
      "diff --git a/new.txt b/new.txt\nnew file mode 100644\n--- /dev/null\n+++ b/new.txt\n"
      "@@ -0,0 +1 @@\n+hello\n"
      "diff --git a/gone.txt b/gone.txt\ndeleted file mode 100644\n--- a/gone.txt\n+++ /dev/null\n"
      "@@ -1 +0,0 @@\n-bye\n"
      "diff --git a/a.txt b/b.txt\nsimilarity index 90%\nrename from a.txt\nrename to b.txt\n"
      "diff --git a/img.png b/img.png\nBinary files a/img.png and b/img.png differ\n";
  std::vector<std::string> toggled;
  runtime::Callback<std::string> on_toggle([&](const std::string& p) { toggled.push_back(p); });

  testing::TestApp app(view(diff, {"b.txt", "img.png", "a.txt"}, on_toggle));
  EXPECT_EQ(file_heads(app), (std::vector<std::string>{
                                 "diff-file|new.txt|on",
                                 "diff-file|gone.txt|on",
                                 "diff-file diff-file-off|a.txt → b.txt|off",
                                 "diff-file diff-file-off|img.png|off",
                             }));
  auto checks = app.dom().query_all(".diff-file-head > input.diff-file-check[type=checkbox]");
  ASSERT_EQ(checks.size(), 4u);
  for (auto* c : checks) app.toggle(*c);
  // A block that creates or deletes its file says so: the two rows of one
  // path are told apart by it.
  EXPECT_EQ(toggled,
            (std::vector<std::string>{std::string("new.txt\0new", 11),
                                      std::string("gone.txt\0deleted", 16), "b.txt", "img.png"}));

  // A renamed file without hunks shows its head alone; a binary one says so.
  auto files = app.dom().query_all(".diff-file");
  EXPECT_EQ(files[2]->children.size(), 1u);
  EXPECT_EQ(files[3]->children.size(), 2u);
  EXPECT_EQ(files[3]->children[1]->html(),
            "<div class=\"diff-binary\">Binary file — nothing to show</div>");
  // Only the two files with hunks made highlighting states.
  EXPECT_EQ(fake->log->starts.size(), 4u);

  testing::TestApp no_toggle(view(diff, {"b.txt"}));
  EXPECT_FALSE(no_toggle.has("input"));
  EXPECT_EQ(file_heads(no_toggle), (std::vector<std::string>{
                                       "diff-file|new.txt|-",
                                       "diff-file|gone.txt|-",
                                       "diff-file diff-file-off|a.txt → b.txt|-",
                                       "diff-file|img.png|-",
                                   }));
}

// git quotes a name with a line break or a byte that is not UTF-8 in the
// diff: the head shows it that way, on one line, while the checkbox and the
// left-out list work with the name's own bytes.
TEST_F(DiffViewTest, UnusualNamesReadableInTheHeadAndExactInTheChoice) {
  const std::string diff =
      "diff --git \"a/new\\nline\" \"b/new\\nline\"\nnew file mode 100644\n--- /dev/null\n"
      "+++ \"b/new\\nline\"\n@@ -0,0 +1 @@\n+x\n"
      "diff --git \"a/caf\\351\" \"b/caf\\351\"\nnew file mode 100644\n--- /dev/null\n"
      "+++ \"b/caf\\351\"\n@@ -0,0 +1 @@\n+y\n";
  std::vector<std::string> toggled;
  runtime::Callback<std::string> on_toggle([&](const std::string& p) { toggled.push_back(p); });
  testing::TestApp app(view(diff, {"new\nline"}, on_toggle));
  EXPECT_EQ(file_heads(app), (std::vector<std::string>{
                                 "diff-file diff-file-off|\"new\\nline\"|off",
                                 "diff-file|\"caf\\351\"|on",
                             }));
  for (auto* c : app.dom().query_all("input.diff-file-check")) app.toggle(*c);
  EXPECT_EQ(toggled, (std::vector<std::string>{std::string("new\nline\0new", 12),
                                               std::string("caf\xE9\0new", 8)}));
}

// After `git rm --cached secret.env` the path has two rows, its deletion and
// the file back on disk, and a block each: leaving out one leaves out its
// own block only.
TEST_F(DiffViewTest, TwoRowsOfOnePathAreDrawnApart) {
  const std::string diff =
      "diff --git a/secret.env b/secret.env\ndeleted file mode 100644\n--- a/secret.env\n"
      "+++ /dev/null\n@@ -1 +0,0 @@\n-old\n"
      "diff --git a/secret.env b/secret.env\nnew file mode 100644\n--- /dev/null\n"
      "+++ b/secret.env\n@@ -0,0 +1 @@\n+new\n";
  runtime::Callback<std::string> on_toggle([](const std::string&) {});
  struct Case {
    std::string left_out;
    std::vector<std::string> heads;
  } cases[] = {
      {std::string("secret.env\0deleted", 18),
       {"diff-file diff-file-off|secret.env|off", "diff-file|secret.env|on"}},
      {std::string("secret.env\0new", 14),
       {"diff-file|secret.env|on", "diff-file diff-file-off|secret.env|off"}},
  };
  for (const auto& c : cases) {
    testing::TestApp app(view(diff, {c.left_out}, on_toggle));
    EXPECT_EQ(file_heads(app), c.heads);
  }
}

// Whatever rename detection the user's status and diff settings choose, each
// block of the scan's diff toggles one row of its file list, every row has a
// block, and leaving a row out switches off exactly the blocks that toggle it.
TEST_F(DiffViewTest, EachBlockOfTheScanBelongsToOneRowWhateverTheRenameSettings) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> config;
  };
  const Case cases[] = {
      {"defaults", {}},
      {"status without renames", {{"status.renames", "false"}}},
      {"diff without renames", {{"diff.renames", "false"}}},
      {"status renames, diff copies", {{"status.renames", "true"}, {"diff.renames", "copies"}}},
  };
  const std::string body = "one\ntwo\nthree\nfour\nfive\nsix\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quenlith::testing::TestRepo repo({.with_origin = false});
    repo.write("a.txt", "a\n" + body);
    repo.write("c.txt", "c\n" + body);
    repo.commit_all("base");
    repo.git({"mv", "a.txt", "b.txt"});
    // A copy staged by hand while the original is gone from disk only: the
    // index holds both, the working tree only the copy.
    repo.write("d.txt", "c\n" + body);
    repo.git({"add", "d.txt"});
    repo.remove("c.txt");
    for (const auto& [key, value] : c.config) repo.git({"config", key, value});

    const auto outcome = flow::run_scan_changes(repo.path_text(), {});
    ASSERT_TRUE(std::holds_alternative<flow::StepDone>(outcome));
    const auto& done = std::get<flow::StepDone>(outcome);
    std::string diff;
    for (const auto& [name, value] : done.artifacts) {
      if (name == "diff") diff = value;
    }
    const auto& files = done.files;
    ASSERT_GE(files.size(), 3u);

    const auto draw = [&](std::vector<std::string> excluded,
                          runtime::Callback<std::string> on_toggle) {
      return runtime::component(DiffView, DiffViewProps{diff, std::move(excluded), on_toggle, false,
                                                        renamed_from(files)});
    };
    std::vector<std::string> toggled;
    runtime::Callback<std::string> on_toggle([&](const std::string& k) { toggled.push_back(k); });
    testing::TestApp app(draw({}, on_toggle));
    for (auto* check : app.dom().query_all("input.diff-file-check")) app.toggle(*check);
    std::vector<std::size_t> row_of_block;
    std::set<std::size_t> rows_with_a_block;
    for (const auto& key : toggled) {
      const std::size_t row = flow::find_file_row(files, key);
      ASSERT_LT(row, files.size()) << key;
      row_of_block.push_back(row);
      rows_with_a_block.insert(row);
    }
    EXPECT_EQ(rows_with_a_block.size(), files.size()) << diff;

    for (std::size_t row = 0; row < files.size(); ++row) {
      testing::TestApp left_out(
          draw({flow::file_row_key(files[row].path, files[row].kind)}, on_toggle));
      const auto blocks = left_out.dom().query_all(".diff-view > .diff-file");
      ASSERT_EQ(blocks.size(), row_of_block.size());
      for (std::size_t b = 0; b < blocks.size(); ++b) {
        EXPECT_EQ(base::contains(blocks[b]->class_name(), "diff-file-off"), row_of_block[b] == row)
            << files[row].path << " block " << b;
      }
    }
  }
}

// A new file too big to read shows the scan's note in place of its content.
TEST_F(DiffViewTest, ANoteStandsForContentNotRead) {
  const std::string note = "Not shown: a new file of 2.0 GB, too big to show (not read).";
  const std::string diff =
      "diff --git a/disk.img b/disk.img\n--- /dev/null\n+++ b/disk.img\n" + note + "\n";
  std::vector<std::string> toggled;
  runtime::Callback<std::string> on_toggle([&](const std::string& p) { toggled.push_back(p); });
  testing::TestApp app(view(diff, {}, on_toggle));
  EXPECT_EQ(file_heads(app), (std::vector<std::string>{"diff-file|disk.img|on"}));
  auto files = app.dom().query_all(".diff-file");
  ASSERT_EQ(files[0]->children.size(), 2u);
  EXPECT_EQ(files[0]->children[1]->html(), "<div class=\"diff-note\">" + note + "</div>");
  for (auto* c : app.dom().query_all("input.diff-file-check")) app.toggle(*c);
  EXPECT_EQ(toggled, (std::vector<std::string>{std::string("disk.img\0new", 12)}));
}

// Out of view a block is not laid out: the stylesheet gives it the height it
// has in view from what it holds, which its element carries.
TEST_F(DiffViewTest, EachBlockCarriesWhatItsHeightOutOfViewIsWorkedOutFrom) {
  const std::string diff =
      "diff --git a/two.cpp b/two.cpp\n--- a/two.cpp\n+++ b/two.cpp\n"
      "@@ -1,2 +1,2 @@\n-a\n+b\n c\n@@ -9 +9 @@\n-x\n+y\n"
      "diff --git a/disk.img b/disk.img\n--- /dev/null\n+++ b/disk.img\n"
      "Not shown: a new file of 2.0 GB, too big to show (not read).\n"
      "diff --git a/logo.png b/logo.png\nBinary files a/logo.png and b/logo.png differ\n"
      "diff --git a/old.txt b/new.txt\nsimilarity index 100%\nrename from old.txt\n"
      "rename to new.txt\n";
  testing::TestApp app(view(diff));
  std::vector<std::string> counts;
  for (auto* f : app.dom().query_all(".diff-view > .diff-file"))
    counts.push_back(f->attr("style").value_or("-"));
  EXPECT_EQ(counts, (std::vector<std::string>{"--diff-hunks: 2; --diff-lines: 5", "--diff-notes: 1",
                                              "--diff-notes: 1", "-"}));
}

// A parent that passes its light signal down, as the detail pane does.
struct ThemedProps {
  std::string diff;
  runtime::Signal<bool> light;
  bool operator==(const ThemedProps&) const = default;
};
runtime::Element Themed(const ThemedProps& p) {
  return runtime::component(DiffView, DiffViewProps{p.diff, {}, {}, p.light.get()});
}

TEST_F(DiffViewTest, ThemeFollowsLightAndSwitchingRedraws) {
  runtime::Signal<bool> light(true);
  testing::TestApp app(runtime::component(Themed, ThemedProps{kModified, light}));
  light.set(false);
  app.settle();
  EXPECT_EQ(fake->log->starts,
            (std::vector<std::string>{"C++|InspiredGitHub", "C++|InspiredGitHub",
                                      "C++|base16-ocean.dark", "C++|base16-ocean.dark"}));
}

// A gate shown again mounts a new view of the same diff: its lines come from
// what was highlighted before, while a new theme, a new text or a new
// highlighter is highlighted afresh.
TEST_F(DiffViewTest, ADiffDrawnAgainIsNotHighlightedAgain) {
  const std::string other =
      "diff --git a/y.cpp b/y.cpp\n--- a/y.cpp\n+++ b/y.cpp\n@@ -1 +1 @@\n-one\n+two\n";
  const std::string both = kModified + other;
  runtime::Callback<std::string> on_toggle([](const std::string&) {});
  // The blocks' heads and ticks, then the markup of every line.
  const auto drawn = [&](const std::string& diff, std::vector<std::string> excluded, bool light) {
    testing::TestApp app(view(diff, std::move(excluded), on_toggle, light));
    std::vector<std::string> out = file_heads(app);
    for (auto& code : codes(app)) out.push_back(std::move(code));
    return out;
  };
  const auto highlighted = [&] {
    const std::size_t n = fake->log->lines.size() + fake->log->starts.size();
    fake->log->lines.clear();
    fake->log->starts.clear();
    return n;
  };

  const std::vector<std::string> first = drawn(both, {}, false);
  EXPECT_EQ(highlighted(), 12u);  // two states per file, eight lines
  std::vector<std::string> ticked = first;
  ticked[1] = "diff-file diff-file-off|y.cpp|off";
  const struct {
    const char* what;
    std::string diff;
    std::vector<std::string> excluded;
    bool light;
    std::size_t highlighted;  // states made and lines given to them
    std::vector<std::string> shown;
  } cases[] = {
      {"the same diff", both, {}, false, 0, first},
      {"a tick changed", both, {"y.cpp"}, false, 0, ticked},
      {"the other theme", both, {}, true, 12, first},
      {"the first theme again", both, {}, false, 0, first},
      {"one file's text changed",
       kModified + base::replace_all(other, "two", "2"),
       {},
       false,
       4,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::string> shown = drawn(c.diff, c.excluded, c.light);
    EXPECT_EQ(highlighted(), c.highlighted);
    if (!c.shown.empty()) {
      EXPECT_EQ(shown, c.shown);
    }
  }

  // Another highlighter colours afresh.
  install_highlighter(fake);
  drawn(both, {}, false);
  EXPECT_EQ(highlighted(), 12u);
}

// What is kept for drawing again is bounded: past the limit the least
// recently drawn diff goes first, and nothing is kept at all with no room.
TEST_F(DiffViewTest, WhatIsKeptForDrawingAgainIsBounded) {
  const auto diff_of = [](int n) {
    const std::string name = "f" + std::to_string(n) + ".cpp";
    return "diff --git a/" + name + " b/" + name + "\n@@ -1 +1 @@\n+" + std::to_string(n) +
           std::string(1000, 'x') + "\n";
  };
  const auto lines_highlighted = [&](const std::string& diff) {
    fake->log->lines.clear();
    testing::TestApp app(view(diff));
    return fake->log->lines.size();
  };
  const std::size_t was = set_highlight_cache_limit(8000);
  for (int n = 0; n < 6; ++n) EXPECT_EQ(lines_highlighted(diff_of(n)), 1u);
  EXPECT_EQ(lines_highlighted(diff_of(5)), 0u);  // the last ones are kept
  EXPECT_EQ(lines_highlighted(diff_of(0)), 1u);  // the first went for them
  // A diff drawn again and again between others stays: drawing it counts.
  EXPECT_EQ(lines_highlighted(diff_of(5)), 0u);
  for (int n = 10; n < 14; ++n) {
    EXPECT_EQ(lines_highlighted(diff_of(n)), 1u);
    EXPECT_EQ(lines_highlighted(diff_of(5)), 0u) << "after " << n;
  }
  set_highlight_cache_limit(0);
  EXPECT_EQ(lines_highlighted(diff_of(5)), 1u);
  EXPECT_EQ(lines_highlighted(diff_of(5)), 1u);
  set_highlight_cache_limit(was);
}

TEST_F(DiffViewTest, RejectedLineIsEscapedWithoutColour) {
  testing::TestApp app(
      view("diff --git a/m.cpp b/m.cpp\n@@ -1 +1 @@\n+a < b && c > d REJECT\n+ok\n"));
  EXPECT_EQ(codes(app), (std::vector<std::string>{"a &lt; b &amp;&amp; c &gt; d REJECT",
                                                  "<span style='color:#111111;'>ok</span>"}));
}

TEST_F(DiffViewTest, SyntaxByExtensionThenFirstLineThenPlain) {
  struct Case {
    const char* path;
    const char* first_line;
    const char* syntax;
  };
  const Case cases[] = {
      {"src/x.cpp", "#!/bin/sh", "C++"},
      {"scripts/release", "#!/bin/sh", "Bash"},
      {"notes.unknown", "#!/bin/sh", "Bash"},
      {".cpp", "#!/bin/sh", "Bash"},         // a leading dot is no extension
      {"dir.cpp/run", "#!/bin/sh", "Bash"},  // nor a dot in a folder name
      {"..", "", "Plain"},
      {"a.tar.cpp", "", "C++"},  // the last dot counts
      {"bad.\xff", "#!/bin/sh", "Bash"},
      {"LICENSE", "Permission is granted", "Plain"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(syntax_for_path(c.path, c.first_line), c.syntax) << c.path;
  }
  EXPECT_EQ(path_extension("a/b.tar.gz"), "gz");
  EXPECT_EQ(path_extension("a/b."), "");
  EXPECT_EQ(path_extension("a.b/c"), std::nullopt);
}

TEST_F(DiffViewTest, FirstLineForSyntaxIsThatOfTheFirstHunk) {
  testing::TestApp app(
      view("diff --git a/run b/run\n@@ -0,0 +1,2 @@\n+#!/bin/sh\n+echo hi\n"
           "diff --git a/empty b/empty\n@@ -1 +1 @@\n"));
  EXPECT_EQ(fake->log->starts,
            (std::vector<std::string>{"Bash|base16-ocean.dark", "Bash|base16-ocean.dark",
                                      "Plain|base16-ocean.dark", "Plain|base16-ocean.dark"}));
}

TEST(HtmlOfRuns, EscapesTextAndStylesEachRun) {
  EXPECT_EQ(base::escape_html("&lt; \"q\" 'a' <b> & >"), "&amp;lt; \"q\" 'a' &lt;b&gt; &amp; &gt;");
  EXPECT_EQ(runs_html({}), "");
  EXPECT_EQ(runs_html({StyledRun{"if", "#a71d5d", true}, StyledRun{" x<y", ""},
                       StyledRun{"// c", "#969896", false, true, true}}),
            "<span style='color:#a71d5d;font-weight:bold;'>if</span><span> x&lt;y</span>"
            "<span style='color:#969896;font-style:italic;text-decoration:underline;'>// "
            "c</span>");
  // Only a colour value reaches the style attribute.
  EXPECT_EQ(runs_html({StyledRun{"x", "red\" onload=\"x"}}), "<span>x</span>");
}

}  // namespace
}  // namespace quenlith::ui
