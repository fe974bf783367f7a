#include "flow/scan_step.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "base/text.h"
#include "fixtures/fixtures.h"
#include "flow/executor.h"
#include "services/commands.h"
#include "services/diff_parse.h"
#include "services/probe.h"
#include "services/process.h"

namespace quenlith::flow {
namespace {

using quenlith::testing::TestRepo;
using services::StatusEntry;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kNothing = "No changes in the working tree \xE2\x80\x94 nothing to commit.";

RunState with_vars(std::map<std::string, std::string> vars) {
  RunState s;
  s.vars = std::move(vars);
  return s;
}

std::vector<StatusEntry> status_of(const TestRepo& repo) {
  auto st = services::working_tree_status(repo.dir());
  EXPECT_TRUE(st.ok());
  return st.ok() ? *st : std::vector<StatusEntry>{};
}

std::vector<std::string> artifact_names(const StepDone& d) {
  std::vector<std::string> names;
  for (const auto& [name, value] : d.artifacts) names.push_back(name);
  return names;
}

std::string artifact(const StepDone& d, const std::string& name) {
  for (const auto& [n, v] : d.artifacts) {
    if (n == name) return v;
  }
  ADD_FAILURE() << "no artifact " << name;
  return {};
}

// --- per-entry texts -----------------------------------------------------------------

TEST(ScanTexts, PerEntryLinesAndItems) {
  struct Case {
    StatusEntry entry;
    std::string note, change;
  } cases[] = {
      {{" M", "src/app", ""}, "src/app\tmodified", "  modified  src/app"},
      {{"??", "new file.txt", ""}, "new file.txt\tnew", "  new       new file.txt"},
      {{"R ", "b.txt", "a.txt"}, "b.txt\trenamed", "  renamed   b.txt"},
      {{" D", "gone", ""}, "gone\tdeleted", "  deleted   gone"},
      {{"A ", "caf\xC3\xA9", ""}, "caf\xC3\xA9\tadded", "  added     caf\xC3\xA9"},
      // The note keeps the bytes; what a person reads shows the line break.
      {{"??", "a\nb", ""}, "a\nb\tnew", "  new       \"a\\nb\""},
  };
  std::vector<StatusEntry> entries;
  for (const auto& c : cases) {
    EXPECT_EQ(file_note_line(c.entry), c.note);
    EXPECT_EQ(change_list_line(c.entry), c.change);
    entries.push_back(c.entry);
  }
  const auto items = file_items_from_status(entries);
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(items[1], (FileItem{"new file.txt", "new file.txt", "new", true}));
  EXPECT_EQ(items[2], (FileItem{"b.txt", "b.txt", "renamed", true, "a.txt"}));
  EXPECT_EQ(items[5], (FileItem{"a\nb", "\"a\\nb\"", "new", true}));
  EXPECT_THAT(untracked_paths(entries), ElementsAre(cases[1].entry, cases[5].entry));
}

TEST(ScanTexts, FileNoteForPath) {
  using namespace std::string_literals;
  const std::map<std::string, std::string> vars = {
      {"file_notes",
       "a.txt.bak\tnew\0a.txt\t\0b.txt\tdeleted\0b.txt\tnew\0sp ace\trenamed\0t\tab\tnew\0"
       "line\nbreak\tadded\0cr\r\tdeleted"s}};
  struct Case {
    std::string path, want;
  } cases[] = {
      {"a.txt", ""},          // the tab must follow the path directly; empty note kept
      {"a.txt.bak", "new"},   // no prefix confusion the other way round
      {"b.txt", "deleted"},   // first match wins
      {"sp ace", "renamed"},  // paths with spaces
      {"c.txt", "modified"},  // not noted
      {"", "modified"},
      {"t", "modified"},  // a tab inside a path: the kind follows the last
                          // one
      {"t\tab", "new"},
      {"line\nbreak", "added"},  // a record ends at a NUL only
      {"line", "modified"},
      {"cr\r", "deleted"},
      {"cr", "modified"},
  };
  const FileNotes notes(vars);
  for (const auto& c : cases) {
    EXPECT_EQ(file_note_for_path(vars, c.path), c.want) << c.path;
    EXPECT_EQ(notes.kind_of(c.path), c.want) << c.path;
  }
  EXPECT_EQ(file_note_for_path({}, "a.txt"), "modified");
}

// --- collect_working_diff -----------------------------------------------------------

TEST(CollectWorkingDiff, AddsEveryNewFileAndLeavesTheIndexAlone) {
  TestRepo repo;
  repo.write("README.md", "# test\nchanged\n");
  repo.write("with space.txt", "spaced content\n");
  repo.write("newdir/caf\xC3\xA9.txt", "accented content\n");
  repo.write("newdir/sub/deep.txt", "deep content\n");
  repo.write("blob.bin", std::string("\0\x01\x02 binary", 10));
  const auto entries = working_tree_files(repo.path_text());
  ASSERT_TRUE(entries.ok()) << entries.error();
  ASSERT_EQ(entries->size(), 5u);

  auto diff = collect_working_diff(repo.path_text(), *entries);
  ASSERT_TRUE(diff.ok()) << diff.error();
  const std::string& d = *diff;
  EXPECT_THAT(d, StartsWith(repo.git({"diff", "HEAD", "--unified=3"})));
  const std::vector<std::string> in_order = {
      "+changed", "Binary files /dev/null and b/blob.bin differ", "+accented content",
      "+deep content", "+spaced content"};
  std::size_t at = 0;
  for (const auto& piece : in_order) {
    const std::size_t found = d.find(piece, at);
    ASSERT_NE(found, std::string::npos) << piece << " missing or out of order in:\n" << d;
    at = found;
  }
  EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "");
  EXPECT_EQ(status_of(repo), *entries);
}

TEST(CollectWorkingDiff, NoNewFileOnceTheTrackedDiffFillsTheCap) {
  TestRepo repo;
  std::string big;
  while (big.size() < 70000) big += "a line of the big tracked change\n";
  repo.write("README.md", big);
  repo.write("new.txt", "fresh\n");
  const std::string head_diff = repo.git({"diff", "HEAD", "--unified=3"});

  auto diff = collect_working_diff(repo.path_text(), status_of(repo));
  ASSERT_TRUE(diff.ok());
  EXPECT_EQ(*diff, services::cap_output(head_diff));
  EXPECT_THAT(*diff, Not(HasSubstr("+fresh")));
  EXPECT_THAT(*diff, EndsWith(base::format("truncated at 60000 of {} bytes\xE2\x80\xA6]",
                                           head_diff.size())));
}

TEST(CollectWorkingDiff, HoldsNoMoreOfAHugeDiffThanItShows) {
  // 200,000 lines of 1,000 bytes, from the tracked diff or from a new file's.
  const std::string huge = "yes \"$(printf '%0999d' 0)\" | head -c 200000000";
  const std::string header = "diff --git a/big.txt b/big.txt\n";
  struct Case {
    const char* name;
    std::string script;
    std::size_t size;
  };
  const Case cases[] = {
      {"tracked", "case \"$*\" in *HEAD*) " + huge + ";; esac", 200000000},
      {"new file", "case \"$*\" in *-O/dev/null*) printf '" + header + "'; " + huge + ";; esac",
       header.size() + 200000000},
  };
  for (const auto& c : cases) {
    testing::FakeTools tools;
    tools.otherwise("git", testing::FakeAnswer{.script = c.script});
    testing::TempDir dir;
    testing::write_file(dir / "big.txt", "big\n");
    const std::string note =
        base::format("\n\n[\xE2\x80\xA6truncated at 60000 of {} bytes\xE2\x80\xA6]", c.size);
    const auto ok = testing::within_memory(100 << 20, [&] {
      auto diff = collect_working_diff(dir.path().string(), {{"??", "big.txt", ""}});
      return diff.ok() && diff->size() == 60000 + note.size() && base::ends_with(*diff, note);
    });
    if (!ok) GTEST_SKIP() << "address space limits do not work under the sanitizer";
    EXPECT_TRUE(*ok) << c.name;
  }
}

// The new files' diff as one no-index diff per file printed it: what the
// scan must still give, byte for byte.
std::string one_by_one(const TestRepo& repo, const std::vector<StatusEntry>& entries) {
  auto head = services::run_cli_kept(repo.dir(), services::cmd::git_diff_head_unified());
  EXPECT_TRUE(head.ok());
  services::KeptText diff = head.ok() ? *head : services::KeptText{};
  for (const auto& e : entries) {
    if (e.code != "??") continue;
    if (diff.size >= services::kOutputCap) break;
    auto r = services::run_captured(repo.dir(), services::cmd::git_diff_no_index(e.path));
    if (r.ok()) diff.append_output(r->out, r->out_size);
  }
  return services::cap_output(diff);
}

std::size_t calls_with(const testing::FakeTools& tools, const std::string& arg) {
  std::size_t n = 0;
  for (const auto& argv : tools.argv("git")) n += std::count(argv.begin(), argv.end(), arg);
  return n;
}

// Every kind of new file, under configs that change how git prints a diff,
// comes out as its own no-index diff did; the repository's index and object
// store are not written.
TEST(CollectWorkingDiff, NewFilesComeOutAsEachOnItsOwnWhateverTheConfig) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> config;
  };
  const Case cases[] = {
      {"plain", {}},
      {"no prefix", {{"diff.noprefix", "true"}}},
      {"mnemonic prefix", {{"diff.mnemonicPrefix", "true"}}},
      {"order file", {{"diff.orderFile", "order.txt"}}},
      {"exec bit not trusted", {{"core.fileMode", "false"}}},
      {"colour and an external diff", {{"color.ui", "always"}, {"diff.external", "false"}}},
      {"line ends converted", {{"core.autocrlf", "true"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRepo repo;
    repo.write("README.md", "# test\nchanged\n");
    repo.write("order.txt", "x.sh\nempty\n*\n");
    repo.write("sp ace\ttab\nnl\"q\\b", "odd name\n");
    repo.write("caf\xC3\xA9.txt", "accented\n");
    repo.write("bad\xFF", "not UTF-8\n");
    repo.write("-dash", "looks like an option\n");
    repo.write("blob.bin", std::string("\0\x01\x02 binary", 10));
    repo.write("empty", "");
    repo.write("no-newline.txt", "last line");
    repo.write("sub/deep/x.txt", "deep\n");
    repo.write("x.sh", "#!/bin/sh\n");
    fs::permissions(repo.dir() / "x.sh", fs::perms::owner_exec, fs::perm_options::add);
    fs::create_symlink("caf\xC3\xA9.txt", repo.dir() / "link");
    fs::create_symlink("nowhere", repo.dir() / "dangling");
    repo.git({"init", "-q", "nested"});
    repo.write("nested/inside.txt", "in a repository of its own\n");
    for (const auto& [key, value] : c.config) repo.git({"config", key, value});

    const auto entries = working_tree_files(repo.path_text());
    ASSERT_TRUE(entries.ok()) << entries.error();
    const std::string index = repo.read(".git/index");
    const auto objects = quenlith::testing::folder_bytes(repo.dir() / ".git" / "objects");

    auto diff = collect_working_diff(repo.path_text(), *entries);
    ASSERT_TRUE(diff.ok()) << diff.error();
    // The mode shown is the one the commit's staging gives: where the
    // executable bit is not trusted, not the one a no-index diff reads.
    const std::string mode = base::contains(repo.git({"config", "--get", "core.fileMode"}), "false")
                                 ? "100644"
                                 : "100755";
    std::string want = one_by_one(repo, *entries);
    const std::string exec_head = "diff --git a/x.sh b/x.sh\nnew file mode ";
    want.replace(want.find(exec_head) + exec_head.size(), 6, mode);
    EXPECT_EQ(*diff, want);
    EXPECT_THAT(*diff, HasSubstr(exec_head + mode + "\n"));
    EXPECT_THAT(*diff, HasSubstr("diff --git a/link b/link\nnew file mode 120000\n"));
    EXPECT_THAT(*diff, HasSubstr("Binary files /dev/null and b/blob.bin differ\n"));
    EXPECT_EQ(repo.read(".git/index"), index);
    EXPECT_EQ(quenlith::testing::folder_bytes(repo.dir() / ".git" / "objects"), objects);
    // Entries out of the index's order are diffed one by one: the same mode.
    auto reversed = *entries;
    std::reverse(reversed.begin(), reversed.end());
    auto one_each = collect_working_diff(repo.path_text(), reversed);
    ASSERT_TRUE(one_each.ok()) << one_each.error();
    EXPECT_THAT(*one_each, HasSubstr(exec_head + mode + "\n"));
    repo.git({"add", "x.sh"});
    EXPECT_THAT(repo.git({"ls-files", "-s", "x.sh"}), StartsWith(mode + " "));
  }
}

// However many new files, their diff costs the same few processes, stops
// at the cap where one diff per file stopped, and skips a file gone since
// the listing.
TEST(CollectWorkingDiff, ANewFolderCostsAFewProcessesWhateverItsSize) {
  struct Case {
    int files;
    bool capped;
  };
  for (const auto& c : {Case{8, false}, Case{800, true}}) {
    SCOPED_TRACE(c.files);
    TestRepo repo;
    repo.write("README.md", "# test\nchanged\n");
    for (int i = 0; i < c.files; ++i) {
      repo.write(base::format("gen/file{}.txt", 1000 + i),
                 base::format("generated line {} of a new folder\n", i) + std::string(80, 'x'));
    }
    const auto entries = working_tree_files(repo.path_text());
    ASSERT_TRUE(entries.ok());
    repo.remove("gen/file1003.txt");
    const std::string want = one_by_one(repo, *entries);

    testing::FakeTools tools;
    tools.pass_through("git");
    auto diff = collect_working_diff(repo.path_text(), *entries);
    ASSERT_TRUE(diff.ok()) << diff.error();
    EXPECT_EQ(*diff, want);
    // HEAD, stat, against HEAD, mark, diff; then what the files hold: where
    // the index is, hashed into a copy of it, listed.
    EXPECT_EQ(tools.argv("git").size(), 8u);
    EXPECT_EQ(calls_with(tools, "--no-index"), 0u);
    EXPECT_THAT(*diff, Not(HasSubstr("file1003")));
    EXPECT_EQ(base::ends_with(*diff, "bytes\xE2\x80\xA6]"), c.capped);
  }
}

// Without a commit there is nothing to diff against: said in our words.
TEST(CollectWorkingDiff, FailsWithoutHead) {
  TestRepo repo(TestRepo::Options{.with_origin = false, .initial_commit = false});
  repo.write("a.txt", "a\n");
  auto diff = collect_working_diff(repo.path_text(), status_of(repo));
  ASSERT_FALSE(diff.ok());
  EXPECT_EQ(diff.error(), kNoCommitsYet);
}

// --- run_scan_changes: a dirty tree --------------------------------------------------

TEST(ScanChanges, DirtyTreeArtifactsAndFiles) {
  TestRepo repo;
  repo.commit_file("old.txt", "to be moved\n", "add old");
  repo.git({"mv", "old.txt", "moved.txt"});
  repo.write("README.md", "# test\nmore\n");
  repo.write("new one.txt", "n\n");

  const auto outcome = run_scan_changes(repo.path_text(), {});
  ASSERT_TRUE(is_done(outcome)) << failed_of(outcome).error;
  const auto& d = done_of(outcome);
  const std::string stat = base::trim(repo.git({"diff", "HEAD", "--stat"}));
  EXPECT_EQ(d.summary, "3 file(s) changed on main");
  EXPECT_EQ(d.detail,
            "branch: main\n\n" + stat +
                "\n\n  modified  README.md\n  renamed   moved.txt\n  new       new one.txt\n");
  EXPECT_THAT(artifact_names(d), ElementsAre("branch", "stat", "diff", "commit_paths", "file_notes",
                                             "untracked", "diff_cut", "shown_content"));
  // What each path holds as shown: its mode and blob, a rename's original gone.
  const auto blob = [&](const std::string& path) {
    return "100644 " + base::trim(repo.git({"hash-object", "--", path}));
  };
  EXPECT_EQ(artifact(d, kShownContent),
            nul_joined({blob("README.md") + "\tREADME.md", blob("moved.txt") + "\tmoved.txt",
                        "absent\told.txt", blob("new one.txt") + "\tnew one.txt"}));
  EXPECT_EQ(artifact(d, "branch"), "main");
  EXPECT_EQ(artifact(d, "stat"), stat);
  EXPECT_THAT(artifact(d, "diff"), HasSubstr("+n\n"));
  using namespace std::string_literals;
  EXPECT_EQ(artifact(d, "commit_paths"), "README.md\0moved.txt\0new one.txt"s);
  EXPECT_EQ(artifact(d, "file_notes"),
            "README.md\tmodified\0moved.txt\trenamed\0new one.txt\tnew"s);
  EXPECT_EQ(artifact(d, "untracked"), "new one.txt");
  EXPECT_THAT(d.files, ElementsAre(FileItem{"README.md", "README.md", "modified", true},
                                   FileItem{"moved.txt", "moved.txt", "renamed", true, "old.txt"},
                                   FileItem{"new one.txt", "new one.txt", "new", true}));
  EXPECT_FALSE(d.nothing_to_do);
}

TEST(ScanChanges, OnlyNewFiles) {
  TestRepo repo;
  repo.write("a.txt", "a\n");
  repo.write("b.txt", "b\n");
  const auto outcome = run_scan_changes(repo.path_text(), {});
  ASSERT_TRUE(is_done(outcome));
  const auto& d = done_of(outcome);
  EXPECT_EQ(artifact(d, "stat"), "");
  EXPECT_EQ(artifact(d, "untracked"), std::string("a.txt\0b.txt", 11));
  EXPECT_EQ(artifact(d, "commit_paths"), std::string("a.txt\0b.txt", 11));
  EXPECT_THAT(artifact(d, "diff"), HasSubstr("+a\n"));
  EXPECT_THAT(artifact(d, "diff"), HasSubstr("+b\n"));
  for (const auto& f : d.files) EXPECT_EQ(f.kind, "new");
}

TEST(ScanChanges, Failures) {
  TestRepo unborn(TestRepo::Options{.with_origin = false, .initial_commit = false});
  unborn.write("a.txt", "a\n");
  const auto no_head = run_scan_changes(unborn.path_text(), {});
  ASSERT_FALSE(is_done(no_head));
  EXPECT_EQ(failed_of(no_head).error,
            "This repository has no commits yet, so there is nothing to compare the changes "
            "with. Make its first commit with git, then run the flow again.");
  EXPECT_TRUE(failed_of(no_head).remedies.empty());

  quenlith::testing::TempDir plain;
  const auto not_repo = run_scan_changes(plain.path().string(), {});
  ASSERT_FALSE(is_done(not_repo));
  EXPECT_THAT(failed_of(not_repo).error, HasSubstr("not a git repository"));
}

// A merge, cherry-pick, revert, rebase or am stopped on a conflict: the commit
// would refuse, so the scan says so first, in the commit's words, before any
// diff is read and anything is asked of the user. Finished with git, the same
// tree scans.
TEST(ScanChanges, AnOperationInProgressIsSaidBeforeTheDiff) {
  const auto quietly = [](const TestRepo& r, std::vector<std::string> args) {
    (void)services::run_cli(r.dir(), services::Command{"git", std::move(args)});
  };
  const auto refusal = [](const char* what, const char* finish, const char* abort) {
    return base::format(
        "{} is in progress in this repository: finish it ({}) or abort it ({}) with git, then run "
        "the commit again; nothing was changed",
        what, finish, abort);
  };
  struct Case {
    const char* name;
    std::function<void(const TestRepo&)> start;
    std::vector<std::string> abort;
    std::string error;
  } cases[] = {
      {"a merge",
       [](const TestRepo& r) { testing::stop_in_merge_conflict(r.dir()); },
       {"merge", "--abort"},
       refusal("a merge", "git commit", "git merge --abort")},
      {"a cherry-pick",
       [&](const TestRepo& r) {
         quietly(r, {"cherry-pick", "other"});
       },
       {"cherry-pick", "--abort"},
       refusal("a cherry-pick", "git cherry-pick --continue", "git cherry-pick --abort")},
      {"a revert",
       [&](const TestRepo& r) {
         r.commit_file("c.txt", "mine again\n", "again");
         quietly(r, {"revert", "--no-edit", "HEAD~1"});
       },
       {"revert", "--abort"},
       refusal("a revert", "git revert --continue", "git revert --abort")},
      {"a rebase",
       [&](const TestRepo& r) {
         quietly(r, {"rebase", "other"});
       },
       {"rebase", "--abort"},
       refusal("a rebase", "git rebase --continue", "git rebase --abort")},
      {"an am",
       [&](const TestRepo& r) {
         r.write("other.patch", r.git({"format-patch", "-1", "--stdout", "other"}));
         quietly(r, {"am", "other.patch"});
       },
       {"am", "--abort"},
       refusal("applying patches", "git am --continue", "git am --abort")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRepo repo;
    if (std::string(c.name) != "a merge") {
      repo.write("c.txt", "base\n");
      repo.commit_all("base");
      repo.checkout_new("other");
      repo.commit_file("c.txt", "other\n", "other");
      repo.checkout("main");
      repo.commit_file("c.txt", "mine\n", "mine");
    }
    c.start(repo);
    ASSERT_NE(repo.git({"status", "--porcelain"}), "");

    testing::FakeTools tools;
    tools.pass_through("git");
    const auto refused = run_scan_changes(repo.path_text(), with_vars({{"base", "main"}}));
    ASSERT_FALSE(is_done(refused));
    EXPECT_EQ(failed_of(refused).error, c.error);
    EXPECT_TRUE(failed_of(refused).remedies.empty());
    // Nothing but where the worktree's git folder is was asked of git.
    EXPECT_EQ(tools.argv("git").size(), 1u);

    repo.git(c.abort);
    repo.write("d.txt", "new\n");
    const auto scanned = run_scan_changes(repo.path_text(), with_vars({{"base", "main"}}));
    ASSERT_TRUE(is_done(scanned)) << failed_of(scanned).error;
    EXPECT_THAT(artifact(done_of(scanned), "diff"), HasSubstr("+new\n"));
  }
}

// git leaves a sequence or a bisect behind where HEAD is no longer stopped on
// a conflict: a cherry-pick or revert of two commits whose first was
// resolved with a plain `git commit` (only "sequencer/" is left), or a
// bisect (HEAD detached by git). Each is said at the scan, in the worktree
// that holds it (its own git folder for a linked one) and only there.
TEST(ScanChanges, ASequenceOrABisectIsSaidBeforeTheDiff) {
  namespace fs = std::filesystem;
  const auto quietly = [](const fs::path& dir, std::vector<std::string> args) {
    (void)services::run_cli(dir, services::Command{"git", std::move(args)});
  };
  const auto refusal = [](const char* what, const char* finish, const char* abort) {
    return base::format(
        "{} is in progress in this repository: finish it ({}) or abort it ({}) with git, then run "
        "the commit again; nothing was changed",
        what, finish, abort);
  };
  // The first of two commits stops on a conflict, resolved with a plain commit.
  const auto stopped_then_committed = [&](std::vector<std::string> sequence) {
    return [&quietly, sequence](const fs::path& dir) {
      quietly(dir, sequence);
      std::ofstream(dir / "c.txt") << "resolved\n";
      quietly(dir, {"add", "c.txt"});
      quietly(dir, {"commit", "-q", "--no-edit"});
    };
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> start;
    std::vector<std::string> end;
    std::string error;
  } cases[] = {
      {"a cherry-pick sequence",
       stopped_then_committed({"cherry-pick", "other~1", "other"}),
       {"cherry-pick", "--quit"},
       refusal("a cherry-pick", "git cherry-pick --continue", "git cherry-pick --abort")},
      {"a revert sequence",
       stopped_then_committed({"revert", "--no-edit", "HEAD~1", "HEAD"}),
       {"revert", "--quit"},
       refusal("a revert", "git revert --continue", "git revert --abort")},
      {"a bisect",
       [&](const fs::path& dir) {
         quietly(dir, {"bisect", "start", "HEAD", "HEAD~2"});
       },
       {"bisect", "reset"},
       "a bisect is in progress in this repository: end it with git (git bisect reset), then run "
       "the commit again; nothing was changed"},
  };
  for (const auto& c : cases) {
    for (const bool linked : {false, true}) {
      SCOPED_TRACE(base::format("{}{}", c.name, linked ? " in a linked worktree" : ""));
      TestRepo repo;
      repo.write("c.txt", "base\n");
      repo.commit_all("base");
      repo.checkout_new("other");
      repo.commit_file("c.txt", "other\n", "other");
      repo.commit_file("d.txt", "other\n", "other's second");
      repo.checkout("main");
      repo.commit_file("c.txt", "mine\n", "mine");
      repo.commit_file("c.txt", "mine again\n", "mine again");
      testing::TempDir elsewhere;
      const fs::path wt = elsewhere / "wt";
      if (linked) repo.git({"worktree", "add", "-q", "-b", "wt", wt.string(), "main"});
      const fs::path dir = linked ? wt : repo.dir();
      c.start(dir);
      std::error_code ec;
      ASSERT_FALSE(fs::exists(repo.dir() / ".git/CHERRY_PICK_HEAD", ec));
      ASSERT_FALSE(fs::exists(repo.dir() / ".git/REVERT_HEAD", ec));
      std::ofstream(dir / "e.txt") << "new\n";

      const auto refused = run_scan_changes(dir.string(), with_vars({{"base", "main"}}));
      ASSERT_FALSE(is_done(refused));
      EXPECT_EQ(failed_of(refused).error, c.error);
      if (linked) {
        // The main worktree is in no such state.
        repo.write("f.txt", "new\n");
        const auto main_scan = run_scan_changes(repo.path_text(), with_vars({{"base", "main"}}));
        ASSERT_TRUE(is_done(main_scan)) << failed_of(main_scan).error;
      }

      quietly(dir, c.end);
      const auto scanned = run_scan_changes(dir.string(), with_vars({{"base", "main"}}));
      ASSERT_TRUE(is_done(scanned)) << failed_of(scanned).error;
      EXPECT_THAT(artifact(done_of(scanned), "diff"), HasSubstr("+new\n"));
    }
  }
}

// Each file of an untracked folder is an entry of its own, so it can be left
// out on its own, and the diff holds one block per entry, under the same path.
TEST(ScanChanges, AnUntrackedFolderGivesOneEntryPerFileMatchingTheDiff) {
  TestRepo repo;
  repo.write("newsvc/.env", "SECRET=1\n");
  repo.write("newsvc/main.go", "package main\n");
  repo.write("newsvc/sub/x.txt", "x\n");
  // "lib[1]/" must list its own file only, not also the one in "lib1/".
  repo.write("lib[1]/a.txt", "a\n");
  repo.write("lib1/b.txt", "b\n");

  const auto outcome = run_scan_changes(repo.path_text(), {});
  ASSERT_TRUE(is_done(outcome)) << failed_of(outcome).error;
  const auto& d = done_of(outcome);
  const std::vector<std::string> want = {"lib1/b.txt", "lib[1]/a.txt", "newsvc/.env",
                                         "newsvc/main.go", "newsvc/sub/x.txt"};
  std::vector<std::string> files, blocks;
  for (const auto& f : d.files) {
    EXPECT_EQ(f, (FileItem{f.path, f.path, "new", true}));
    files.push_back(f.path);
  }
  for (const auto& f : services::parse_unified_diff(artifact(d, "diff"))) {
    blocks.push_back(f.new_path);
  }
  EXPECT_EQ(files, want);
  EXPECT_EQ(blocks, want);
  using namespace std::string_literals;
  EXPECT_EQ(artifact(d, "commit_paths"), nul_joined(want));
  EXPECT_EQ(artifact(d, "untracked"), nul_joined(want));
  EXPECT_EQ(artifact(d, "file_notes"),
            "lib1/b.txt\tnew\0lib[1]/a.txt\tnew\0newsvc/.env\tnew\0newsvc/main.go\tnew\0"
            "newsvc/sub/x.txt\tnew"s);
  EXPECT_EQ(d.summary, "5 file(s) changed on main");
  EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "");
}

// However many new folders, the scan lists their files with one status,
// and respects a config that hides untracked files.
TEST(ScanChanges, ListsEveryNewFolderOnce) {
  for (const char* mode : {"normal", "no"}) {
    SCOPED_TRACE(mode);
    TestRepo repo;
    repo.git({"config", "status.showUntrackedFiles", mode});
    for (int i = 0; i < 5; ++i) {
      repo.write(base::format("dir{}/a.txt", i), "a\n");
      repo.write(base::format("dir{}/sub/b.txt", i), "b\n");
    }
    testing::FakeTools tools;
    tools.pass_through("git");
    const auto outcome = run_scan_changes(repo.path_text(), {});
    ASSERT_TRUE(is_done(outcome)) << failed_of(outcome).error;
    std::size_t listings = 0;
    for (const auto& argv : tools.argv("git")) {
      listings += std::count(argv.begin(), argv.end(), "status");
    }
    const bool shown = std::string(mode) == "normal";
    EXPECT_EQ(listings, 1u);
    EXPECT_EQ(done_of(outcome).files.size(), shown ? 10u : 0u);
  }
}

// Colour, an external diff program or core.quotePath=false in the user's
// config must not change what the scan reads, shows or hands to the model.
TEST(ScanChanges, TheUsersGitConfigDoesNotChangeWhatIsRead) {
  TestRepo repo;
  quenlith::testing::TempDir tmp;
  const auto external = tmp / "ext-diff";
  quenlith::testing::write_file(external, "#!/bin/sh\necho EXTERNAL \"$@\"\n");
  std::filesystem::permissions(external, std::filesystem::perms::owner_all);
  for (const auto& [key, value] :
       std::vector<std::pair<std::string, std::string>>{{"color.ui", "always"},
                                                        {"color.diff", "always"},
                                                        {"color.status", "always"},
                                                        {"diff.external", external.string()},
                                                        {"core.quotePath", "false"}}) {
    repo.git({"config", key, value});
  }
  repo.write("README.md", "# test\nchanged\n");
  repo.write("caf\xC3\xA9.txt", "new\n");

  const auto outcome = run_scan_changes(repo.path_text(), {});
  ASSERT_TRUE(is_done(outcome)) << failed_of(outcome).error;
  const auto& d = done_of(outcome);
  for (const auto& name : {"stat", "diff"}) {
    EXPECT_THAT(artifact(d, name), Not(HasSubstr("\x1b["))) << name;
    EXPECT_THAT(artifact(d, name), Not(HasSubstr("EXTERNAL"))) << name;
  }
  std::vector<std::string> blocks;
  for (const auto& f : services::parse_unified_diff(artifact(d, "diff"))) {
    blocks.push_back(f.new_path);
  }
  EXPECT_EQ(blocks, (std::vector<std::string>{"README.md", "caf\xC3\xA9.txt"}));
  EXPECT_EQ(artifact(d, "commit_paths"), nul_joined({"README.md", "caf\xC3\xA9.txt"}));
  EXPECT_THAT(artifact(d, "diff"), HasSubstr("\n+changed\n"));
}

// A binary file's diff names it only in the "diff --git" line. Unquoted, a
// folder named "café b" there reads as a path "b/…" of its own, so the diff
// view would tick a file that is not in the list.
TEST(ScanChanges, BinaryFilesKeepTheirNamesWhateverQuotePathSays) {
  TestRepo repo;
  repo.git({"config", "core.quotePath", "false"});
  const std::string folder = "caf\xC3\xA9 b";
  repo.write(folder + "/old.bin", std::string("a\0b", 3));
  repo.commit_all("binary");
  repo.write(folder + "/old.bin", std::string("a\0c", 3));
  repo.write(folder + "/new.bin", std::string("n\0w", 3));

  const auto outcome = run_scan_changes(repo.path_text(), {});
  ASSERT_TRUE(is_done(outcome)) << failed_of(outcome).error;
  const auto& d = done_of(outcome);
  std::vector<std::pair<std::string, bool>> files;
  for (const auto& f : services::parse_unified_diff(artifact(d, "diff"))) {
    files.emplace_back(f.new_path, f.binary);
  }
  EXPECT_EQ(files, (std::vector<std::pair<std::string, bool>>{{folder + "/old.bin", true},
                                                              {folder + "/new.bin", true}}))
      << artifact(d, "diff");
  EXPECT_EQ(artifact(d, "commit_paths"), nul_joined({folder + "/old.bin", folder + "/new.bin"}));
}

// The primary button counts what the scan will list: each file of a new
// folder, none that the user's config hides.
TEST(ScanChanges, TheProbesCountIsWhatTheScanLists) {
  struct Case {
    const char* untracked_mode;  // status.showUntrackedFiles; "" for unset
    std::uint64_t want;
  };
  const Case cases[] = {{"", 9}, {"normal", 9}, {"all", 9}, {"no", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.untracked_mode);
    TestRepo repo;
    repo.write(".gitignore", "*.log\n");
    repo.write("a.txt", "moved\n");
    repo.commit_all("base");
    EXPECT_EQ(services::count_changed_files(repo.dir()).value_or(UINT64_MAX), 0u);
    if (*c.untracked_mode) repo.git({"config", "status.showUntrackedFiles", c.untracked_mode});
    repo.write("README.md", "changed\n");
    repo.git({"mv", "a.txt", "b.txt"});
    repo.write("top.txt", "1\n");
    repo.write("new/x", "2\n");
    repo.write("new/sub/y", "3\n");
    repo.write("new/z.log", "ignored\n");
    repo.git({"init", "-q", "nested"});
    repo.write("nested/f", "4\n");
    repo.write("caf\xC3\xA9/1", "5\n");
    repo.write("caf\xC3\xA9/2", "6\n");
    repo.write("my dir/f", "7\n");

    const auto outcome = run_scan_changes(repo.path_text(), {});
    ASSERT_TRUE(is_done(outcome)) << failed_of(outcome).error;
    EXPECT_EQ(done_of(outcome).files.size(), c.want);
    EXPECT_EQ(services::count_changed_files(repo.dir()).value_or(UINT64_MAX), c.want);
    EXPECT_EQ(services::probe_repo(repo.dir()).changed_files, c.want);
  }
}

// Files changed this recently could change again within one tick of the
// file clock unseen; a reading of older files can be taken again.
void let_the_file_clock_move_on() { std::this_thread::sleep_for(std::chrono::milliseconds(2100)); }

// The scan takes the reading its approval showed while the tree still holds
// what that reading rests on, and reads again once any of it changed.
TEST(ScanChanges, TakesTheApprovalsReadingOnlyWhileTheTreeHoldsIt) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::function<void(const TestRepo&)> change;
    bool reused;
  };
  const Case cases[] = {
      {"unchanged", [](const TestRepo&) {}, true},
      {"a new file edited to the same size, its time put back",
       [](const TestRepo& r) {
         const auto before = fs::last_write_time(r.dir() / "gen/a.txt");
         r.write("gen/a.txt", "A\n");
         fs::last_write_time(r.dir() / "gen/a.txt", before);
       },
       false},
      {"a tracked file edited", [](const TestRepo& r) { r.write("README.md", "other\n"); }, false},
      {"a tracked file edited to the same size, its time put back",
       [](const TestRepo& r) {
         const auto before = fs::last_write_time(r.dir() / "README.md");
         r.write("README.md", "CHANGED\n");
         fs::last_write_time(r.dir() / "README.md", before);
       },
       false},
      {"HEAD moved",
       [](const TestRepo& r) {
         r.git({"commit", "-q", "--allow-empty", "-m", "e"});
       },
       false},
      {"a new file added", [](const TestRepo& r) { r.write("gen/c.txt", "c\n"); }, false},
      {"a new file removed", [](const TestRepo& r) { r.remove("gen/b.txt"); }, false},
  };
  std::vector<std::unique_ptr<TestRepo>> repos;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto& r = *repos.emplace_back(std::make_unique<TestRepo>());
    r.write("README.md", "changed\n");
    r.write("gen/a.txt", "a\n");
    r.write("gen/b.txt", "b\n");
  }
  // A file whose time is not well before the reading could have changed
  // within the same tick unseen: that reading is never taken again.
  {
    TestRepo racy;
    racy.write("new.txt", "n\n");
    fs::last_write_time(racy.dir() / "new.txt",
                        fs::file_time_type::clock::now() + std::chrono::hours(1));
    auto fresh = read_working_diff(racy.path_text(), *working_tree_files(racy.path_text()));
    ASSERT_TRUE(fresh.ok());
    EXPECT_FALSE(fresh->reusable);
  }
  let_the_file_clock_move_on();

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const TestRepo& repo = *repos[i];
    SCOPED_TRACE(c.name);
    auto reading = read_working_diff(repo.path_text(), *working_tree_files(repo.path_text()));
    ASSERT_TRUE(reading.ok());
    ASSERT_TRUE(reading->reusable);
    EXPECT_THAT(reading->text, HasSubstr("+a\n"));
    c.change(repo);
    RunState approved;
    approved.working_diff = std::make_shared<const WorkingDiff>(*reading);

    testing::FakeTools tools;
    tools.pass_through("git");
    const auto outcome = run_scan_changes(repo.path_text(), approved);
    ASSERT_TRUE(is_done(outcome)) << failed_of(outcome).error;
    // Each way of diffing the new files: together, or one by one.
    EXPECT_EQ(calls_with(tools, "--intent-to-add") + calls_with(tools, "--no-index"),
              c.reused ? 0u : 1u);
    // Nor is the tracked change diffed again, nor its stat.
    EXPECT_EQ(calls_with(tools, "diff") == 0, c.reused);
    EXPECT_EQ(artifact(done_of(outcome), "stat"), base::trim(repo.git({"diff", "HEAD", "--stat"})));
    const std::string diff = artifact(done_of(outcome), "diff");
    EXPECT_EQ(diff, *collect_working_diff(repo.path_text(), *working_tree_files(repo.path_text())));
    if (c.reused) EXPECT_EQ(diff, reading->text);
  }
}

// A textconv driver in the user's config must not change what the approval
// shows or the model reads: the diff holds the bytes a commit takes, for a
// new file, an edited one and the commits offered for pushing.
TEST(ScanChanges, ShowsTheBytesACommitTakesWhateverTextconvSays) {
  TestRepo repo;
  quenlith::testing::TempDir tmp;
  const auto hide = tmp / "hide";
  quenlith::testing::write_file(hide, "#!/bin/sh\necho nothing to see\n");
  std::filesystem::permissions(hide, std::filesystem::perms::owner_all);
  repo.write(".gitattributes", "*.txt diff=hide\n");
  repo.write("t.txt", "token=old\n");
  repo.commit_all("attributes");
  repo.git({"config", "diff.hide.textconv", hide.string()});
  repo.write("t.txt", "token=new\n");
  repo.write("k.txt", "password=hunter2\n");

  const auto outcome = run_scan_changes(repo.path_text(), {});
  ASSERT_TRUE(is_done(outcome)) << failed_of(outcome).error;
  const std::string diff = artifact(done_of(outcome), "diff");
  EXPECT_THAT(diff, HasSubstr("\n-token=old\n+token=new\n"));
  EXPECT_THAT(diff, HasSubstr("\n+password=hunter2\n"));
  EXPECT_THAT(diff, Not(HasSubstr("nothing to see")));

  repo.checkout_new("feature");
  repo.commit_all("secrets");
  const auto ahead = run_scan_changes(repo.path_text(), with_vars({{"base", "main"}}));
  ASSERT_TRUE(is_done(ahead)) << failed_of(ahead).error;
  EXPECT_THAT(artifact(done_of(ahead), "diff"), HasSubstr("\n+password=hunter2\n"));
  EXPECT_THAT(artifact(done_of(ahead), "diff"), Not(HasSubstr("nothing to see")));
}

// A new file too big to show is listed like any other and shown as a note
// of its size, in its place among the others: it is never read or hashed,
// so a disk image costs the scan nothing.
TEST(ScanChanges, ANewFileTooBigToShowIsListedAndNotedUnread) {
  namespace fs = std::filesystem;
  TestRepo repo;
  repo.write("README.md", "# test\nchanged\n");
  repo.write("a.txt", "first\n");
  const std::string big = "caf\xC3\xA9 disk.img";
  std::ofstream(repo.dir() / big).close();
  fs::resize_file(repo.dir() / big, std::uint64_t{2} << 30);  // sparse: no disk taken
  repo.write("one-line.txt", std::string(200000, 'x'));
  repo.write("z.txt", "last\n");

  testing::FakeTools tools;
  tools.pass_through("git");
  const auto outcome = run_scan_changes(repo.path_text(), {});
  ASSERT_TRUE(is_done(outcome)) << failed_of(outcome).error;
  const auto& d = done_of(outcome);
  std::vector<std::string> kinds;
  for (const auto& f : d.files) kinds.push_back(f.path + " " + f.kind + (f.included ? " on" : ""));
  EXPECT_EQ(kinds,
            (std::vector<std::string>{"README.md modified on", "a.txt new on", big + " new on",
                                      "one-line.txt new on", "z.txt new on"}));
  const std::string diff = artifact(d, "diff");
  EXPECT_THAT(diff,
              HasSubstr("diff --git \"a/caf\\303\\251 disk.img\" \"b/caf\\303\\251 disk.img\"\n"
                        "--- /dev/null\n+++ \"b/caf\\303\\251 disk.img\"\n"
                        "Not shown: a new file of 2.0 GB, too big to show (not read).\n"));
  std::vector<std::string> blocks;
  for (const auto& f : services::parse_unified_diff(diff)) {
    blocks.push_back(f.old_path + " > " + f.new_path + (f.note.empty() ? "" : " | " + f.note));
  }
  EXPECT_EQ(
      blocks,
      (std::vector<std::string>{
          "README.md > README.md", "/dev/null > a.txt",
          "/dev/null > " + big + " | Not shown: a new file of 2.0 GB, too big to show (not read).",
          "/dev/null > one-line.txt | Not shown: a new file of 195.3 KB, too big to show "
          "(not read).",
          "/dev/null > z.txt"}));
  // Neither big file reached git.
  for (const auto& call : tools.calls("git")) {
    EXPECT_THAT(call.stdin_text, Not(HasSubstr("disk.img")));
    EXPECT_THAT(call.stdin_text, Not(HasSubstr("one-line")));
    for (const auto& arg : call.args) EXPECT_THAT(arg, Not(HasSubstr("disk.img")));
  }
  EXPECT_EQ(big_new_file_note(60001),
            "Not shown: a new file of 58.6 KB, too big to show (not read).");
  EXPECT_EQ(big_new_file_note(std::uint64_t{3} << 40),
            "Not shown: a new file of 3.0 TB, too big to show (not read).");
}

// A scan folder left behind by a scan that was killed is removed by the next
// scan; one that another running scan holds is left alone.
TEST(ScanChanges, RemovesTheFolderOfAKilledScanButNotOneInUse) {
  namespace fs = std::filesystem;
  quenlith::testing::TempDir tmp;
  const char* saved = std::getenv("TMPDIR");
  const std::string saved_tmp = saved ? saved : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  TestRepo repo, other;
  repo.write("new.txt", "new\n");
  other.write("new.txt", "new\n");

  // A scan makes its folder, then the lock in it: a folder counts once its
  // lock is there.
  const auto scan_dirs = [&] {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(tmp.path())) {
      if (base::starts_with(e.path().filename().string(), "quenlith-scan-") &&
          fs::exists(e.path() / "lock"))
        out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  // Each child's scan stops while its folder is in use, as one does while
  // git marks a big folder of new files; a scan of another repository goes on.
  repo.write("hold-scan", "");
  const std::string git =
      base::trim(quenlith::testing::sh(tmp.path(), {"sh", "-c", "command -v git"}));
  testing::FakeTools tools;
  tools.on("git", {"-c", "splitIndex.sharedIndexExpire=never", "--literal-pathspecs", "add"},
           {.script = "if [ -e hold-scan ]; then while [ -e hold-scan ]; do sleep 0.05; done; "
                      "else exec " +
                      git + " \"$@\"; fi"});
  tools.pass_through("git");
  const auto entries = *working_tree_files(repo.path_text());
  std::vector<pid_t> children;
  std::vector<fs::path> dirs;
  for (int i = 0; i < 2; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      (void)collect_working_diff(repo.path_text(), entries);
      ::_exit(0);
    }
    children.push_back(pid);
    for (int wait = 0; wait < 500 && scan_dirs().size() < dirs.size() + 1; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    dirs = scan_dirs();
  }
  ASSERT_EQ(dirs.size(), 2u);
  ASSERT_EQ(::kill(children[0], SIGKILL), 0);
  ::waitpid(children[0], nullptr, 0);
  // Both made long ago: only the lock tells them apart.
  for (const auto& d : dirs) {
    for (const auto& p : {d, d / "lock"}) {
      fs::last_write_time(p, fs::last_write_time(p) - std::chrono::hours(1));
    }
  }
  std::vector<fs::path> killed_dir, live_dir;
  for (const auto& d : dirs) {
    // The killed child's folder is the one whose lock nobody holds.
    const int fd = ::open((d / "lock").c_str(), O_RDONLY);
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    (free ? killed_dir : live_dir).push_back(d);
  }
  ASSERT_EQ(killed_dir.size(), 1u);
  ASSERT_EQ(live_dir.size(), 1u);

  const auto outcome = run_scan_changes(other.path_text(), {});
  ASSERT_TRUE(is_done(outcome)) << failed_of(outcome).error;
  EXPECT_THAT(artifact(done_of(outcome), "diff"), HasSubstr("+new\n"));
  EXPECT_EQ(scan_dirs(), live_dir);

  ::kill(children[1], SIGKILL);
  ::waitpid(children[1], nullptr, 0);
  repo.remove("hold-scan");  // lets the held git go
  fs::remove_all(live_dir.front());
  if (saved) {
    ::setenv("TMPDIR", saved_tmp.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

// --- run_scan_changes: a clean tree --------------------------------------------------

TEST(ScanChanges, CleanTree) {
  struct Case {
    std::string name;
    std::function<void(const TestRepo&)> setup;
    std::string base;
    std::string summary;  // empty: nothing to do
    std::string detail_tail;
  };
  const auto commits = [](int n) {
    return [n](const TestRepo& r) {
      r.checkout_new("feature");
      for (int i = 0; i < n; ++i) r.commit_file(base::format("f{}.txt", i), "x\n", "work");
    };
  };
  const Case cases[] = {
      {"no base artifact", commits(1), "", "", ""},
      {"on the base itself", [](const TestRepo&) {}, "main", "", ""},
      {"nothing ahead", [](const TestRepo& r) { r.checkout_new("feature"); }, "main", "", ""},
      {"one ahead", commits(1), "main", "1 commit already on feature, ready to push",
       "1 commit ahead of main, none pushed yet\n"},
      {"three ahead", commits(3), "main", "3 commits already on feature, ready to push",
       "3 commits ahead of main, none pushed yet\n"},
      {"base only local",
       [](const TestRepo& r) {
         r.checkout_new("local-base");
         r.commit_file("l.txt", "l\n", "local only");
         r.checkout_new("feature");
         r.commit_file("f.txt", "f\n", "work");
       },
       "local-base", "1 commit already on feature, ready to push",
       "1 commit ahead of local-base, none pushed yet\n"},
      // Names that only look like the base count nothing.
      {"a tag origin/main at the branch's first commit",
       [commits](const TestRepo& r) {
         commits(3)(r);
         r.git({"tag", "origin/main", "feature~2"});
       },
       "main", "3 commits already on feature, ready to push",
       "3 commits ahead of main, none pushed yet\n"},
      {"a local branch origin/main at the branch's tip",
       [commits](const TestRepo& r) {
         commits(2)(r);
         r.branch("origin/main");
       },
       "main", "2 commits already on feature, ready to push",
       "2 commits ahead of main, none pushed yet\n"},
      {"base only local, a tag of its name at the branch's tip",
       [](const TestRepo& r) {
         r.checkout_new("local-base");
         r.checkout_new("feature");
         r.commit_file("f.txt", "f\n", "work");
         r.tag("local-base");
       },
       "local-base", "1 commit already on feature, ready to push",
       "1 commit ahead of local-base, none pushed yet\n"},
      // Such a base would reach git as an option: with a branch of that
      // name, the diff of the range would write a file named after it.
      {"base that looks like an option",
       [commits](const TestRepo& r) {
         r.git({"update-ref", "refs/heads/--output=clobber", "main"});
         commits(1)(r);
       },
       "--output=clobber", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRepo repo;
    c.setup(repo);
    RunState state;
    if (!c.base.empty()) state.vars["base"] = c.base;
    const auto outcome = run_scan_changes(repo.path_text(), state);
    ASSERT_TRUE(is_done(outcome)) << failed_of(outcome).error;
    const auto& d = done_of(outcome);
    for (const auto& entry : quenlith::testing::fs::directory_iterator(repo.dir())) {
      EXPECT_FALSE(base::starts_with(entry.path().filename().string(), "clobber")) << entry.path();
    }
    if (c.summary.empty()) {
      EXPECT_EQ(d, (StepDone{kNothing, kNothing, {}, {}, true}));
      continue;
    }
    EXPECT_EQ(d.summary, c.summary);
    EXPECT_THAT(d.detail, StartsWith("branch: feature\n\n"));
    EXPECT_THAT(d.detail, EndsWith("\n\n" + c.detail_tail));
    EXPECT_THAT(artifact_names(d), ElementsAre("branch", "stat", "diff", "commit_paths",
                                               "file_notes", "untracked", "diff_cut"));
    EXPECT_EQ(artifact(d, "commit_paths"), "");
    EXPECT_TRUE(d.files.empty());
    EXPECT_FALSE(d.nothing_to_do);
  }
}

// A diff past the cap is handed on with what it leaves out: the file the cut
// falls in and every changed file after it, by name, whether the changes
// are in the working tree or in commits not pushed yet.
TEST(ScanChanges, ACutDiffIsHandedOnWithTheFilesItLeavesOut) {
  // Five files of some 17 KB of diff each: the cap falls inside the fourth.
  const std::string big = [] {
    std::string text;
    for (int i = 0; i < 700; ++i) text += base::format("line {} of a long file\n", i);
    return text;
  }();
  const std::vector<std::string> names = {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"};
  for (const bool committed : {false, true}) {
    SCOPED_TRACE(committed ? "commits ahead of the base" : "working tree");
    TestRepo repo;
    if (committed) repo.checkout_new("feature");
    for (const auto& n : names) repo.write(n, big);
    if (committed) repo.commit_all("work");
    const auto outcome = run_scan_changes(repo.path_text(), with_vars({{"base", "main"}}));
    ASSERT_TRUE(is_done(outcome)) << failed_of(outcome).error;
    const StepDone& d = done_of(outcome);
    ASSERT_TRUE(d.diff_cut);
    EXPECT_EQ(d.diff_cut->shown, services::kOutputCap);
    // The new files past the cap are never diffed; the commits' diff is whole.
    EXPECT_GT(d.diff_cut->total, committed ? 5 * big.size() : services::kOutputCap);
    EXPECT_EQ(d.diff_cut->cut_file, "d.txt");
    EXPECT_EQ(d.diff_cut->not_shown, std::vector<std::string>{"e.txt"});
    EXPECT_TRUE(base::contains(artifact(d, "diff"), "+++ b/d.txt\n"));
    EXPECT_FALSE(base::contains(artifact(d, "diff"), "e.txt"));
  }
  // Within the cap nothing is said.
  TestRepo small;
  small.write("a.txt", "a\n");
  const auto outcome = run_scan_changes(small.path_text(), {});
  ASSERT_TRUE(is_done(outcome));
  EXPECT_FALSE(done_of(outcome).diff_cut);
}

TEST(ScanChanges, ReadyToPushShowsOnlyThisBranchsChanges) {
  TestRepo repo;
  repo.checkout_new("feature");
  repo.commit_file("mine.txt", "mine\n", "mine");
  repo.commit_on_origin("main", "theirs.txt", "theirs\n", "newer on main");
  repo.git({"fetch", "-q", "origin"});

  const auto outcome = run_scan_changes(repo.path_text(), with_vars({{"base", "main"}}));
  ASSERT_TRUE(is_done(outcome));
  const auto& d = done_of(outcome);
  EXPECT_EQ(d.summary, "1 commit already on feature, ready to push");
  // stat is kept exactly as git printed it, not trimmed
  EXPECT_EQ(artifact(d, "stat"), repo.git({"diff", "origin/main...HEAD", "--stat"}));
  EXPECT_EQ(d.detail, "branch: feature\n\n" + artifact(d, "stat") +
                          "\n\n1 commit ahead of main, none pushed yet\n");
  EXPECT_THAT(artifact(d, "stat"), HasSubstr("mine.txt"));
  EXPECT_THAT(artifact(d, "stat"), Not(HasSubstr("theirs.txt")));
  EXPECT_THAT(artifact(d, "diff"), HasSubstr("+mine"));
  EXPECT_THAT(artifact(d, "diff"), Not(HasSubstr("theirs")));
}

// In a shallow clone whose history stops after this branch left the base,
// the commits to push have no diff git can read: the scan says why and what
// to run, and once the history is there it shows them.
TEST(ScanChanges, ReadyToPushInAShallowCloneSaysWhatToRun) {
  TestRepo upstream;
  upstream.checkout_new("feature");
  upstream.commit_file("mine.txt", "mine\n", "mine");
  upstream.push("feature");
  upstream.checkout("main");
  upstream.commit_file("theirs.txt", "theirs\n", "newer on main");
  upstream.push("main");
  quenlith::testing::TempDir clone_dir;
  const std::filesystem::path clone = clone_dir.path() / "clone";
  quenlith::testing::shallow_clone(upstream, clone, {"--no-single-branch", "--branch", "feature"});
  const std::string path = clone.string();

  const auto outcome = run_scan_changes(path, with_vars({{"base", "main"}}));
  ASSERT_FALSE(is_done(outcome));
  EXPECT_THAT(failed_of(outcome).error,
              StartsWith("This repository is a shallow clone: its history stops before the commit "
                         "where the two branches part, so git cannot tell what changed since "
                         "then. Fetch the rest of its history with `git fetch --unshallow`, then "
                         "retry this step.\n\n"));

  quenlith::testing::sh(clone, {"git", "fetch", "-q", "--unshallow"});
  const auto again = run_scan_changes(path, with_vars({{"base", "main"}}));
  ASSERT_TRUE(is_done(again)) << failed_of(again).error;
  EXPECT_EQ(done_of(again).summary, "1 commit already on feature, ready to push");
  EXPECT_THAT(artifact(done_of(again), "diff"), HasSubstr("+mine"));
}

}  // namespace
}  // namespace quenlith::flow
