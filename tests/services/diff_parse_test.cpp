#include "services/diff_parse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "fixtures/fixtures.h"
#include "services/git.h"

namespace quenlith::services {
namespace {

using K = DiffLineKind;

DiffLine L(K kind, std::string text) { return DiffLine{kind, std::move(text)}; }

}  // namespace

// Readable failure messages.
void PrintTo(const DiffLine& l, std::ostream* os) {
  *os << "+- "[static_cast<int>(l.kind)] << l.text;
}
void PrintTo(const DiffFile& f, std::ostream* os) {
  *os << "{" << f.old_path << " -> " << f.new_path << (f.binary ? " binary" : "");
  for (const auto& h : f.hunks) {
    *os << " [" << h.header;
    for (const auto& l : h.lines) {
      *os << " | ";
      PrintTo(l, os);
    }
    *os << "]";
  }
  *os << "}";
}

namespace {

// A file with its first hunk's lines only, for comparing against git's output.
struct Summary {
  std::string old_path, new_path;
  bool binary;
  std::size_t hunks;
  std::vector<DiffLine> first_hunk;
  bool operator==(const Summary&) const = default;
};

void PrintTo(const Summary& s, std::ostream* os) {
  PrintTo(DiffFile{s.old_path, s.new_path, {DiffHunk{"", s.first_hunk}}, s.binary}, os);
  *os << " hunks=" << s.hunks;
}

TEST(ParseUnifiedDiff, ModifiedFileWithTwoHunksAndANewFile) {
  const std::string text =
      "diff --git a/src/app.cpp b/src/app.cpp\n"
      "index 1111111..2222222 100644\n"
      "--- a/src/app.cpp\n"
      "+++ b/src/app.cpp\n"
      "@@ -1,3 +1,3 @@ int main()\n"
      " keep\n"
      "-old\n"
      "+new\n"
      "@@ -10,2 +10,3 @@\n"
      " \n"
      "\n"
      "+added\n"
      "\\ No newline at end of file\n"
      "diff --git a/notes.md b/notes.md\n"
      "new file mode 100644\n"
      "index 0000000..3333333\n"
      "--- /dev/null\n"
      "+++ b/notes.md\n"
      "@@ -0,0 +1 @@\n"
      "+hello\n";

  const std::vector<DiffFile> want{
      DiffFile{"src/app.cpp",
               "src/app.cpp",
               {DiffHunk{"@@ -1,3 +1,3 @@ int main()",
                         {L(K::Context, "keep"), L(K::Removed, "old"), L(K::Added, "new")}},
                DiffHunk{"@@ -10,2 +10,3 @@", {L(K::Context, ""), L(K::Added, "added")}}},
               false},
      DiffFile{"/dev/null", "notes.md", {DiffHunk{"@@ -0,0 +1 @@", {L(K::Added, "hello")}}}, false},
  };
  EXPECT_EQ(parse_unified_diff(text), want);
}

TEST(ParseUnifiedDiff, DeletedRenamedAndBinaryFiles) {
  const std::string text =
      "diff --git a/gone.txt b/gone.txt\n"
      "deleted file mode 100644\n"
      "--- a/gone.txt\n"
      "+++ /dev/null\n"
      "@@ -1 +0,0 @@\n"
      "-bye\n"
      "diff --git a/old name.txt b/new name.txt\n"
      "similarity index 100%\n"
      "rename from old name.txt\n"
      "rename to new name.txt\n"
      "diff --git a/logo.png b/logo.png\n"
      "index 4444444..5555555 100644\n"
      "Binary files a/logo.png and b/logo.png differ\n";

  const std::vector<DiffFile> want{
      DiffFile{"gone.txt", "/dev/null", {DiffHunk{"@@ -1 +0,0 @@", {L(K::Removed, "bye")}}}, false},
      DiffFile{"old name.txt", "new name.txt", {}, false},
      DiffFile{"logo.png", "logo.png", {}, true},
  };
  EXPECT_EQ(parse_unified_diff(text), want);
}

// Inside a hunk a removed "-- x" reads as "--- x" and an added "++ y" as
// "+++ y": they are lines of the hunk and leave the file's paths alone.
TEST(ParseUnifiedDiff, HeaderLookalikesInsideAHunkAreLines) {
  const std::string text =
      "diff --git a/schema.sql b/schema.sql\n"
      "--- a/schema.sql\n"
      "+++ b/schema.sql\n"
      "@@ -1,2 +1,2 @@\n"
      "--- drop the old table\n"
      "+++ counter\n"
      " SELECT 1;\n"
      "diff --git a/b.sql b/b.sql\n"
      "--- a/b.sql\n"
      "+++ b/b.sql\n"
      "@@ -1 +1 @@\n"
      "-x\n";

  const std::vector<DiffFile> want{
      DiffFile{"schema.sql",
               "schema.sql",
               {DiffHunk{"@@ -1,2 +1,2 @@",
                         {L(K::Removed, "-- drop the old table"), L(K::Added, "++ counter"),
                          L(K::Context, "SELECT 1;")}}},
               false},
      DiffFile{"b.sql", "b.sql", {DiffHunk{"@@ -1 +1 @@", {L(K::Removed, "x")}}}, false},
  };
  EXPECT_EQ(parse_unified_diff(text), want);
}

TEST(ParseUnifiedDiff, CrLfLineEndsLeaveNoCarriageReturn) {
  const auto files = parse_unified_diff(
      "diff --git a/w.txt b/w.txt\r\n--- a/w.txt\r\n+++ b/w.txt\r\n@@ -1 +1 @@\r\n-a\r\n+b\r\n");
  const std::vector<DiffFile> want{DiffFile{
      "w.txt", "w.txt", {DiffHunk{"@@ -1 +1 @@", {L(K::Removed, "a"), L(K::Added, "b")}}}, false}};
  EXPECT_EQ(files, want);
}

TEST(ParseUnifiedDiff, TextWithoutAFileHeaderGivesNothing) {
  for (const char* text : {"", "\n\n",
                           "--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b\n",  // plain diff -u output
                           "diff --git\n", "Binary files a/x and b/x differ\n"}) {
    EXPECT_TRUE(parse_unified_diff(text).empty()) << text;
  }
}

TEST(ParseUnifiedDiff, AHunkBeforeTheFirstFileIsDropped) {
  const auto files = parse_unified_diff(
      "@@ -1 +1 @@\n-stray\n"
      "diff --git a/f b/f\n@@ -1 +1 @@\n+kept");  // last line without "\n" counts
  const std::vector<DiffFile> want{
      DiffFile{"f", "f", {DiffHunk{"@@ -1 +1 @@", {L(K::Added, "kept")}}}, false}};
  EXPECT_EQ(files, want);
}

TEST(ParseUnifiedDiff, PathsFromTheGitHeader) {
  struct Case {
    const char* line;
    const char* old_path;
    const char* new_path;
  };
  const Case cases[] = {
      {"diff --git a/x b/y", "x", "y"},
      {"diff --git a/with b/inside b/z", "with", "inside b/z"},  // the first " b/" splits
      {"diff --git x b/y", "x", "y"},                            // no "a/" to remove
      {"diff --git a/only-one-path", "a/only-one-path", "a/only-one-path"},
      // git quotes each side on its own, prefix included, by the status's rules.
      {"diff --git \"a/caf\\303\\251.txt\" \"b/caf\\303\\251.txt\"", "caf\xC3\xA9.txt",
       "caf\xC3\xA9.txt"},
      {"diff --git a/plain.txt \"b/na\\303\\257ve.txt\"", "plain.txt", "na\xC3\xAFve.txt"},
      {"diff --git \"a/tab\\there\" b/x b/y", "tab\there", "x b/y"},
      {"diff --git \"a/q\\\"uote\" \"b/q\\\"uote\"", "q\"uote", "q\"uote"},
      {"diff --git \"a/never closed", "\"a/never closed", "\"a/never closed"},
  };
  for (const auto& c : cases) {
    const auto files = parse_unified_diff(c.line);
    ASSERT_EQ(files.size(), 1u) << c.line;
    EXPECT_EQ(files[0].old_path, c.old_path) << c.line;
    EXPECT_EQ(files[0].new_path, c.new_path) << c.line;
  }
}

// What git itself prints for every kind of change, read back.
TEST(ParseUnifiedDiff, ReadsWhatGitPrints) {
  testing::TestRepo repo({.with_origin = false});
  repo.write("keep.txt", "one\ntwo\nthree\n");
  repo.write("gone.txt", "bye\n");
  repo.write("move-me.txt", "same content\nlong enough to be a rename\n");
  repo.commit_all("base");

  repo.write("keep.txt", "one\nTWO\nthree");  // no newline at the end any more
  repo.remove("gone.txt");
  repo.git({"mv", "move-me.txt", "moved.txt"});
  repo.write("blob.bin", std::string("\0\1\2\3", 4));
  repo.write("fresh.txt", "new\n");
  repo.git({"add", "-A"});
  const std::string text = repo.git({"diff", "HEAD", "--unified=3"});

  std::vector<Summary> got;
  for (const auto& f : parse_unified_diff(text)) {
    got.push_back({f.old_path, f.new_path, f.binary, f.hunks.size(),
                   f.hunks.empty() ? std::vector<DiffLine>{} : f.hunks[0].lines});
  }
  const std::vector<Summary> want{
      {"blob.bin", "blob.bin", true, 0, {}},  // no "---" line for a binary file
      {"/dev/null", "fresh.txt", false, 1, {L(K::Added, "new")}},
      {"gone.txt", "/dev/null", false, 1, {L(K::Removed, "bye")}},
      {"keep.txt",
       "keep.txt",
       false,
       1,
       {L(K::Context, "one"), L(K::Removed, "two"), L(K::Removed, "three"), L(K::Added, "TWO"),
        L(K::Added, "three")}},
      {"move-me.txt", "moved.txt", false, 0, {}},
  };
  EXPECT_EQ(got, want) << text;
}

// A rename without content changes has no "---"/"+++" lines: its header
// lines name both sides.
TEST(ParseUnifiedDiff, RenameLinesNameBothSidesUnquoted) {
  const auto files = parse_unified_diff(
      "diff --git a/plain.txt \"b/na\\303\\257ve.txt\"\n"
      "similarity index 100%\n"
      "rename from plain.txt\n"
      "rename to \"na\\303\\257ve.txt\"\n"
      "diff --git \"a/caf\\303\\251\" \"b/caf\\303\\251\"\n"
      "--- \"a/caf\\303\\251\"\n"
      "+++ \"b/caf\\303\\251\"\n"
      "@@ -1 +1 @@\n"
      "-rename from x\n"
      "+rename to y\n");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].old_path, "plain.txt");
  EXPECT_EQ(files[0].new_path, "na\xC3\xAFve.txt");
  EXPECT_TRUE(files[0].hunks.empty());
  EXPECT_EQ(files[1].old_path, "caf\xC3\xA9");
  EXPECT_EQ(files[1].new_path, "caf\xC3\xA9");
  ASSERT_EQ(files[1].hunks.size(), 1u);
  EXPECT_EQ(files[1].hunks[0].lines,
            (std::vector<DiffLine>{L(K::Removed, "rename from x"), L(K::Added, "rename to y")}));
}

// The diff view ticks files by the path the status gave: both must read
// git's quoting the same way, or unticking a file would not keep it out.
TEST(ParseUnifiedDiff, NamesMatchTheStatusWhateverGitQuotes) {
  testing::TestRepo repo({.with_origin = false});
  repo.write("caf\xC3\xA9.txt", "1\n");
  repo.write("plain.txt", "same content\nlong enough to be a rename\n");
  repo.write("q\"uote \\ tab\there.txt", "2\n");
  repo.commit_all("base");
  repo.git({"config", "core.quotePath", "false"});  // must not change what is read
  repo.write("caf\xC3\xA9.txt", "changed\n");
  repo.write("q\"uote \\ tab\there.txt", "changed\n");
  repo.git({"mv", "plain.txt", "na\xC3\xAFve.txt"});
  repo.write("nbsp\xC2\xA0", "new\n");
  repo.git({"add", "-A"});

  auto status = working_tree_status(repo.dir());
  ASSERT_TRUE(status.ok()) << status.error();
  // A rename's original comes as a deletion of its own.
  std::vector<std::string> want;
  for (const auto& e : *status) {
    want.push_back(e.path);
    if (!e.orig_path.empty()) want.push_back(e.orig_path);
  }
  auto text = run_cli(repo.dir(), cmd::git_diff_head_unified());
  ASSERT_TRUE(text.ok()) << text.error();
  std::vector<std::string> got;
  for (const auto& f : parse_unified_diff(*text)) {
    got.push_back(f.new_path == "/dev/null" ? f.old_path : f.new_path);
  }
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want) << *text;
  EXPECT_EQ(want, (std::vector<std::string>{"caf\xC3\xA9.txt", "na\xC3\xAFve.txt", "nbsp\xC2\xA0",
                                            "plain.txt", "q\"uote \\ tab\there.txt"}));
}

TEST(DiffPath, CutsAtTabAndRemovesOnePrefix) {
  struct Case {
    const char* rest;
    const char* want;
  };
  const Case cases[] = {
      {"a/src/x.c", "src/x.c"},
      {"b/src/x.c", "src/x.c"},
      {"a/b/x.c", "b/x.c"},  // one prefix only
      {"/dev/null", "/dev/null"},
      {"b/x.c\t2024-01-02 10:00:00.000000000 +0100", "x.c"},
      {"\"a/caf\\303\\251.txt\"", "caf\xC3\xA9.txt"},  // quoted: unquoted, then the prefix
      {"\"b/a\\tb\"", "a\tb"},
      {"\"x\"", "x"},
      {" a/x", " a/x"},  // nothing is trimmed
      {"a/", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(diff_path(c.rest), c.want) << c.rest;
}

}  // namespace
}  // namespace quenlith::services
