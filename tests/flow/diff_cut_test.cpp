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

}  // namespace
}  // namespace quenlith::flow
