#include "services/branches.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>
#include <sstream>

#include "base/text.h"
#include "fixtures/fixtures.h"
#include "services/forge_json.h"
#include "services/process.h"

namespace quenlith::services {

void PrintTo(const BranchRow& r, std::ostream* os) {
  *os << "{" << r.name << " pr=" << r.pr_number.value_or("none") << " '" << r.pr_title
      << "' state=" << int(r.pr_state) << " ahead=" << r.ahead << (r.is_current ? " current" : "")
      << (r.is_protected ? " protected" : "") << (r.merged_at_tip ? " merged-at-tip" : "") << "}";
}
void PrintTo(const PrListItem& p, std::ostream* os) {
  *os << "{" << p.head_ref << " #" << p.number << " '" << p.title << "' " << int(p.state) << " "
      << p.head_oid << "}";
}

namespace {

namespace fs = std::filesystem;
using quenlith::testing::FakeAnswer;
using quenlith::testing::FakeTools;
using quenlith::testing::TestRepo;
using Args = std::vector<std::string>;
using Rows = std::vector<BranchRow>;
using S = BranchPrState;

const Args kGhList{"pr",      "list", "--state", "all",
                   "--limit", "200",  "--json",  "number,title,state,headRefName,headRefOid"};

// develop (no commits of its own), feature-a (two commits, pushed when there
// is an origin, checked out), feature-b (one local commit), main.
void build_branches(const TestRepo& repo) {
  repo.branch("develop");
  repo.checkout_new("feature-b");
  repo.commit_file("b.txt", "b", "b");
  repo.checkout("main");
  repo.checkout_new("feature-a");
  repo.commit_file("a1.txt", "1", "a1");
  repo.commit_file("a2.txt", "2", "a2");
  if (!repo.origin().empty()) repo.push("feature-a");
}

TEST(PrListItemFromJson, ReadsMembersLeniently) {
  const struct {
    std::string json;
    std::optional<PrListItem> want;
  } cases[] = {
      {R"({"number": 7, "title": "A", "state": "OPEN", "headRefName": "a"})",
       PrListItem{"a", "7", "A", S::Open}},
      {R"({"number": 8, "state": "MERGED", "headRefName": "b"})",
       PrListItem{"b", "8", "", S::Merged}},
      {R"({"number": 8, "state": "MERGED", "headRefName": "b", "headRefOid": "0a1b"})",
       PrListItem{"b", "8", "", S::Merged, "0a1b"}},
      {R"({"number": 8, "state": "MERGED", "headRefName": "b", "headRefOid": 12})",
       PrListItem{"b", "8", "", S::Merged, ""}},
      {R"({"number": -2, "title": 1, "state": "CLOSED", "headRefName": ""})",
       PrListItem{"", "0", "", S::Closed}},  // no pull request is numbered so
      {R"({"number": 2.5, "state": "open", "headRefName": "c"})",
       PrListItem{"c", "0", "", S::None}},
      {R"({"number": "9", "state": null, "headRefName": "d"})", PrListItem{"d", "0", "", S::None}},
      {R"({"title": "x", "state": "DRAFT", "headRefName": "e"})",
       PrListItem{"e", "0", "x", S::None}},
      {R"({"number": 9223372036854775808, "headRefName": "f"})", PrListItem{"f", "0", "", S::None}},
      {R"({"number": 7, "headRefName": 7})", std::nullopt},
      {R"({"number": 7})", std::nullopt},
      {R"("feature")", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pr_list_item_from_json(Json::parse(c.json)), c.want) << c.json;
  }
}

TEST(BulletLines, OneBulletPerText) {
  EXPECT_EQ(bullet_lines({}), Args{});
  EXPECT_EQ(bullet_lines({"feat: a", "", "- b"}), (Args{"- feat: a", "- ", "- - b"}));
}

TEST(ListBranches, GitHubRowsWithPullRequestsAndCounts) {
  TestRepo repo;
  build_branches(repo);
  FakeTools tools;
  tools.on("gh", {"pr", "list"}, FakeAnswer{.out = R"([
      {"number": 7, "title": "A", "state": "OPEN", "headRefName": "feature-a"},
      {"number": 3, "title": "Old A", "state": "CLOSED", "headRefName": "feature-a"},
      {"number": 5, "title": "B", "state": "DRAFT", "headRefName": "feature-b"},
      {"number": 9, "title": "no head", "state": "OPEN", "headRefName": 7},
      {"number": 2.5, "state": "MERGED", "headRefName": "develop"},
      {"number": 1, "title": "main pr", "state": "merged", "headRefName": "main"}])"});
  tools.pass_through("git");

  auto rows = list_branches(repo.dir(), "main", Forge::github());
  ASSERT_TRUE(rows.ok()) << rows.error();
  EXPECT_EQ(*rows, (Rows{
                       {"develop", "0", "", S::Merged, 0, false, true},
                       {"feature-a", "7", "A", S::Open, 2, true, false},
                       {"feature-b", "5", "B", S::None, 1, false, false},
                       {"main", "1", "main pr", S::None, 0, false, true},
                   }));
  const auto gh = tools.calls("gh");
  ASSERT_EQ(gh.size(), 1u);
  EXPECT_EQ(gh[0].args, kGhList);
  EXPECT_EQ(gh[0].cwd, repo.dir());
  // One count per branch other than the base, against the remote base.
  std::vector<Args> counts;
  for (const auto& args : tools.argv("git")) {
    if (args[0] == "rev-list") counts.push_back(args);
  }
  EXPECT_EQ(counts, (std::vector<Args>{{"rev-list", "--count", "--end-of-options",
                                        "refs/remotes/origin/main..refs/heads/develop"},
                                       {"rev-list", "--count", "--end-of-options",
                                        "refs/remotes/origin/main..refs/heads/feature-a"},
                                       {"rev-list", "--count", "--end-of-options",
                                        "refs/remotes/origin/main..refs/heads/feature-b"}}));
}

// Each row is a branch by its own name, counted against the base branch:
// tags and branches that share a short name with either change nothing.
TEST(ListBranches, NamesAndCountsAreOfTheBranchesThemselves) {
  const Rows plain = {{"develop", std::nullopt, "", S::NotChecked, 0, false, true},
                      {"feature-a", std::nullopt, "", S::NotChecked, 2, true, false},
                      {"feature-b", std::nullopt, "", S::NotChecked, 1, false, false},
                      {"main", std::nullopt, "", S::NotChecked, 0, false, true}};
  Rows with_local = plain;
  with_local.push_back({"origin/main", std::nullopt, "", S::NotChecked, 2, false, false});
  struct Case {
    const char* name;
    bool with_origin;
    std::vector<Args> same_names;  // made after build_branches
    Rows want;
  };
  const std::vector<Case> cases = {
      {"a tag origin/main at feature-a's first commit",
       true,
       {{"tag", "origin/main", "feature-a~1"}},
       plain},
      {"a local branch origin/main at feature-a",
       true,
       {{"branch", "origin/main", "feature-a"}},
       with_local},
      // git shortens a branch that shares its name with a tag to "heads/...".
      {"tags named feature-a and main",
       true,
       {{"tag", "feature-a", "main"}, {"tag", "main"}},
       plain},
      {"no origin, a tag main at feature-a's first commit",
       false,
       {{"tag", "main", "feature-a~1"}},
       plain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRepo repo({.with_origin = c.with_origin});
    build_branches(repo);
    for (const auto& args : c.same_names) repo.git(args);
    auto rows = list_branches(repo.dir(), "main", Forge::no_remote());
    ASSERT_TRUE(rows.ok()) << rows.error();
    EXPECT_EQ(*rows, c.want);
  }
}

// A pull request merged under a branch's name proves nothing about commits
// made on it since, or about new work under a reused name: only a tip equal
// to the merged head is safe to delete by force.
TEST(ListBranches, MergedAtTipOnlyWhenTheTipIsTheMergedHead) {
  TestRepo repo;
  repo.checkout_new("landed");
  const std::string landed = repo.commit_file("l.txt", "l", "landed work");
  repo.checkout_new("moved-on");
  const std::string merged_head = repo.commit_file("m.txt", "m", "merged work");
  repo.commit_file("m2.txt", "m2", "added after the merge");
  repo.checkout("main");
  repo.checkout_new("reused");
  repo.commit_file("r.txt", "r", "new work, old name");
  repo.checkout("main");
  FakeTools tools;
  tools.on("gh", {"pr", "list"},
           FakeAnswer{.out = base::format(
                          R"([
      {"number": 3, "state": "MERGED", "headRefName": "landed", "headRefOid": "{}"},
      {"number": 4, "state": "MERGED", "headRefName": "moved-on", "headRefOid": "{}"},
      {"number": 5, "state": "MERGED", "headRefName": "reused",
       "headRefOid": "1111111111111111111111111111111111111111"},
      {"number": 6, "state": "OPEN", "headRefName": "main", "headRefOid": "{}"}])",
                          landed, merged_head, repo.head_sha())});

  auto rows = list_branches(repo.dir(), "main", Forge::github());
  ASSERT_TRUE(rows.ok()) << rows.error();
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& r : *rows) got.emplace_back(r.name, r.merged_at_tip);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{
                     {"landed", true}, {"main", false}, {"moved-on", false}, {"reused", false}}));
  EXPECT_EQ((*rows)[2].pr_state, S::Merged);  // still reads "merged"
}

// A base hand-edited into repo_bases.json reaches rev-list as a ref, never as
// an option that writes a file.
TEST(ListBranches, ABaseThatLooksLikeAnOptionStaysARef) {
  TestRepo repo;
  repo.branch("topic");
  quenlith::testing::TempDir out;
  auto rows = list_branches(repo.dir(), "--output=" + (out / "leak").string(), Forge::no_remote());
  ASSERT_TRUE(rows.ok()) << rows.error();
  EXPECT_EQ((*rows)[1].ahead, 0u);
  EXPECT_TRUE(std::filesystem::is_empty(out.path()));
}

TEST(ListBranches, OtherForgesAreNotChecked) {
  TestRepo repo;
  build_branches(repo);
  FakeTools tools;
  tools.add("gh").add("az");
  for (const Forge& forge :
       {Forge::azure(), Forge::unsupported("git.example.org"), Forge::no_remote()}) {
    auto rows = list_branches(repo.dir(), "main", forge);
    ASSERT_TRUE(rows.ok()) << rows.error();
    EXPECT_EQ(*rows, (Rows{
                         {"develop", std::nullopt, "", S::NotChecked, 0, false, true},
                         {"feature-a", std::nullopt, "", S::NotChecked, 2, true, false},
                         {"feature-b", std::nullopt, "", S::NotChecked, 1, false, false},
                         {"main", std::nullopt, "", S::NotChecked, 0, false, true},
                     }))
        << forge_key(forge);
  }
  EXPECT_TRUE(tools.calls("gh").empty());
  EXPECT_TRUE(tools.calls("az").empty());
}

TEST(ListBranches, GhAnswers) {
  TestRepo repo;
  const struct {
    FakeAnswer gh;
    std::optional<std::string> error;  // none: rows without pull requests
  } cases[] = {
      {{.err = "To get started with GitHub CLI, please run:  gh auth login\n", .code = 4},
       "To get started with GitHub CLI, please run:  gh auth login\n\nwhile running: `gh pr list "
       "--state all --limit 200 --json number,title,state,headRefName,headRefOi\xE2\x80\xA6 (41 "
       "chars)`"},
      {{.out = "Welcome!\n"},
       "could not read gh output: parse error at line 1, column 1: syntax error while parsing "
       "value - invalid literal; last read: 'W'"},
      {{.out = R"({"number": 1, "headRefName": "main"})"}, std::nullopt},
      {{.out = "[]"}, std::nullopt},
  };
  for (const auto& c : cases) {
    FakeTools tools;
    tools.otherwise("gh", c.gh);
    auto rows = list_branches(repo.dir(), "main", Forge::github());
    if (c.error) {
      ASSERT_FALSE(rows.ok());
      EXPECT_EQ(rows.error(), *c.error);
    } else {
      ASSERT_TRUE(rows.ok()) << rows.error();
      EXPECT_EQ(*rows, (Rows{{"main", std::nullopt, "", S::None, 0, true, true}}));
    }
  }
}

TEST(ListBranches, NoRowForADetachedHeadOrARebase) {
  TestRepo repo(TestRepo::Options{.with_origin = false});
  repo.checkout_new("topic");
  repo.commit_file("README.md", "topic\n", "topic edit");
  repo.checkout("main");
  repo.commit_file("README.md", "main\n", "main edit");

  repo.detach();
  auto detached = list_branches(repo.dir(), "main", Forge::no_remote());
  ASSERT_TRUE(detached.ok()) << detached.error();
  EXPECT_EQ(*detached, (Rows{{"main", std::nullopt, "", S::NotChecked, 0, false, true},
                             {"topic", std::nullopt, "", S::NotChecked, 1, false, false}}));

  repo.checkout("topic");
  ASSERT_FALSE(run_cli(repo.dir(), "git", {"rebase", "main"}).ok());  // stops on the conflict
  ASSERT_NE(repo.git({"branch"}).find("(no branch, rebasing topic)"), std::string::npos);
  auto rebasing = list_branches(repo.dir(), "main", Forge::no_remote());
  ASSERT_TRUE(rebasing.ok()) << rebasing.error();
  EXPECT_EQ(*rebasing, *detached);
}

TEST(ListBranches, FailsWhenNamesCannotBeRead) {
  quenlith::testing::TempDir not_a_repo;
  auto rows = list_branches(not_a_repo.path(), "main", Forge::no_remote());
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error(),
            "fatal: not a git repository (or any of the parent directories): .git\n\nwhile "
            "running: `git branch --format=%(refname)`");
}

TEST(ResolveBaseRef, RemoteTrackingBranchWhenItExists) {
  TestRepo repo;
  repo.branch("local-only");
  TestRepo lone(TestRepo::Options{.with_origin = false});
  EXPECT_EQ(resolve_base_ref(repo.dir(), "main"), "refs/remotes/origin/main");
  EXPECT_EQ(resolve_base_ref(repo.dir(), "local-only"), "refs/heads/local-only");
  EXPECT_EQ(resolve_base_ref(repo.dir(), "gone"), "refs/heads/gone");
  EXPECT_EQ(resolve_base_ref(lone.dir(), "main"), "refs/heads/main");

  // Without origin/main the rows count against the local main.
  lone.checkout_new("topic");
  lone.commit_file("t.txt", "t", "t");
  auto rows = list_branches(lone.dir(), "main", Forge::no_remote());
  ASSERT_TRUE(rows.ok()) << rows.error();
  EXPECT_EQ(*rows, (Rows{{"main", std::nullopt, "", S::NotChecked, 0, false, true},
                         {"topic", std::nullopt, "", S::NotChecked, 1, true, false}}));
}

// --- deleting -------------------------------------------------------------------------

std::string while_running(const std::string& shown) { return "\n\nwhile running: `" + shown + "`"; }

bool has_branch(const TestRepo& repo, const std::string& name) {
  return !repo.git({"for-each-ref", "--format=%(refname)", "refs/heads/" + name}).empty();
}

// git 2.30 prints `--path-format` (2.31's) back instead of taking it: the
// check still looks in git's own folders, and a rebase in a worktree git no
// longer lists keeps its branch.
TEST(DeleteBranch, TheInUseCheckLooksInGitsFoldersUnderAnOlderGitToo) {
  TestRepo repo;
  repo.checkout_new("landed");
  const std::string merged = repo.commit_file("l.txt", "l\n", "squashed upstream");
  repo.push("landed");
  repo.checkout("main");
  repo.commit_file("l.txt", "main's own\n", "l.txt on main");
  quenlith::testing::TempDir worktrees;
  const fs::path dir = worktrees / "wt-lost";
  repo.git({"worktree", "add", "-q", dir.string(), "landed"});
  EXPECT_FALSE(run_cli(dir, "git", {"rebase", "main"}).ok());  // stops on the conflict
  const fs::path admin = repo.dir() / ".git" / "worktrees" / "wt-lost";
  fs::remove(admin / "gitdir");
  quenlith::testing::FakeTools tools;
  tools.as_git_2_30();
  const auto r = delete_branch(repo.dir(), "landed", merged);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            base::format("a rebase in {} is working on it; finish or abort that rebase first",
                         admin.string()));
  EXPECT_TRUE(has_branch(repo, "landed"));
}

// A branch that a worktree has checked out, or that a rebase or bisect
// under way in any worktree works on, is refused in our own words, forced or
// not (the cases git's own test misses are tried both ways): git misses a
// worktree whose "gitdir" file is gone, and a state file it cannot read. The merged head a branch
// was listed at is a promise about that moment only: a commit made on it since hands the decision
// back to "git branch -d".
TEST(DeleteBranch, ByForceOnlyWhileAtTheMergedHeadAndInUseNowhere) {
  struct Expect {
    std::string text;  // "" when the branch is deleted
    bool ours = true;  // the whole message, else a part of git's refusal
  };
  struct Case {
    const char* name;
    std::vector<bool> give_merged_head;
    // Changes the repository after the listing; returns the outcome.
    std::function<Expect(TestRepo&)> after_listing;
  };
  const std::vector<bool> both = {true, false};
  quenlith::testing::TempDir worktrees;
  const auto rebasing_in = [](const std::string& where) {
    return Expect{
        base::format("a rebase in {} is working on it; finish or abort that rebase first", where)};
  };
  const auto bisecting_in = [](const std::string& where) {
    return Expect{
        base::format("a bisect in {} returns to it when it ends; end that bisect first", where)};
  };
  // main gets its own l.txt, so replaying landed on it stops on a conflict;
  // and since main is then no ancestor of landed, a bisect between the two
  // checks out their merge base first. Either leaves HEAD detached while
  // landed is the command's: in the repository (`worktree` "") or in a new
  // worktree of that name. Returns where it runs.
  const auto start = [&](TestRepo& r, const std::string& worktree,
                         const std::vector<std::string>& command) {
    r.commit_file("l.txt", "main's own\n", "l.txt on main");
    fs::path dir = r.dir();
    if (worktree.empty()) {
      r.checkout("landed");
    } else {
      dir = worktrees / worktree;
      r.git({"worktree", "add", "-q", dir.string(), "landed"});
    }
    (void)run_cli(dir, "git", command);
    EXPECT_FALSE(run_cli(dir, "git", {"symbolic-ref", "-q", "HEAD"}).ok());
    return dir.string();
  };
  const std::vector<Case> cases = {
      {"still at the merged head", {true}, [](TestRepo&) { return Expect{}; }},
      {"a commit made since",
       {true},
       [](TestRepo& r) {
         r.checkout("landed");
         r.commit_file("later.txt", "later\n", "made in another window");
         r.checkout("main");
         return Expect{"is not fully merged", false};
       }},
      {"checked out here",
       {true},
       [](TestRepo& r) {
         r.checkout("landed");
         return Expect{"it is checked out in " + r.path_text()};
       }},
      {"checked out in another worktree",
       {true},
       [&](TestRepo& r) {
         r.git({"worktree", "add", "-q", (worktrees / "wt").string(), "landed"});
         return Expect{"it is checked out in " + (worktrees / "wt").string()};
       }},
      {"a rebase here stopped on a conflict",
       {true},
       [&](TestRepo& r) {
         return rebasing_in(start(r, "", {"rebase", "main"}));
       }},
      {"a patch-based rebase here stopped on a conflict",
       {true},
       [&](TestRepo& r) {
         return rebasing_in(start(r, "", {"rebase", "--apply", "main"}));
       }},
      {"a rebase in another worktree",
       {true},
       [&](TestRepo& r) {
         return rebasing_in(start(r, "wt-rebase", {"rebase", "main"}));
       }},
      // git no longer lists that worktree, and "branch -d" would take it.
      {"a rebase in a worktree whose gitdir file is gone", both,
       [&](TestRepo& r) {
         start(r, "wt-lost", {"rebase", "main"});
         const fs::path admin = r.dir() / ".git" / "worktrees" / "wt-lost";
         fs::remove(admin / "gitdir");
         return rebasing_in(admin.string());
       }},
      {"a bisect here",
       {true},
       [&](TestRepo& r) {
         return bisecting_in(start(r, "", {"bisect", "start", "landed", "main"}));
       }},
      {"a bisect in another worktree",
       {true},
       [&](TestRepo& r) {
         return bisecting_in(start(r, "wt-bisect", {"bisect", "start", "landed", "main"}));
       }},
      {"a rebase of a branch stacked on it, moving it on the way",
       {true},
       [&](TestRepo& r) {
         r.checkout("landed");
         r.checkout_new("stacked");
         r.commit_file("s.txt", "s\n", "stacked work");
         r.checkout("main");
         r.commit_file("l.txt", "main's own\n", "l.txt on main");
         r.checkout("stacked");
         EXPECT_FALSE(run_cli(r.dir(), "git", {"rebase", "--update-refs", "main"}).ok());
         return rebasing_in(r.path_text());
       }},
      // Another user's state file, say: it may name the branch.
      {"a rebase state file that cannot be read", both,
       [](TestRepo& r) {
         const fs::path file = r.dir() / ".git" / "rebase-merge" / "head-name";
         fs::create_directories(file);
         return Expect{"it may be in use: " + file.string() + " cannot be read"};
       }},
      {"a rebase of another branch",
       {true},
       [&](TestRepo& r) {
         r.commit_file("l.txt", "main's own\n", "l.txt on main");
         r.git({"checkout", "-q", "-b", "other", "main~1"});
         r.commit_file("l.txt", "other\n", "l.txt on other");
         EXPECT_FALSE(run_cli(r.dir(), "git", {"rebase", "main"}).ok());
         return Expect{};
       }},
      // Squash-merged upstream, so git sees it in neither HEAD nor (without
      // one) its upstream.
      {"no merged head: git decides",
       {false},
       [](TestRepo& r) {
         r.git({"branch", "--unset-upstream", "landed"});
         return Expect{"is not fully merged", false};
       }},
  };
  for (const auto& c : cases) {
    for (const bool give_merged_head : c.give_merged_head) {
      SCOPED_TRACE(base::format("{}, {}", c.name, give_merged_head ? "forced" : "not forced"));
      TestRepo repo;
      repo.checkout_new("landed");
      const std::string merged = repo.commit_file("l.txt", "l\n", "squashed upstream");
      repo.push("landed");
      repo.checkout("main");
      const Expect expect = c.after_listing(repo);
      const std::string tip = base::trim(repo.git({"rev-parse", "refs/heads/landed"}));

      auto r = delete_branch(repo.dir(), "landed", give_merged_head ? merged : "");
      if (expect.text.empty()) {
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_FALSE(has_branch(repo, "landed"));
        // Its tracking settings go with it, as with "git branch -D".
        const std::string config = quenlith::testing::read_file(repo.dir() / ".git" / "config");
        EXPECT_FALSE(base::contains(config, "[branch \"landed\"]")) << config;
        EXPECT_TRUE(base::contains(config, "[branch \"main\"]")) << config;
      } else if (expect.ours) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), expect.text);
        EXPECT_EQ(base::trim(repo.git({"rev-parse", "refs/heads/landed"})), tip);
      } else {
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(base::contains(r.error(), expect.text)) << r.error();
        EXPECT_TRUE(
            base::ends_with(r.error(), while_running("git branch -d --end-of-options landed")))
            << r.error();
        EXPECT_EQ(base::trim(repo.git({"rev-parse", "refs/heads/landed"})), tip);
      }
      for (const char* wt : {"wt", "wt-rebase", "wt-lost", "wt-bisect"}) {
        if (fs::exists(worktrees / wt)) fs::remove_all(worktrees / wt);
      }
    }
  }
}

// A branch row named like an option (a ref any tool can write) is deleted as
// that branch and nothing else: no option of git takes effect, no file is
// written, the other refs stay.
TEST(DeleteBranch, ABranchNamedLikeAnOptionIsOnlyEverThatBranch) {
  quenlith::testing::TempDir out;
  const std::vector<std::string> names = {"--output=" + (out / "leak").string(), "-r", "--force",
                                          "-D", "--remotes"};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    TestRepo repo;
    const std::string main = repo.head_sha();
    const std::string refs_before = repo.git({"for-each-ref", "--format=%(refname) %(objectname)"});
    const auto refs_now = [&] {
      return repo.git({"for-each-ref", "--format=%(refname) %(objectname)"});
    };

    // Merged into HEAD: "-d" deletes it.
    repo.git({"update-ref", "refs/heads/" + name, "main"});
    auto r = delete_branch(repo.dir(), name, "");
    EXPECT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(refs_now(), refs_before);

    // Listed merged at its tip, and still there: deleted by force.
    repo.git({"update-ref", "refs/heads/" + name, "main"});
    r = delete_branch(repo.dir(), name, main);
    EXPECT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(refs_now(), refs_before);

    // Moved since it was listed: git refuses it by its name.
    const std::string moved =
        base::trim(repo.git({"commit-tree", "HEAD^{tree}", "-p", "HEAD", "-m", "later"}));
    repo.git({"update-ref", "refs/heads/" + name, moved});
    r = delete_branch(repo.dir(), name, main);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::contains(r.error(), "is not fully merged")) << r.error();
    EXPECT_EQ(base::trim(repo.git({"rev-parse", "refs/heads/" + name})), moved);

    EXPECT_TRUE(fs::is_empty(out.path()));
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
  }
}

// gh's list is read for what the rows use: 15 MB of tiny values is refused
// once it would keep too many, with little memory held.
TEST(ListBranches, KeepsLittleOfAHugeListUnderTheStop) {
  TestRepo repo;
  FakeTools tools;
  tools.otherwise("gh", FakeAnswer{.script = "printf '['; yes 0, | head -n 7500000 | tr -d "
                                             "'\\n'; printf '0]'"});
  const auto refused = [&] {
    auto rows = list_branches(repo.dir(), "main", Forge::github());
    return !rows.ok() &&
           rows.error() == "could not read gh output: it holds more than 500000 values";
  };
  const auto bounded = testing::within_memory(128 << 20, refused);
  if (bounded) {
    EXPECT_TRUE(*bounded) << "more than 128 MB held, or another outcome";
  } else {
    EXPECT_TRUE(refused());
  }
}

}  // namespace
}  // namespace quenlith::services
