// What a diff cut at the output cap leaves out, read from the start that the
// cap keeps and the list of the diff's files.

#include "flow/diff_cut.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quenlith::flow {
namespace {

// A file's block of `size` bytes in all, its lines added.
std::string block(const std::string& path, std::size_t size) {
  std::string b = "diff --git a/" + path + " b/" + path + "\n--- /dev/null\n+++ b/" + path +
                  "\n@@ -0,0 +1 @@\n";
  while (b.size() + 1 < size) b += b.size() % 40 == 0 ? '\n' : '+';
  return b + "\n";
}

services::KeptText kept(const std::string& text) {
  services::KeptText k;
  k.append(text, text.size());
  return k;
}

TEST(DiffCut, NamesTheFileCutAndEveryFileAfterIt) {
  const std::size_t cap = services::kOutputCap;
  const std::vector<std::string> paths = {"a.txt", "b.txt", "c.txt", "d.txt"};
  struct Case {
    const char* name;
    std::string diff;
    std::string cut_file;
    std::vector<std::string> not_shown;
  };
  const std::string a = block("a.txt", 30000);
  const Case cases[] = {
      {"inside the second file",
       a + block("b.txt", 40000) + block("c.txt", 100) + block("d.txt", 100),
       "b.txt",
       {"c.txt", "d.txt"}},
      // Nothing of c.txt is shown: it ends right at the cap.
      {"between two files",
       a + block("b.txt", cap - a.size()) + block("c.txt", 100) + block("d.txt", 100),
       "",
       {"c.txt", "d.txt"}},
      // Only part of the next file's first line: not even its name is
      // shown whole.
      {"inside a file's first line",
       a + block("b.txt", cap - a.size() - 8) + block("c.txt", 100) + block("d.txt", 100),
       "",
       {"c.txt", "d.txt"}},
      // A file listed but never diffed (the scan stops at the cap) is named.
      {"a listed file with no block", a + block("b.txt", 40000), "b.txt", {"c.txt", "d.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cut = diff_cut(kept(c.diff), paths);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->shown, cap);
    EXPECT_EQ(cut->total, c.diff.size());
    EXPECT_EQ(cut->cut_file, c.cut_file);
    EXPECT_EQ(cut->not_shown, c.not_shown);
  }
  EXPECT_FALSE(diff_cut(kept(a), paths));
  EXPECT_FALSE(diff_cut(kept(std::string(cap, '+')), paths));
}

// A path git quotes in the diff is matched by its bytes; a path listed
// twice (two rows of one path) is named once.
TEST(DiffCut, MatchesQuotedPathsAndNamesEachFileOnce) {
  const std::string quoted =
      "diff --git \"a/caf\\303\\251.txt\" \"b/caf\\303\\251.txt\"\n@@ -1 +1 @@\n-x\n+y\n";
  const std::string big = quoted + block("z.txt", services::kOutputCap);
  const auto cut = diff_cut(kept(big), {"caf\xC3\xA9.txt", "y.txt", "z.txt", "y.txt"});
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->cut_file, "z.txt");
  EXPECT_EQ(cut->not_shown, std::vector<std::string>{"y.txt"});
}

// A cut inside one of a block's header lines names the file whose block it
// is, or none when that line is the block's first: never "/dev/null", a
// path cut short, or the file before, which is shown whole.
TEST(DiffCut, ACutInsideAHeaderLineNamesTheRightFile) {
  const std::size_t cap = services::kOutputCap;
  const std::string added =
      "diff --git a/b.txt b/b.txt\nnew file mode 100644\n--- /dev/null\n"
      "+++ b/b.txt\n@@ -0,0 +1 @@\n+b\n";
  const std::string deleted =
      "diff --git a/b.txt b/b.txt\ndeleted file mode 100644\n--- "
      "a/b.txt\n+++ /dev/null\n@@ -1 +0,0 @@\n-b\n";
  struct Case {
    const char* name;
    std::string next;       // the block after a.txt
    std::string cut_after;  // the cap falls right after this much of it
    std::string cut_file;
    std::vector<std::string> not_shown;
  };
  const std::vector<Case> cases = {
      {"in the first line, after two bytes", added, "di", "", {"b.txt"}},
      {"in the first line, after three bytes", added, "dif", "", {"b.txt"}},
      {"in the first line, before its end", added, "diff --git a/b.txt b/b.t", "", {"b.txt"}},
      {"in a new file's +++ line",
       added,
       "diff --git a/b.txt b/b.txt\nnew file mode 100644\n--- /dev/null\n+++ b/b.t",
       "b.txt",
       {}},
      {"in a new file's --- line",
       added,
       "diff --git a/b.txt b/b.txt\nnew file mode 100644\n--- /dev/nu",
       "b.txt",
       {}},
      {"in a deleted file's +++ line",
       deleted,
       "diff --git a/b.txt b/b.txt\ndeleted file mode 100644\n--- a/b.txt\n+++ /dev/nu",
       "b.txt",
       {}},
      {"right after a deleted file's +++ line",
       deleted,
       "diff --git a/b.txt b/b.txt\ndeleted file mode 100644\n--- a/b.txt\n+++ /dev/null\n",
       "b.txt",
       {}},
      {"in a deleted file's mode line, two bytes in",
       deleted,
       "diff --git a/b.txt b/b.txt\nde",
       "b.txt",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string a = block("a.txt", cap - c.cut_after.size());
    const std::string diff = a + c.next + block("c.txt", 100);
    const auto cut = diff_cut(kept(diff), {"a.txt", "b.txt", "c.txt"});
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->cut_file, c.cut_file);
    std::vector<std::string> not_shown = c.not_shown;
    not_shown.push_back("c.txt");
    EXPECT_EQ(cut->not_shown, not_shown);
  }
}

// New files never read leave a cut even when what was read fits, and the cut
// travels between steps as an artifact: rows it left out are marked, and the
// model is told what it does not see.
TEST(DiffCut, TravelsAsAnArtifactAndMarksTheRowsItLeftOut) {
  const std::string a = block("a.txt", 30000);
  const std::vector<std::string> paths = {"a.txt", "dir/b.txt", "c.txt"};
  EXPECT_FALSE(diff_cut(kept(a), paths, {}));
  const auto fits = diff_cut(kept(a), paths, {.files = 2, .bytes = 3 << 20});
  ASSERT_TRUE(fits);
  EXPECT_EQ(*fits, (DiffCut{30000, 30000, 2, 3 << 20, "", {"dir/b.txt", "c.txt"}}));

  const auto over =
      diff_cut(kept(a + block("dir/b.txt", 40000)), paths, {.files = 1, .bytes = 5000});
  ASSERT_TRUE(over);
  for (const DiffCut* cut : {fits.get(), over.get()}) {
    const auto back = cut_from_artifact(cut_artifact(cut));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *cut);
  }
  EXPECT_EQ(cut_artifact(nullptr), "");
  EXPECT_FALSE(cut_from_artifact(""));

  std::vector<FileItem> rows = {{"a.txt", "a.txt", "new", true},
                                {"dir/b.txt", "dir/b.txt", "new", true},
                                {"c.txt", "c.txt", "new", false}};
  mark_unseen_rows(rows, over.get());
  EXPECT_EQ(rows[0].unseen, "");
  EXPECT_EQ(rows[1].unseen, "diff cut off");
  EXPECT_EQ(rows[2].unseen, "diff not shown");
  mark_unseen_rows(rows, nullptr);
  EXPECT_EQ(rows[1].unseen, "");

  EXPECT_EQ(cut_note_for_model(over.get()),
            "The diff below is cut: you see only its first 60000 of 70000 bytes, and 1 new file "
            "(4.9 KB) was not read at all. dir/b.txt is cut off partway. Changed too, but not "
            "shown at all (1 file): c.txt. Speak only of what you see; do not describe what is "
            "not shown as if you had read it.");
  EXPECT_EQ(cut_note_for_model(nullptr), "");
}

}  // namespace
}  // namespace quenlith::flow
