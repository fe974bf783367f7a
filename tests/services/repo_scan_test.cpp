#include "services/repo_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixtures/fixtures.h"

namespace quenlith::services {
namespace {

using quenlith::testing::TempDir;
using quenlith::testing::write_file;

// A repository as discover_repos sees one: a folder holding ".git".
void make_repo(const fs::path& dir) { fs::create_directories(dir / ".git"); }

std::vector<std::string> displays(const std::vector<RepoEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.display);
  return out;
}

TEST(DiscoverRepos, FolderFirstThenChildrenByLowerCasedName) {
  TempDir tmp;
  const fs::path root = tmp / "Zeta";
  make_repo(root);
  const std::string a_umlaut_a = "äa", A_umlaut_x = "Äx", E_acute = "Émile";
  for (const std::string& name : {std::string("gamma"), std::string("beta"), std::string("Alpha"),
                                  std::string("zed"), E_acute, A_umlaut_x, a_umlaut_a}) {
    make_repo(root / name);
  }

  const auto entries = discover_repos(root);
  // "É" lower-cases to "é", whose bytes sort after every ASCII letter; "Äx"
  // lower-cases to "äx", after "äa".
  EXPECT_EQ(displays(entries), (std::vector<std::string>{"Zeta", "Alpha", "beta", "gamma", "zed",
                                                         a_umlaut_a, A_umlaut_x, E_acute}));
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].path, root);
  EXPECT_EQ(entries[1].path, root / "Alpha");
}

TEST(DiscoverRepos, WhatCountsAsARepository) {
  TempDir tmp;
  const fs::path root = tmp / "work";
  fs::create_directories(root);
  make_repo(root / "dir-git");
  write_file(root / "file-git" / ".git", "gitdir: /elsewhere/.git/worktrees/x\n");  // work tree
  make_repo(tmp / "real-git-dir");
  fs::create_directories(root / "link-git");
  fs::create_directory_symlink(tmp / "real-git-dir" / ".git", root / "link-git" / ".git");
  make_repo(tmp / "outside");
  fs::create_directory_symlink(tmp / "outside", root / "linked-folder");  // a link to a repo

  fs::create_directories(root / "dangling");
  fs::create_symlink(tmp / "nowhere", root / "dangling" / ".git");
  make_repo(root / "deep" / "nested");  // two levels down
  fs::create_directories(root / "plain");
  write_file(root / "a-file", "x");
  write_file(root / ".git-lookalike", "x");

  EXPECT_EQ(displays(discover_repos(root)),
            (std::vector<std::string>{"dir-git", "file-git", "link-git", "linked-folder"}));
  EXPECT_FALSE(is_git_repo(root));
}

// Names that differ only in case sort equal and keep the order the system
// lists them in.
TEST(DiscoverRepos, EqualLowerCasedNamesKeepListingOrder) {
  TempDir tmp;
  for (const char* name : {"repo", "REPO", "Repo", "z"}) make_repo(tmp / name);
  std::vector<std::string> listed;
  for (const auto& e : fs::directory_iterator(tmp.path())) {
    if (e.path().filename() != "z") listed.push_back(e.path().filename().string());
  }
  listed.push_back("z");
  EXPECT_EQ(displays(discover_repos(tmp.path())), listed);
}

TEST(DiscoverRepos, FolderThatCannotBeListed) {
  TempDir tmp;
  EXPECT_TRUE(discover_repos(tmp / "missing").empty());
  write_file(tmp / "file", "x");
  EXPECT_TRUE(discover_repos(tmp / "file").empty());
}

TEST(DiscoverRepos, TrailingSlashStillNamesTheFolder) {
  TempDir tmp;
  const fs::path root = tmp / "api";
  make_repo(root);
  make_repo(root / "svc");
  const fs::path with_slash = root.string() + "/";
  const auto entries = discover_repos(with_slash);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (RepoEntry{with_slash, "api"}));
  EXPECT_EQ(entries[1].display, "svc");
  EXPECT_EQ(entries[1].path.lexically_normal(), root / "svc");
}

TEST(PathDisplayName, LastComponentOrWholePath) {
  struct Case {
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"/home/me/api", "api"},
      {"/home/me/api/", "api"},
      {"/home/me/api//", "api"},
      {"/home/me/api/.", "api"},
      {"api", "api"},
      {"/", "/"},
      {"/home/me/..", "/home/me/.."},
      {"..", ".."},
      {"/srv/caf\xFF", "caf\xEF\xBF\xBD"},  // ill-formed UTF-8 replaced
  };
  for (const auto& c : cases) EXPECT_EQ(path_display_name(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace quenlith::services
