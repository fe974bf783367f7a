#include "services/release.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "fixtures/fixtures.h"
#include "services/probe.h"

namespace quenlith::services {
namespace {

using quenlith::testing::FakeAnswer;
using quenlith::testing::FakeTools;
using quenlith::testing::TempDir;
using quenlith::testing::TestRepo;
using quenlith::testing::write_file;
using Args = std::vector<std::string>;
using Refs = std::vector<std::string>;

TEST(PrRefsInSubjects, LastReferenceOfEachSubjectOnce) {
  const struct {
    std::vector<std::string> subjects;
    Refs want;
  } cases[] = {
      {{"feat: login (#7)", "fix: typo (#7)", "chore: bump (#8)"}, {"#7", "#8"}},
      {{"Merge (#12) (#x)"}, {}},  // only the last "(#" counts
      {{"odd (#)"}, {}},
      {{"padded (#0042)"}, {"#0042"}},
      {{"text (#5"}, {}},
      {{"two (#3) and (#4) here"}, {"#4"}},
      {{"nested (#(#9)"}, {"#9"}},
      {{"spaced (# 9)", "signed (#+9)", "plain #10"}, {}},
      {{"ünïcode (#١٢)"}, {}},  // Arabic-Indic digits are not ASCII digits
      {{}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pr_refs_in_subjects(c.subjects), c.want) << ::testing::PrintToString(c.subjects);
  }
}

TEST(ReleaseStatusText, EveryCondition) {
  const struct {
    ReleaseInfo info;
    std::string want;
  } cases[] = {
      {{{"#1"}, "v1.0", 4, false}, "not released from here"},
      {{{}, "v1.0", 3, true}, "3 commits since v1.0"},
      {{{}, "v1.0", 1, true}, "1 commit since v1.0"},
      {{{"#41"}, "v1.0", 1, true}, "1 commit since v1.0 (#41)"},
      {{{"#12", "#14"}, "1.2.0", 3, true}, "3 commits since 1.2.0 (#12, #14)"},
      {{{}, std::nullopt, 3, true}, "3 commits, never tagged"},
      {{{"#2"}, std::nullopt, 1, true}, "1 commit, never tagged (#2)"},
      {{{}, "v2", 0, true}, "released at v2"},
      {{{"#9"}, "v2", 0, true}, "released at v2"},  // references only with commits
      {{{}, std::nullopt, 0, true}, "never released"},
      // Thousands of references would make a status line of hundreds of KB.
      {{{"#1", "#2", "#3", "#4", "#5", "#6", "#7", "#8", "#9", "#10"}, "v3", 10, true},
       "10 commits since v3 (#1, #2, #3, #4, #5, #6, #7, #8, #9, #10)"},
      {{{"#1", "#2", "#3", "#4", "#5", "#6", "#7", "#8", "#9", "#10", "#11", "#12"},
        "v3",
        12,
        true},
       "12 commits since v3 (#1, #2, #3, #4, #5, #6, #7, #8, #9, #10 and 2 more)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(release_status_text(c.info), c.want);
  }
}

TEST(HasReleasePipeline, EachMarkerCountsAndLookalikesDoNot) {
  for (const char* rel : kReleasePipelineFiles) {
    TempDir repo;
    write_file(repo / rel, "");
    EXPECT_TRUE(has_release_pipeline(repo.path(), false)) << rel;
  }
  TempDir folder;
  std::filesystem::create_directories(folder / ".pipelines/release.yaml");
  EXPECT_TRUE(has_release_pipeline(folder.path(), false));

  TempDir other;
  for (const char* rel : {"scripts/release.bash", ".github/workflows/Release.yml", "release.sh",
                          ".github/release.yml", "azure-pipelines.yml"}) {
    write_file(other / rel, "");
  }
  EXPECT_FALSE(has_release_pipeline(other.path(), false));
  EXPECT_TRUE(has_release_pipeline(other.path(), true));
}

TEST(ReadReleaseInfo, NoTagNoMarkerReadsNoLog) {
  TestRepo repo;
  FakeTools tools;
  tools.pass_through("git");
  EXPECT_EQ(read_release_info(repo.dir(), "main"), ReleaseInfo{});
  EXPECT_EQ(tools.argv("git"),
            (std::vector<Args>{{"describe", "--tags", "--abbrev=0", "--end-of-options",
                                "refs/remotes/origin/main"}}));
}

TEST(ReadReleaseInfo, MarkerWithoutTagCountsTheWholeRemoteBase) {
  TestRepo repo;
  repo.commit_file("scripts/release.sh", "#!/bin/sh\n", "add release script (#3)");
  repo.commit_file("a.txt", "a", "feat: a (#5)");
  repo.git({"commit", "-q", "--allow-empty", "--allow-empty-message", "-m", ""});
  repo.push("main");
  repo.commit_file("b.txt", "b", "local only (#9)");  // not on origin/main

  FakeTools tools;
  tools.pass_through("git");
  const ReleaseInfo info = read_release_info(repo.dir(), "main");
  EXPECT_EQ(info, (ReleaseInfo{{"#5", "#3"}, std::nullopt, 3, true}));
  EXPECT_EQ(release_status_text(info), "3 commits, never tagged (#5, #3)");
  EXPECT_EQ(
      tools.argv("git"),
      (std::vector<Args>{
          {"describe", "--tags", "--abbrev=0", "--end-of-options", "refs/remotes/origin/main"},
          {"log", "--format=%s", "--end-of-options", "refs/remotes/origin/main"}}));
}

TEST(ReadReleaseInfo, TaggedBase) {
  TestRepo repo;
  repo.tag("v1.0");
  {
    FakeTools tools;
    tools.pass_through("git");
    const ReleaseInfo info = read_release_info(repo.dir(), "main");
    EXPECT_EQ(info, (ReleaseInfo{{}, "v1.0", 0, true}));
    EXPECT_EQ(release_status_text(info), "released at v1.0");
    EXPECT_EQ(tools.argv("git"),
              (std::vector<Args>{{"describe", "--tags", "--abbrev=0", "--end-of-options",
                                  "refs/remotes/origin/main"},
                                 {"log", "--format=%s", "--end-of-options",
                                  "refs/tags/v1.0..refs/remotes/origin/main"}}));
  }
  repo.commit_file("login.txt", "x", "feat: login (#41)");
  repo.push("main");
  EXPECT_EQ(release_status_text(read_release_info(repo.dir(), "main")),
            "1 commit since v1.0 (#41)");
}

// A tag named like an option stays a revision: read as "--output", the log
// would write its subjects into a file and count nothing.
TEST(ReadReleaseInfo, ATagNamedLikeAnOptionIsARevision) {
  TestRepo repo;
  repo.git({"update-ref", "refs/tags/--output=x", "HEAD"});
  repo.commit_file("login.txt", "x", "feat: login (#41)");
  repo.push("main");
  std::filesystem::create_directory(repo.dir() / "x..origin");
  EXPECT_EQ(read_release_info(repo.dir(), "main"), (ReleaseInfo{{"#41"}, "--output=x", 1, true}));
  EXPECT_FALSE(std::filesystem::exists(repo.dir() / "x..origin" / "main"));
}

// Names that git would read as something else than origin's branch and the
// tag describe found: the status still counts origin's base since that tag.
TEST(ReadReleaseInfo, OnlyOriginsBranchAndTheFoundTagAreRead) {
  struct Case {
    const char* name;
    std::vector<Args> refs;  // made after the two pushed commits
    ReleaseInfo want;
  };
  const std::vector<Case> cases = {
      {"a tag origin/main on a commit origin never had",
       {{"checkout", "-q", "-b", "side"},
        {"commit", "-q", "--allow-empty", "-m", "side work (#9)"},
        {"tag", "origin/main"},
        {"checkout", "-q", "main"}},
       {{"#6", "#5"}, "v1.0", 2, true}},
      {"a local branch origin/main behind origin's",
       {{"branch", "origin/main", "v1.0"}},
       {{"#6", "#5"}, "v1.0", 2, true}},
      // describe finds the tag "HEAD"; read short, it would be the checkout.
      {"the last tag is named HEAD",
       {{"tag", "-d", "v1.0"}, {"tag", "HEAD", "main~2"}},
       {{"#6", "#5"}, "HEAD", 2, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRepo repo;
    repo.tag("v1.0");
    repo.commit_file("a.txt", "a", "feat: a (#5)");
    repo.commit_file("b.txt", "b", "feat: b (#6)");
    repo.push("main");
    for (const auto& args : c.refs) repo.git(args);
    EXPECT_EQ(read_release_info(repo.dir(), "main"), c.want);
  }
}

TEST(ReadReleaseInfo, MarkerButNoRemoteBase) {
  // Without origin both describe and log fail: the repository still
  // releases, it just has nothing to show.
  TestRepo repo(TestRepo::Options{.with_origin = false});
  repo.commit_file(".github/workflows/release.yml", "on: push\n", "ci (#1)");
  const ReleaseInfo info = read_release_info(repo.dir(), "main");
  EXPECT_EQ(info, (ReleaseInfo{{}, std::nullopt, 0, true}));
  EXPECT_EQ(release_status_text(info), "never released");
}

// A git whose remote base is tagged "v1.0" and whose log prints what the
// bash `script` prints.
void fake_tagged_log(FakeTools& tools, const std::string& script) {
  tools.on("git", {"describe"}, FakeAnswer{.out = "v1.0\n"});
  tools.on("git", {"log"}, FakeAnswer{.script = script});
}

// Every line of a long log is looked at once: references repeat across
// thousands of subjects and still come out once, in order, and blank or
// white-space-only lines (a "\r" before the line break included) count for
// nothing.
TEST(ReadReleaseInfo, ALongLogCountsEverySubjectAndEachReferenceOnce) {
  TempDir repo;
  FakeTools tools;
  fake_tagged_log(tools,
                  "for i in $(seq 1 30000); do printf 'feat: change %d (#%d)\\r\\n "
                  "\\t\\n' $i $(( (30001 - i) % 7000 )); done; printf '\\n\\n'");
  const ReleaseInfo info = read_release_info(repo.path(), "main");
  EXPECT_EQ(info.commits_since_tag, 30000u);
  ASSERT_EQ(info.pr_refs.size(), 7000u);
  // Newest first: (30001 - 1) % 7000 = 2000, then 1999, ... down to 0, then 6999.
  EXPECT_EQ(info.pr_refs[0], "#2000");
  EXPECT_EQ(info.pr_refs[2000], "#0");
  EXPECT_EQ(info.pr_refs[2001], "#6999");
  EXPECT_EQ(info.pr_refs.back(), "#2001");
}

// The subjects are read from git's output as it stands, not copied into a
// converted text, a list of lines and a list of subjects beside it: 60 MB of
// log is read in 150 MB, where those copies took over 200 MB.
TEST(ReadReleaseInfo, HoldsALongLogOnce) {
  TempDir repo;
  FakeTools tools;
  // 1,000,000 subjects of 60 bytes, one reference among them.
  fake_tagged_log(tools,
                  "printf 'fix: the release (#1)\\n'; yes 'feat: an ordinary change "
                  "with an ordinary subject line here' | head -n 999999");
  const auto held = quenlith::testing::within_memory(std::size_t{150} << 20, [&] {
    const ReleaseInfo info = read_release_info(repo.path(), "main");
    return info == ReleaseInfo{{"#1"}, "v1.0", 1000000, true};
  });
  if (!held) GTEST_SKIP() << "no address-space limit under the address sanitizer";
  EXPECT_TRUE(*held);
}

// One subject of 150 MB on the base: the sidebar's probe reads past all but
// its start, in far less memory than the subject, and finds references in
// what it kept.
TEST(ReadReleaseInfo, AHugeSubjectCostsTheProbeOnlyItsKeptStart) {
  TestRepo repo;
  repo.commit_file("scripts/release.sh", "#!/bin/sh\n", "release script (#3)");
  FakeTools tools;
  tools.on("git", {"log"},
           FakeAnswer{.script = "printf 'fix: after (#9)\\nfeat: huge (#7) '; head -c 157286400 "
                                "/dev/zero | tr '\\0' x; printf ' (#8)\\nrelease script (#3)\\n'"});
  tools.pass_through("git");
  const auto held = quenlith::testing::within_memory(std::size_t{64} << 20, [&] {
    return probe_repo(repo.dir()).release == ReleaseInfo{{"#9", "#7", "#3"}, std::nullopt, 3, true};
  });
  if (!held) GTEST_SKIP() << "no address-space limit under the address sanitizer";
  EXPECT_TRUE(*held);
}

// The same with real git: a reference past the kept start of a subject is
// not looked for, the last one within it is.
TEST(ReadReleaseInfo, ALongSubjectIsReadAsItsStart) {
  TestRepo repo;
  repo.commit_file("scripts/release.sh", "#!/bin/sh\n", "release script (#3)");
  repo.commit_file("a.txt", "a",
                   "feat: long (#7) " + std::string(kSubjectKept, 'x') + " (#8) and more");
  repo.push("main");
  EXPECT_EQ(read_release_info(repo.dir(), "main"),
            (ReleaseInfo{{"#7", "#3"}, std::nullopt, 3, true}));
}

}  // namespace
}  // namespace quenlith::services
