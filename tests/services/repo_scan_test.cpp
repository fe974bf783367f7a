/*
 * Tests for finding git repositories in a folder and for the names shown for them. discover_repos
 * lists the given folder first when it is a repository itself, then each direct child that is a
 * repository, ordered by the bytes of its lower-cased name. is_git_repo judges one folder by its
 * `.git` entry, whether that is a folder, a file or a link. Each test builds its folders in a
 * fresh TempDir, either with a real `git init` or by writing the `.git` contents by hand.
 */
#include "services/repo_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "fixtures/fixtures.h"

namespace quenlith::services {
namespace {

using quenlith::testing::git_init;
using quenlith::testing::TempDir;
using quenlith::testing::TestRepo;
using quenlith::testing::write_file;

// Runs a real `git init`, so the result is a repository by git's own reading and not only by this
// code's.
void make_repo(const fs::path& dir) { git_init(dir); }

// Keeps the order of the entries, so a single EXPECT_EQ checks which repositories were found and
// also how they were sorted.
std::vector<std::string> displays(const std::vector<RepoEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.display);
  return out;
}

// "Zeta" would sort last among its children, yet it leads because the opened folder is always
// placed first; "Alpha" sorts before "beta" only because names are compared lower-cased.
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
  // Stops the test before the indexing below if nothing came back.
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].path, root);
  EXPECT_EQ(entries[1].path, root / "Alpha");
}

TEST(DiscoverRepos, WhatCountsAsARepository) {
  TempDir tmp;
  const fs::path root = tmp / "work";
  fs::create_directories(root);
  make_repo(root / "dir-git");
  // The gitdir named in this file does not exist, yet the folder still counts: the file's text is
  // what is judged.
  write_file(root / "file-git" / ".git", "gitdir: /elsewhere/.git/worktrees/x\n");  // work tree
  make_repo(tmp / "real-git-dir");
  fs::create_directories(root / "link-git");
  fs::create_directory_symlink(tmp / "real-git-dir" / ".git", root / "link-git" / ".git");
  make_repo(tmp / "outside");
  fs::create_directory_symlink(tmp / "outside", root / "linked-folder");  // a link to a repo

  fs::create_directories(root / "dangling");
  // A `.git` link that leads nowhere does not make its folder a repository.
  fs::create_symlink(tmp / "nowhere", root / "dangling" / ".git");
  // Only direct children are checked, so a repository two levels down is never reached.
  make_repo(root / "deep" / "nested");  // two levels down
  fs::create_directories(root / "plain");
  write_file(root / "a-file", "x");
  write_file(root / ".git-lookalike", "x");

  EXPECT_EQ(displays(discover_repos(root)),
            (std::vector<std::string>{"dir-git", "file-git", "link-git", "linked-folder"}));
  // The root has no `.git` of its own, so it does not lead the list.
  EXPECT_FALSE(is_git_repo(root));
}

// Git passes over a `.git` folder it cannot read as a repository and takes
// the one above: such a folder must never be listed, or its commands would
// act on that other repository. A `.git` file is git's to follow.
TEST(IsGitRepo, DotGitAsGitReadsIt) {
  TempDir tmp;
  const fs::path objects_and_refs = tmp / "parts";
  fs::create_directories(objects_and_refs / "objects");
  fs::create_directories(objects_and_refs / "refs");
  make_repo(tmp / "target");
  fs::create_directories(tmp / "empty-target");
  struct Case {
    const char* name;
    std::function<void(const fs::path& git)> make;
    bool repo;
  };
  // The inner lambda captures head by value because with_head's parameter is gone by the time the
  // maker runs inside the loop below.
  const auto with_head = [&](const std::string& head) {
    return [&, head](const fs::path& git) {
      fs::copy(objects_and_refs, git, fs::copy_options::recursive);
      write_file(git / "HEAD", head);
    };
  };
  // A full 40-character hex id; the 39-character case below shows that a shorter one is refused.
  const std::string sha(40, 'a');
  const Case cases[] = {
      {"git init", [](const fs::path& git) { git_init(git.parent_path()); }, true},
      {"empty folder", [](const fs::path& git) { fs::create_directories(git); }, false},
      {"symbolic HEAD", with_head("ref: refs/heads/main\n"), true},
      {"symbolic HEAD, spaces", with_head("ref:   refs/heads/x"), true},
      {"detached HEAD", with_head(sha + "\n"), true},
      {"HEAD outside refs", with_head("ref: heads/main\n"), false},
      {"HEAD of junk", with_head("hello\n"), false},
      {"short commit id", with_head(sha.substr(0, 39) + "\n"), false},
      {"empty HEAD", with_head(""), false},
      {"HEAD link into refs",
       [&](const fs::path& git) {
         fs::copy(objects_and_refs, git, fs::copy_options::recursive);
         // parts/refs is empty, so this relative link dangles; it is accepted all the same,
         // because it names a path under refs.
         fs::create_symlink("refs/heads/main", git / "HEAD");
       },
       true},
      {"HEAD link elsewhere",
       [&](const fs::path& git) {
         fs::copy(objects_and_refs, git, fs::copy_options::recursive);
         // The link leads out of the `.git` folder, to the HEAD of the enclosing case folder.
         fs::create_symlink("../HEAD", git / "HEAD");
       },
       false},
      {"HEAD without objects",
       [](const fs::path& git) {
         fs::create_directories(git / "refs");
         write_file(git / "HEAD", "ref: refs/heads/main\n");
       },
       false},
      {"HEAD without refs",
       [](const fs::path& git) {
         fs::create_directories(git / "objects");
         write_file(git / "HEAD", "ref: refs/heads/main\n");
       },
       false},
      {"objects and refs in the common folder",
       [&](const fs::path& git) {
         write_file(git / "HEAD", "ref: refs/heads/wt\n");
         // Read relative to the `.git` folder: tmp/cases/N/.git plus ../../../parts resolves to
         // tmp/parts, which holds objects and refs.
         write_file(git / "commondir", "../../../parts\n");
       },
       true},
      {"common folder missing",
       [&](const fs::path& git) {
         write_file(git / "HEAD", "ref: refs/heads/wt\n");
         write_file(git / "commondir", "../../../nowhere\n");
       },
       false},
      {"link to a repository",
       [&](const fs::path& git) { fs::create_directory_symlink(tmp / "target" / ".git", git); },
       true},
      {"link to an empty folder",
       [&](const fs::path& git) { fs::create_directory_symlink(tmp / "empty-target", git); },
       false},
      {"gitdir file", [](const fs::path& git) { write_file(git, "gitdir: ../x/.git\n"); }, true},
      {"file of junk", [](const fs::path& git) { write_file(git, "not a repository\n"); }, false},
      {"empty file", [](const fs::path& git) { write_file(git, ""); }, false},
  };
  // Each case gets its own numbered folder, so the cases cannot see one another's `.git`.
  int n = 0;
  std::vector<std::string> repos;
  for (const auto& c : cases) {
    const fs::path folder = tmp / "cases" / std::to_string(n++);
    fs::create_directories(folder);
    c.make(folder / ".git");
    EXPECT_EQ(is_git_repo(folder), c.repo) << c.name;
    if (c.repo) repos.push_back(folder.filename().string());
  }
  // Listing the folder of cases reads each one the same way.
  std::vector<std::string> listed;
  for (const auto& e : discover_repos(tmp / "cases")) listed.push_back(e.display);
  // Digits have no case, so plain byte sorting gives discover_repos's order; for example "10"
  // sorts before "2".
  std::sort(repos.begin(), repos.end());
  EXPECT_EQ(listed, repos);
}

// The folder a user opens often sits in a repository (a home folder kept in
// git) and holds a failed clone whose `.git` is empty.
TEST(DiscoverRepos, AnEmptyDotGitInsideARepositoryIsNotListed) {
  // The outer repository's folder is named "repo", which is why that name appears first in the
  // list below.
  TestRepo outer;
  git_init(outer.dir() / "tools");
  fs::create_directories(outer.dir() / "vendor" / ".git");
  outer.write("vendor/lib.c", "int x;\n");
  // Git itself takes vendor for part of the outer repository.
  EXPECT_EQ(quenlith::testing::sh(outer.dir() / "vendor", {"git", "rev-parse", "--show-toplevel"}),
            outer.dir().string() + "\n");

  const auto entries = discover_repos(outer.dir());
  EXPECT_EQ(displays(entries), (std::vector<std::string>{"repo", "tools"}));
  // Opened directly, vendor is not a repository despite its `.git` folder, and it has no children
  // that are.
  EXPECT_TRUE(discover_repos(outer.dir() / "vendor").empty());
}

// Names that differ only in case sort equal and keep the order the system
// lists them in.
TEST(DiscoverRepos, EqualLowerCasedNamesKeepListingOrder) {
  TempDir tmp;
  for (const char* name : {"repo", "REPO", "Repo", "z"}) make_repo(tmp / name);
  std::vector<std::string> listed;
  // Names that differ only in case compare equal, so the expected order is whatever the system
  // lists; "z" comes after all of them.
  for (const auto& e : fs::directory_iterator(tmp.path())) {
    if (e.path().filename() != "z") listed.push_back(e.path().filename().string());
  }
  listed.push_back("z");
  EXPECT_EQ(displays(discover_repos(tmp.path())), listed);
}

TEST(DiscoverRepos, FolderThatCannotBeListed) {
  TempDir tmp;
  // A missing folder yields an empty list rather than an error.
  EXPECT_TRUE(discover_repos(tmp / "missing").empty());
  write_file(tmp / "file", "x");
  EXPECT_TRUE(discover_repos(tmp / "file").empty());
}

TEST(DiscoverRepos, TrailingSlashStillNamesTheFolder) {
  TempDir tmp;
  const fs::path root = tmp / "api";
  make_repo(root);
  make_repo(root / "svc");
  // The entry for the opened folder keeps the path exactly as given, trailing slash included.
  const fs::path with_slash = root.string() + "/";
  const auto entries = discover_repos(with_slash);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (RepoEntry{with_slash, "api"}));
  EXPECT_EQ(entries[1].display, "svc");
  // Normalised before comparing, because the child's path is built from the path with the slash.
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
  // "/home/me/.." and ".." come back whole, because their last component does not name the folder
  // itself.
  for (const auto& c : cases) EXPECT_EQ(path_display_name(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace quenlith::services
