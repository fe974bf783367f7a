#include "services/git.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "fixtures/fixtures.h"

namespace quenlith::services {
namespace {

using quenlith::testing::FakeAnswer;
using quenlith::testing::FakeTools;
using quenlith::testing::TempDir;
using quenlith::testing::TestRepo;
using ::testing::HasSubstr;

// --- git queries -------------------------------------------------------------

TEST(GitQueries, OriginUrlAndRefs) {
  TestRepo repo;
  EXPECT_EQ(origin_url(repo.dir()), repo.origin().string());
  EXPECT_TRUE(ref_exists(repo.dir(), "refs/remotes/origin/main"));
  EXPECT_FALSE(ref_exists(repo.dir(), "refs/heads/nope"));
  TestRepo bare({.with_origin = false});
  EXPECT_EQ(origin_url(bare.dir()), std::nullopt);
  TempDir not_a_repo;
  EXPECT_FALSE(ref_exists(not_a_repo.path(), "HEAD"));
}

TEST(GitQueries, CurrentBranchAndShortSha) {
  TestRepo repo({.with_origin = false});
  EXPECT_EQ(*current_branch(repo.dir()), "main");
  auto sha = short_head_sha(repo.dir());
  ASSERT_TRUE(sha.ok());
  EXPECT_EQ(repo.head_sha().substr(0, sha->size()), *sha);
  repo.detach();
  auto detached = current_branch(repo.dir());
  ASSERT_TRUE(detached.ok());
  EXPECT_EQ(*detached, "");
  TempDir not_a_repo;
  auto bad = current_branch(not_a_repo.path());
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error(), HasSubstr("\n\nwhile running: `git branch --show-current`"));
}

TEST(GitQueries, DefaultBaseBranch) {
  {
    TestRepo repo;  // origin/HEAD -> origin/main
    EXPECT_EQ(default_base_branch(repo.dir()), (DefaultBase{"main", "origin/HEAD"}));
  }
  {
    TestRepo repo;
    repo.checkout_new("develop");
    repo.push("develop");
    repo.git({"remote", "set-head", "origin", "develop"});
    EXPECT_EQ(default_base_branch(repo.dir()), (DefaultBase{"develop", "origin/HEAD"}));
    // A tag or a local branch of the remote branch's short name does not
    // hide where origin/HEAD points.
    for (const std::vector<std::string>& same_name :
         {std::vector<std::string>{"tag", "origin/develop", "main"},
          std::vector<std::string>{"branch", "origin/develop", "main"}}) {
      SCOPED_TRACE(same_name[0]);
      repo.git(same_name);
      EXPECT_EQ(default_base_branch(repo.dir()), (DefaultBase{"develop", "origin/HEAD"}));
      repo.git({same_name[0], "-d", "origin/develop"});
    }
    repo.git({"remote", "set-head", "origin", "-d"});
    EXPECT_EQ(default_base_branch(repo.dir()), (DefaultBase{"main", "origin/main exists"}));
  }
  {
    TestRepo repo({.with_origin = false});
    repo.git({"branch", "-m", "main", "master"});
    EXPECT_EQ(default_base_branch(repo.dir()),
              (DefaultBase{"master", "local master, no remote ref"}));
    repo.git({"branch", "-m", "master", "trunk"});
    EXPECT_EQ(default_base_branch(repo.dir()), (DefaultBase{"master", "fallback default"}));
  }
  TempDir nothing;
  EXPECT_EQ(default_base_branch(nothing.path()), (DefaultBase{"master", "fallback default"}));
}

TEST(GitQueries, EachQueryRunsItsOwnCommandLine) {
  TempDir dir;
  FakeTools tools;
  tools.on("git", {"status"}, FakeAnswer{.out = std::string("?? a\0 M b c\0R  new\0old\0", 23)})
      .on("git", {"config"}, FakeAnswer{.err = "", .code = 1})
      .otherwise("git", FakeAnswer{.out = " out \n"});
  EXPECT_EQ(origin_url(dir.path()), "out");
  EXPECT_TRUE(ref_exists(dir.path(), "refs/heads/x"));
  EXPECT_EQ(*current_branch(dir.path()), "out");
  EXPECT_EQ(*short_head_sha(dir.path()), "out");
  EXPECT_EQ(*working_tree_status(dir.path()),
            (std::vector<StatusEntry>{{"??", "a", ""}, {" M", "b c", ""}, {"R ", "new", "old"}}));
  EXPECT_EQ(tools.argv("git"), (std::vector<std::vector<std::string>>{
                                   {"remote", "get-url", "origin"},
                                   {"rev-parse", "--verify", "refs/heads/x"},
                                   {"branch", "--show-current"},
                                   {"rev-parse", "--short", "HEAD"},
                                   {"config", "--get", "status.showUntrackedFiles"},
                                   {"status", "--porcelain", "-z", "--untracked-files=all"},
                               }));
  for (const auto& call : tools.calls("git")) EXPECT_EQ(call.cwd, dir.path());

  FakeTools blank;
  blank.otherwise("git", FakeAnswer{.out = " \n"});
  EXPECT_EQ(origin_url(dir.path()), std::nullopt);
}

// The order of the questions decides the answer when several would do.
TEST(GitQueries, DefaultBaseBranchAsksInOrderAndStopsAtTheFirstAnswer) {
  using Args = std::vector<std::string>;
  const Args sym{"symbolic-ref", "refs/remotes/origin/HEAD"};
  const auto verify = [](const std::string& ref) {
    return Args{"rev-parse", "--verify", "--quiet", ref};
  };
  const Args remote_main = verify("refs/remotes/origin/main");
  const Args remote_master = verify("refs/remotes/origin/master");
  const Args local_main = verify("refs/heads/main");
  const Args local_master = verify("refs/heads/master");
  struct Case {
    std::string name;
    std::vector<std::pair<Args, std::string>> succeed;  // command and its output
    DefaultBase want;
    std::vector<Args> asked;
  };
  const Case cases[] = {
      {"origin/HEAD",
       {{sym, "refs/remotes/origin/release/2\n"}, {remote_main, ""}},
       {"release/2", "origin/HEAD"},
       {sym}},
      {"origin/ alone",
       {{sym, "refs/remotes/origin/\n"}, {remote_master, ""}, {local_main, ""}},
       {"master", "origin/master exists"},
       {sym, remote_main, remote_master}},
      {"another remote",
       {{sym, "refs/remotes/upstream/main"}, {local_main, ""}, {local_master, ""}},
       {"main", "local main, no remote ref"},
       {sym, remote_main, remote_master, local_main}},
      {"local master only",
       {{local_master, ""}},
       {"master", "local master, no remote ref"},
       {sym, remote_main, remote_master, local_main, local_master}},
      {"nothing",
       {},
       {"master", "fallback default"},
       {sym, remote_main, remote_master, local_main, local_master}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    FakeTools tools;
    for (const auto& [args, out] : c.succeed) tools.on("git", args, FakeAnswer{.out = out});
    tools.otherwise("git", FakeAnswer{.err = "fatal: no\n", .code = 128});
    EXPECT_EQ(default_base_branch(dir.path()), c.want) << c.name;
    EXPECT_EQ(tools.argv("git"), c.asked) << c.name;
  }
}

TEST(GitQueries, WorkingTreeStatusWithUnusualNames) {
  TestRepo repo({.with_origin = false});
  EXPECT_TRUE(working_tree_status(repo.dir())->empty());
  repo.write("my file.txt", "x");
  repo.write("caf\xC3\xA9.txt", "y");
  repo.write("newdir/f.txt", "z");
  repo.write("README.md", "changed\n");
  repo.git({"mv", "README.md", "a -> b.md"});
  auto st = working_tree_status(repo.dir());
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_THAT(*st, ::testing::UnorderedElementsAre(StatusEntry{"RM", "a -> b.md", "README.md"},
                                                   StatusEntry{"??", "caf\xC3\xA9.txt", ""},
                                                   StatusEntry{"??", "my file.txt", ""},
                                                   StatusEntry{"??", "newdir/f.txt", ""}));
}

// With core.quotePath=false git would print a name ending in a no-break space
// raw, and trimming would turn it into another file's name.
TEST(GitQueries, WorkingTreeStatusIgnoresTheUsersQuotePath) {
  TestRepo repo({.with_origin = false});
  repo.git({"config", "core.quotePath", "false"});
  repo.write("notes", "x");
  repo.commit_all("notes");
  repo.write("notes\xC2\xA0", "y");
  repo.write("caf\xC3\xA9.txt", "z");
  auto st = working_tree_status(repo.dir());
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(*st,
            (std::vector<StatusEntry>{{"??", "caf\xC3\xA9.txt", ""}, {"??", "notes\xC2\xA0", ""}}));
}

// git 2.30 prints an option it does not know back as a line of its own and
// exits 0: no path is ever built from such an answer, and the index and the
// common folder are found all the same, in a linked worktree too.
TEST(GitQueries, PathsComeOnlyFromOptionsEveryGitKnows) {
  TestRepo repo;
  TempDir other;
  const fs::path linked = other / "wt";
  repo.git({"worktree", "add", "-q", "-b", "side", linked.string()});
  FakeTools tools;
  tools.as_git_2_30();

  auto index = index_file(repo.dir());
  ASSERT_TRUE(index.ok()) << index.error();
  EXPECT_EQ(*index, repo.dir() / ".git" / "index");
  auto linked_index = index_file(linked);
  ASSERT_TRUE(linked_index.ok()) << linked_index.error();
  EXPECT_EQ(*linked_index, repo.dir() / ".git" / "worktrees" / "wt" / "index");
  auto common = git_path_answer(linked, cmd::git_common_dir());
  ASSERT_TRUE(common.ok()) << common.error();
  EXPECT_EQ(fs::canonical(*common), fs::canonical(repo.dir() / ".git"));

  // What such an answer looks like: two lines, never a path.
  const Command newer{"git", {"rev-parse", "--path-format=absolute", "--git-path", "index"}};
  auto echoed = git_path_answer(repo.dir(), newer);
  ASSERT_FALSE(echoed.ok()) << echoed->string();
  EXPECT_EQ(echoed.error(),
            "git did not answer with one path: --path-format=absolute\n.git/index\n\nwhile "
            "running: `git rev-parse --path-format=absolute --git-path index`");
}

TEST(ParseStatusLine, Table) {
  struct Case {
    std::string line;
    std::optional<StatusEntry> want;
  } cases[] = {
      {"?? a", StatusEntry{"??", "a", ""}},
      {" M ", std::nullopt},
      {"R  old.txt -> new.txt", StatusEntry{"R ", "new.txt", "old.txt"}},
      {" M  spaced.txt ", StatusEntry{" M", "spaced.txt", ""}},
      {"?? \"my file.txt\"", StatusEntry{"??", "my file.txt", ""}},
      {"?? \"caf\\303\\251.txt\"", StatusEntry{"??", "caf\xC3\xA9.txt", ""}},
      {"?? \"q\\\"uote\\\\\\t.txt\"", StatusEntry{"??", "q\"uote\\\t.txt", ""}},
      {"R  \"a -> b.txt\" -> c.txt", StatusEntry{"R ", "c.txt", "a -> b.txt"}},
      {"R  a -> \"x -> y.txt\"", StatusEntry{"R ", "x -> y.txt", "a"}},
      {"R  \"o l d\" -> \"n e w\"", StatusEntry{"R ", "n e w", "o l d"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_status_line(c.line), c.want) << c.line;
}

TEST(ChangeKind, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"??", "new"},      {" D", "deleted"},  {"AD", "deleted"},  {"RM", "renamed"},
      {"A ", "added"},    {" M", "modified"}, {"MM", "modified"}, {"UU", "modified"},
      {"!!", "modified"}, {"  ", "modified"}, {"r ", "modified"},
  };
  for (const auto& [code, kind] : cases) {
    EXPECT_EQ(change_kind_from_status(StatusEntry{code, "p", ""}), kind) << code;
  }
}

TEST(ProtectedBranch, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"main", true},          {" Main ", true},  {"MASTER", true}, {"Develop", true},
      {"trunk", true},         {"default", true}, {"main2", false}, {"release", false},
      {"feature/main", false}, {"", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(is_protected_branch(name), want) << name;
}
TEST(Commands, TheMessageGoesOnStandardInputTheBodyOnlyWhenNotBlank) {
  const std::vector<std::string> args = {
      "-c", "core.quotePath=true", "commit", "--cleanup=verbatim", "-F", "-"};
  const std::pair<std::pair<const char*, const char*>, const char*> cases[] = {
      {{"feat: x", ""}, "feat: x\n"},
      {{"feat: x", " \n"}, "feat: x\n"},
      {{"feat: x", "body\n"}, "feat: x\n\nbody\n"},
      {{"feat: x", "body"}, "feat: x\n\nbody\n"},
      {{"feat: x\n", "\n\nbody  "}, "feat: x\n\n\n\nbody  \n"},
      {{"", "body"}, "body\n"},
  };
  for (const auto& [texts, input] : cases) {
    const auto c = cmd::git_commit(texts.first, texts.second);
    EXPECT_EQ(c.args, args);
    EXPECT_EQ(c.input, input) << texts.first << "|" << texts.second;
  }
}

// Paths go to git on standard input, NUL-ended and byte for byte, so no
// number of them overflows the argument list; they stay names, not patterns.
TEST(Commands, PathsForTheIndexGoOnStandardInput) {
  const std::vector<std::string> paths = {"a b.txt", "caf\xE9/x", ":(glob)*"};
  constexpr char kInput[] = "a b.txt\0caf\xE9/x\0:(glob)*\0";
  const std::string input(kInput, sizeof kInput - 1);
  const Command update = cmd::git_update_index(paths);
  EXPECT_EQ(update.args,
            (std::vector<std::string>{"update-index", "--add", "--remove", "-z", "--stdin"}));
  EXPECT_EQ(update.input, input);
  const Command reset = cmd::git_reset_paths(paths);
  EXPECT_EQ(reset.args,
            (std::vector<std::string>{"--literal-pathspecs", "reset", "-q",
                                      "--pathspec-from-file=-", "--pathspec-file-nul"}));
  EXPECT_EQ(reset.input, input);
}

}  // namespace
}  // namespace quenlith::services
