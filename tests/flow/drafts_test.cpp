/*
 * Tests the commit and pull-request drafting steps against a scripted model server: each test sets
 * the reply to /api/chat, runs run_draft_commit or run_draft_pr on a RunState, and checks the
 * outcome, its artifacts and the exact prompt that reached the server. Branch names go through
 * branch_slug and trim_slug, and git's own check-ref-format judges the results. Several tests copy
 * a draft's artifacts back into RunState vars and build approval_preview from them, so the
 * cleaning and cutting rules are checked as the approval gate shows them. Tests with a TestRepo
 * check that the PR draft reads a commit the run made instead of the scan's diff, and that a cut
 * diff reaches the model with a note of what it leaves out.
 */
#include "flow/drafts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "base/text.h"
#include "fixtures/fixtures.h"
#include "fixtures/model_server.h"
#include "flow/diff_cut.h"
#include "flow/executor.h"
#include "flow/outcome_printers.h"
#include "flow/previews.h"
#include "flow/scan_step.h"
#include "services/llm.h"
#include "services/process.h"

namespace quenlith::flow {
namespace {

using nlohmann::json;
using quenlith::testing::ClosedPort;
using quenlith::testing::ModelServer;
using quenlith::testing::TestRepo;
using ::testing::HasSubstr;

// Placed between a step's rules and its schema; the tests compare the sent system text with rules
// + instruction + schema byte for byte, so any change to the drafting prompt must be made here
// too.
const std::string kInstruction =
    "\n\nReply with a single JSON object matching this schema, and nothing else — no prose, no "
    "markdown fence:\n";

// The commit step's rules, expected verbatim as the first part of the system message.
const std::string kCommitSystem =
    "You write git commit messages for a desktop application.\n"
    "Rules:\n"
    "- `subject`: Conventional Commits (feat/fix/chore/docs/refactor/test/perf), imperative mood, "
    "at most 72 characters, no trailing period.\n"
    "- `body`: one to three short lines saying WHY the change was made. Empty string if the "
    "subject already says everything.\n"
    "- `branch`: kebab-case, prefixed with the same type and a slash (e.g. `fix/stale-lockfile`), "
    "at most 40 characters.\n"
    "Describe only what the diff actually shows. Do not invent motivation.";

// Laid out as a two-space-indented dump of a JSON object, whose keys come out in sorted order,
// while the required array keeps its own order of branch, subject, body.
const std::string kCommitSchema =
    "{\n"
    "  \"properties\": {\n"
    "    \"body\": {\n"
    "      \"type\": \"string\"\n"
    "    },\n"
    "    \"branch\": {\n"
    "      \"type\": \"string\"\n"
    "    },\n"
    "    \"subject\": {\n"
    "      \"type\": \"string\"\n"
    "    }\n"
    "  },\n"
    "  \"required\": [\n"
    "    \"branch\",\n"
    "    \"subject\",\n"
    "    \"body\"\n"
    "  ],\n"
    "  \"type\": \"object\"\n"
    "}";

// The PR step's rules, expected verbatim as the first part of its system message.
const std::string kPrSystem =
    "You write pull request descriptions for a desktop application.\n"
    "Rules:\n"
    "- `title`: one line, at most 72 characters, plain language, no type prefix.\n"
    "- `body`: GitHub markdown with exactly three sections: `## What changed`, `## Why`, `## How "
    "to test`.\n"
    "- `## How to test` must name the specific screens, commands or cases this diff touches. "
    "Never write a generic checklist.\n"
    "Describe only what the diff shows.";

// Only title and body are asked for; the PR reply has no branch.
const std::string kPrSchema =
    "{\n"
    "  \"properties\": {\n"
    "    \"body\": {\n"
    "      \"type\": \"string\"\n"
    "    },\n"
    "    \"title\": {\n"
    "      \"type\": \"string\"\n"
    "    }\n"
    "  },\n"
    "  \"required\": [\n"
    "    \"title\",\n"
    "    \"body\"\n"
    "  ],\n"
    "  \"type\": \"object\"\n"
    "}";

// A RunState holding only the given vars; every other field keeps its default.
RunState with_vars(std::map<std::string, std::string> vars) {
  RunState s;
  s.vars = std::move(vars);
  return s;
}

// The system and user texts of the one chat request the server received.
struct Sent {
  std::string system, user;
};

// Expects exactly one request; with none it returns empty texts so the test goes on to report its
// other failures instead of indexing an empty vector. Message 0 is the system text and message 1
// the user text.
Sent only_chat(const ModelServer& server) {
  const auto requests = server.requests();
  EXPECT_EQ(requests.size(), 1u);
  if (requests.empty()) return {};
  EXPECT_EQ(requests[0].path, "/api/chat");
  const json body = json::parse(requests[0].body);
  return {body["messages"][0]["content"].get<std::string>(),
          body["messages"][1]["content"].get<std::string>()};
}

// --- branch names --------------------------------------------------------------------

TEST(BranchSlug, KeepsSafeAsciiAndNeverComesBackEmpty) {
  // Longer than the branch bound: the expected slug of forty letters shows where the cut falls.
  const std::string letters50(50, 'a');
  const std::string letters39(39, 'b');
  // Across these rows a space or tab becomes "-", a colon, a line break or any other character
  // outside the kept ASCII set is dropped, ".." shrinks to ".", the ends lose "-", "." and "/",
  // and a suggestion with nothing left falls back to quenlith/change.
  struct Case {
    std::string suggestion, slug;
  } cases[] = {
      {"feat: add X", "feat-add-x"},
      {"  --Feature/\xC3\x9C"
       "ber Cool--  ",
       "feature/ber-cool"},
      {"Fix/Empty Diff", "fix/empty-diff"},
      {"fix/a\nb", "fix/ab"},
      {"fix\tone  two", "fix-one--two"},  // tabs become "-", runs are not merged
      {"a..b", "a.b"},
      {"snake_case/v1.2", "snake_case/v1.2"},
      {"-x", "x"},  // never read as an option
      {"/./-fix/x-./", "fix/x"},
      // Full lower-casing first: the capital I with a dot becomes "i" and a
      // combining mark, which is dropped; the Kelvin sign becomes "k".
      {"\xC4\xB0"
       "d-\xE2\x84\xAA",
       "id-k"},
      {"...", "quenlith/change"},
      {"!!!", "quenlith/change"},
      {"", "quenlith/change"},
      {"\xE6\x9D\xB1\xE4\xBA\xAC", "quenlith/change"},
      {letters50, std::string(40, 'a')},
      {letters39 + " c", letters39 + "-"},  // the cut is not trimmed again
  };
  // The suggestion is printed beside a failure so the failing row can be found.
  for (const auto& c : cases) EXPECT_EQ(branch_slug(c.suggestion), c.slug) << c.suggestion;
}

// Names git refuses would fail the commit again on every retry: what git's
// own check refuses is taken out, and git itself accepts every result.
TEST(BranchSlug, GitAcceptsTheName) {
  // Two characters under the 40-character bound, so each suffix below is cut after its second
  // character once the other rules have run: "/.hidden" first loses its dot and keeps "/h", "a."
  // and "a/" are trimmed back to "a", and "..x" shrinks to ".x" before the cut.
  const std::string prefix38 = "feat/" + std::string(33, 'a');  // 38 characters
  // Each row is a name git would refuse: a component ending in ".lock" (repeated or not), one
  // starting with ".", an empty or "." component, or "..". The last two rows show ".lock" removed
  // when the cut would leave it at the end, and when it is the whole name.
  struct Case {
    std::string suggestion, slug;
  } cases[] = {
      {"feat/x.lock", "feat/x"},
      {"feat/x.lock.lock", "feat/x"},
      {"feat/x..lock", "feat/x"},
      {"feat/x.lock/y", "feat/x/y"},
      {"feat/.hidden", "feat/hidden"},
      {"feat/..x/.y", "feat/x/y"},
      {"feat//x", "feat/x"},
      {"feat/./x", "feat/x"},
      {"feat/x...y", "feat/x.y"},
      {"v1.2.lock", "v1.2"},
      // Where the 40-character cut would end in "/.", ".", "/" or ".lock".
      {prefix38 + "/.hidden", prefix38 + "/h"},
      {prefix38 + "a.x", prefix38 + "a"},
      {prefix38 + "a/x", prefix38 + "a"},
      {prefix38 + "..x", prefix38 + ".x"},
      {"feat/" + std::string(30, 'b') + ".lockstep", "feat/" + std::string(30, 'b')},
      {".lock", "lock"},
  };
  for (const auto& c : cases) {
    const std::string slug = branch_slug(c.suggestion);
    EXPECT_EQ(slug, c.slug) << c.suggestion;
    // The bound holds after every removal, not only for the expected rows.
    EXPECT_LE(slug.size(), kMaxBranchChars) << c.suggestion;
    // git's own check-ref-format --branch is the judge; a refusal prints git's error beside the
    // suggestion and its slug.
    const auto checked = services::run_cli(".", "git", {"check-ref-format", "--branch", slug});
    EXPECT_TRUE(checked.ok()) << c.suggestion << " -> " << slug << ": " << checked.error();
  }
}

// A drafted name that names another kind of ref would make
// refs/heads/refs/heads/main, or a branch found before a tag or HEAD.
TEST(BranchSlug, NamesOnlyABranch) {
  // With refs/heads/ stripped first, the 40-character cut keeps these letters and drops the
  // trailing "b".
  const std::string letters40(40, 'a');
  // Leading refs/, heads/, tags/ and remotes/ come off in any case and more than once, HEAD in any
  // case and FETCH_HEAD fall back to quenlith/change, and a word that only contains "head" or
  // "refs" is left alone.
  struct Case {
    std::string suggestion, slug;
  } cases[] = {
      {"refs/heads/main", "main"},
      {"Refs/Heads/Feat/X", "feat/x"},
      {"refs/tags/v1", "v1"},
      {"tags/v1", "v1"},
      {"heads/refs/x", "x"},
      {"/refs/heads/-x", "x"},
      {"remotes/origin/x", "origin/x"},  // the remote's name goes at the commit
      {"refs/heads/-/x", "x"},
      {"refs/heads/" + letters40 + "b", letters40},
      {"HEAD", "quenlith/change"},
      {" head ", "quenlith/change"},
      {"FETCH_HEAD", "quenlith/change"},
      {"feat/head", "feat/head"},
      {"heads-up", "heads-up"},
      {"refsx/y", "refsx/y"},
  };
  for (const auto& c : cases) EXPECT_EQ(branch_slug(c.suggestion), c.slug) << c.suggestion;
}

// Only "-", "." and "/" come off, at either end; inner ones stay, a string of only those becomes
// empty, and spaces are not trimmed.
TEST(BranchSlug, TrimSlugOnlyTouchesTheEnds) {
  EXPECT_EQ(trim_slug("-./a-b.c/d/.-"), "a-b.c/d");
  EXPECT_EQ(trim_slug("./-"), "");
  EXPECT_EQ(trim_slug(" a "), " a ");
}

// --- the commit draft ----------------------------------------------------------------

TEST(DraftCommit, SendsTheFixedPromptAndTrimsTheReply) {
  ModelServer server;
  // The reply pads the subject with spaces and gives a branch with capitals and a space, so both
  // the trim and the slug show in the artifacts.
  server.answer("POST", "/api/chat",
                ModelServer::ollama_chat(R"({"subject":"  fix: handle empty diff  ","body":"",)"
                                         R"("branch":"Fix/Empty Diff"})"));
  // The stat and the diff are the only vars the commit draft sends.
  const auto state = with_vars({{"stat", " a.txt | 2 +-"}, {"diff", "diff --git a/a.txt b/a.txt"}});

  const auto outcome = run_draft_commit(server.ollama_config(), state);

  ASSERT_TRUE(is_done(outcome)) << failed_of(outcome).error;
  StepDone expected;
  expected.summary = "fix: handle empty diff";
  // "branch:" is followed by two spaces so its value lines up with the subject's; after a blank
  // line comes the body, empty here.
  expected.detail = "branch:  fix/empty-diff\nsubject: fix: handle empty diff\n\n";
  // The order is fixed: branch, subject, body, then the subject-cut note; later tests read
  // artifacts by position.
  expected.artifacts = {{"branch_name", "fix/empty-diff"},
                        {"commit_subject", "fix: handle empty diff"},
                        {"commit_body", ""},
                        {kSubjectCut, ""}};
  EXPECT_EQ(done_of(outcome), expected);

  const Sent sent = only_chat(server);
  EXPECT_EQ(sent.system, kCommitSystem + kInstruction + kCommitSchema);
  // The user text is "Diffstat:\n" + stat + "\n\nDiff:\n" + diff, with nothing after the diff.
  EXPECT_EQ(sent.user, "Diffstat:\n a.txt | 2 +-\n\nDiff:\ndiff --git a/a.txt b/a.txt");
}

// A stat of 100,000 deleted files runs to megabytes: the prompts carry it
// cut as the diff is, with a note of its full size.
std::string huge_stat() {
  // Each line is 27 bytes, since numbering from 100000 keeps every number six digits long, so the
  // whole stat runs to about 2.7 MB.
  std::string stat;
  for (int i = 0; i < 100000; ++i)
    stat += " gone/file" + std::to_string(100000 + i) + ".txt | 1 -\n";
  return stat + " 100000 files changed, 100000 deletions(-)";
}

TEST(Drafts, TheStatIsCappedAsTheDiffIs) {
  const std::string stat = huge_stat();
  // The expected cap keeps the first 60000 bytes, then a blank line and a bracketed note naming
  // the stat's full size.
  const std::string cut = stat.substr(0, 60000) + "\n\n[\xE2\x80\xA6truncated at 60000 of " +
                          std::to_string(stat.size()) + " bytes\xE2\x80\xA6]";
  ASSERT_EQ(services::cap_output(stat), cut);
  const auto state = with_vars({{"stat", stat}, {"diff", "d"}, {"commit_subject", "s"}});
  ModelServer server;
  // answer serves every request, so one reply carrying both a subject and a title serves the
  // commit draft and the PR draft in turn.
  server.answer("POST", "/api/chat", ModelServer::ollama_chat(R"({"subject":"s","title":"t"})"));
  ASSERT_TRUE(is_done(run_draft_commit(server.ollama_config(), state)));
  EXPECT_EQ(only_chat(server).user, "Diffstat:\n" + cut + "\n\nDiff:\nd");
  // Cleared so only_chat sees the PR draft's single request.
  server.clear_requests();
  // With no repository path and no commit_sha, the PR draft writes from the stat and diff vars.
  ASSERT_TRUE(is_done(run_draft_pr("", server.ollama_config(), state)));
  EXPECT_EQ(only_chat(server).user, "Commit subject: s\n\nDiffstat:\n" + cut + "\n\nDiff:\nd");
}

// A missing or wrongly typed branch falls back to quenlith/change and a wrongly typed body to "",
// extra members are ignored, the body is trimmed, and a reply inside a markdown fence is still
// read.
TEST(DraftCommit, LenientMembers) {
  struct Case {
    std::string reply;
    std::string branch, subject, body;
  } cases[] = {
      {R"({"subject":"feat: x","body":" why \n"})", "quenlith/change", "feat: x", "why"},
      {R"({"subject":"feat: x","branch":7,"body":["no"]})", "quenlith/change", "feat: x", ""},
      {R"({"subject":"feat: x","branch":"!!!","extra":1})", "quenlith/change", "feat: x", ""},
      {"```json\n{\"subject\":\"docs: y\",\"branch\":\"docs/y\",\"body\":\"b\"}\n```", "docs/y",
       "docs: y", "b"},
  };
  for (const auto& c : cases) {
    ModelServer server;
    server.answer("POST", "/api/chat", ModelServer::ollama_chat(c.reply));
    // An empty RunState: no stat or diff vars at all.
    const auto outcome = run_draft_commit(server.ollama_config(), {});
    ASSERT_TRUE(is_done(outcome)) << c.reply << ": " << failed_of(outcome).error;
    EXPECT_EQ(done_of(outcome).artifacts, (Artifacts{{"branch_name", c.branch},
                                                     {"commit_subject", c.subject},
                                                     {"commit_body", c.body},
                                                     {kSubjectCut, ""}}))
        << c.reply;
  }
}

TEST(DraftCommit, EmptyInputsStillAskTheModel) {
  ModelServer server;
  server.answer("POST", "/api/chat", ModelServer::ollama_chat(R"({"subject":"chore: x"})"));
  EXPECT_TRUE(is_done(run_draft_commit(server.ollama_config(), {})));
  // Missing vars read as empty strings, so the prompt keeps its labels with nothing between them.
  EXPECT_EQ(only_chat(server).user, "Diffstat:\n\n\nDiff:\n");
}

TEST(DraftCommit, AnEmptySubjectFails) {
  // A non-string subject, a whitespace-only one and a missing one all fail the same way, with no
  // remedies.
  for (const std::string reply : {R"({"subject":42,"branch":"fix/x"})", R"({"subject":" \t\n"})",
                                  R"({"branch":"fix/x","body":"b"})"}) {
    ModelServer server;
    server.answer("POST", "/api/chat", ModelServer::ollama_chat(reply));
    EXPECT_EQ(run_draft_commit(server.ollama_config(), {}),
              StepOutcome(StepFailed{"model returned an empty commit subject", {}}))
        << reply;
  }
}

// A NUL would end the subject or the title where git and gh receive it, and
// a line break would move the rest of a subject into the body: the approval
// must show what git gets. A body keeps its lines and tabs.
TEST(Drafts, ControlCharactersLeaveTheTexts) {
  using namespace std::string_literals;
  // one_line is the subject and title expected, body the body expected. In one-line texts a run of
  // line breaks and tabs becomes one space and other controls go; in a body a CRLF or a lone CR
  // becomes "\n", tabs stay and other controls go.
  struct Case {
    std::string name, text, one_line, body;
  } cases[] = {
      {"a NUL", "fix: keep\0 and this tail"s, "fix: keep and this tail", "fix: keep and this tail"},
      {"line breaks and tabs", "fix: a\r\n\tb\nc", "fix: a b c", "fix: a\n\tb\nc"},
      {"a lone carriage return ends a line", "a\rb", "a b", "a\nb"},
      {"escapes and C1 controls", "\x1B[31mred\x7F\xC2\x9B!\xC2\x85x", "[31mred! x", "[31mred!x"},
      {"other characters stay", "caf\xC3\xA9 \xE2\x80\x94 ok", "caf\xC3\xA9 \xE2\x80\x94 ok",
       "caf\xC3\xA9 \xE2\x80\x94 ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelServer commit;
    // The same text goes into subject, body and branch, so one reply checks all three.
    commit.answer(
        "POST", "/api/chat",
        ModelServer::ollama_chat(
            json{{"subject", c.text}, {"body", c.text}, {"branch", "fix/" + c.text}}.dump()));
    const auto drafted = run_draft_commit(commit.ollama_config(), {});
    ASSERT_TRUE(is_done(drafted)) << failed_of(drafted).error;
    const auto& artifacts = done_of(drafted).artifacts;
    // By the fixed order, artifact 1 is commit_subject and artifact 2 commit_body.
    EXPECT_EQ(artifacts[1].second, c.one_line);
    EXPECT_EQ(artifacts[2].second, c.body);
    EXPECT_EQ(done_of(drafted).summary, c.one_line);
    // Artifact 0 is branch_name: none of its bytes may fall below 0x20.
    for (char ch : artifacts[0].second) EXPECT_GE(static_cast<unsigned char>(ch), 0x20) << ch;

    ModelServer pr;
    pr.answer("POST", "/api/chat",
              ModelServer::ollama_chat(json{{"title", c.text}, {"body", c.text}}.dump()));
    const auto titled = run_draft_pr("", pr.ollama_config(), {});
    ASSERT_TRUE(is_done(titled)) << failed_of(titled).error;
    // The title is short enough that kTitleCut stays empty.
    EXPECT_EQ(done_of(titled).artifacts,
              (Artifacts{{"pr_title", c.one_line}, {"pr_body", c.body}, {kTitleCut, ""}}));
  }
  // A subject of control characters only is an empty subject.
  ModelServer server;
  // A NUL and an escape character, written as JSON escapes.
  server.answer("POST", "/api/chat", ModelServer::ollama_chat(R"({"subject":"\u0000\u001b"})"));
  EXPECT_EQ(run_draft_commit(server.ollama_config(), {}),
            StepOutcome(StepFailed{"model returned an empty commit subject", {}}));
}

// A bidirectional control makes a subject read in another order than its
// bytes, at the approval and in every `git log` after: none stays in a
// subject, a title or a branch name. (A lone right-to-left mark between
// "10" and "-20" shows "20-10".)
TEST(Drafts, BidirectionalControlsLeaveTheOneLineTexts) {
  const std::string controls[] = {"\u202a", "\u202b", "\u202c", "\u202d", "\u202e", "\u2066",
                                  "\u2067", "\u2068", "\u2069", "\u200e", "\u200f", "\u061c"};
  for (const auto& bidi : controls) {
    // The trace prints the control as an ASCII JSON escape, so the trace line itself is readable.
    SCOPED_TRACE(json(bidi).dump(-1, ' ', true));
    // The control surrounds "10-20" and a line break splits the text, so one reply checks both
    // rules.
    const std::string text = "fix: allow " + bidi + "10-20" + bidi + "\nids";
    ModelServer server;
    // Queued replies are served in order: the first request (the commit draft) gets the subject,
    // the second (the PR draft) the title.
    server.answer_once(
        "POST", "/api/chat",
        ModelServer::ollama_chat(
            json{{"subject", text}, {"body", "b"}, {"branch", "fix/" + text}}.dump()));
    server.answer_once("POST", "/api/chat",
                       ModelServer::ollama_chat(json{{"title", text}, {"body", "b"}}.dump()));
    // The vars the approval previews read below.
    RunState run = with_vars({{"branch", "main"}, {"base", "main"}, {"forge", "github"}});
    for (const auto& outcome : {run_draft_commit(server.ollama_config(), run),
                                run_draft_pr("", server.ollama_config(), run)}) {
      ASSERT_TRUE(is_done(outcome)) << failed_of(outcome).error;
      // Artifacts are copied into vars so the PR draft and the previews see the commit draft's
      // results.
      for (const auto& [name, value] : done_of(outcome).artifacts) run.vars[name] = value;
    }
    EXPECT_EQ(run.vars["commit_subject"], "fix: allow 10-20 ids");
    EXPECT_EQ(run.vars["pr_title"], "fix: allow 10-20 ids");
    // "fix/" plus the text, slugged: the colon, the controls and the line break are dropped, and
    // the spaces become "-".
    EXPECT_EQ(run.vars["branch_name"], "fix/fix-allow-10-20ids");
    run.vars["work_branch"] = "x";
    // approval_preview reads work_branch and shown_topic_branch, so both are set before the
    // previews are built.
    run.shown_topic_branch = run.vars["branch_name"];
    // A gated node of the given kind with id "n"; the third argument is empty.
    const auto gate = [&](StepKind kind) {
      return approval_preview(RunNode{.id = "n", .gated = true, .kind = kind}, run, "");
    };
    EXPECT_THAT(gate(StepKind::Commit), HasSubstr("git commit -m \"fix: allow 10-20 ids\""));
    EXPECT_THAT(gate(StepKind::OpenPr), HasSubstr("Title:\n  fix: allow 10-20 ids\n"));
  }
  // Only bidirectional text stays beside one: a subject of controls alone is empty.
  ModelServer server;
  // A subject made only of bidirectional controls.
  server.answer("POST", "/api/chat",
                ModelServer::ollama_chat(R"({"subject":"\u202e\u2066\u200f"})"));
  EXPECT_EQ(run_draft_commit(server.ollama_config(), {}),
            StepOutcome(StepFailed{"model returned an empty commit subject", {}}));
}

// A subject or a title runs to any length the model likes: it is cut at the
// draft, so git and gh never get one the forge refuses after the push, and
// the approval says so.
TEST(Drafts, LongSubjectsAndTitlesAreCutAndTheApprovalSaysSo) {
  const std::string e_acute = "\xC3\xA9";
  std::string accents;
  // Seventy-three two-byte characters: over the subject's 72 characters but under the title's 256.
  for (int i = 0; i < 73; ++i) accents += e_acute;
  struct Case {
    std::string name, text;
    std::size_t subject_chars, title_chars;
    // Traced: ten thousand letters cut to 72 and 256; exactly 72 characters are not cut; the
    // accents cut to 72 characters in the subject and kept whole in the title; 71 letters, a space
    // and "b" cut at 72 leave a trailing space, which goes, so 71 remain.
    bool cut_subject, cut_title;
  } cases[] = {
      {"ten thousand letters", "feat: " + std::string(10000, 'x'), 72, 256, true, true},
      {"exactly at the subject's bound", std::string(72, 's'), 72, 72, false, false},
      {"characters, not bytes", accents, 72, 73, true, false},
      {"a space at the cut goes", std::string(71, 'a') + " b", 71, 73, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelServer server;
    // This reply has no body; only the subject is under test.
    server.answer_once("POST", "/api/chat",
                       ModelServer::ollama_chat(json{{"subject", c.text}, {"branch", "x"}}.dump()));
    server.answer_once("POST", "/api/chat",
                       ModelServer::ollama_chat(json{{"title", c.text}, {"body", "b"}}.dump()));
    RunState run = with_vars({{"branch", "main"}, {"base", "main"}, {"forge", "github"}});
    for (const auto& outcome : {run_draft_commit(server.ollama_config(), run),
                                run_draft_pr("", server.ollama_config(), run)}) {
      ASSERT_TRUE(is_done(outcome)) << failed_of(outcome).error;
      for (const auto& [name, value] : done_of(outcome).artifacts) run.vars[name] = value;
    }
    run.vars["work_branch"] = "x";
    run.shown_topic_branch = "x";
    const std::string subject = run_var(run, "commit_subject");
    const std::string title = run_var(run, "pr_title");
    EXPECT_EQ(base::char_count(subject), c.subject_chars);
    EXPECT_EQ(base::char_count(title), c.title_chars);
    // A cut keeps a prefix of the model's text: nothing is rewritten before the bound.
    EXPECT_TRUE(base::starts_with(c.text, subject));
    EXPECT_TRUE(base::starts_with(c.text, title));

    const auto gate = [&](StepKind kind) {
      return approval_preview(RunNode{.id = "n", .gated = true, .kind = kind}, run, "");
    };
    const std::string commit = gate(StepKind::Commit);
    const std::string open_pr = gate(StepKind::OpenPr);
    EXPECT_THAT(commit, HasSubstr("git commit -m \"" + subject + "\""));
    EXPECT_THAT(open_pr, HasSubstr("Title:\n  " + title + "\n"));
    // The note counts the model's whole text in characters, not bytes.
    const std::string subject_note =
        base::format("The model's subject ran to {} characters: it is cut to its first 72.",
                     base::char_count(c.text));
    const std::string title_note =
        base::format("The model's title ran to {} characters: it is cut to its first 256.",
                     base::char_count(c.text));
    // The note closes the preview, after a blank line, only when a cut happened.
    EXPECT_EQ(base::ends_with(commit, "\n\n" + subject_note), c.cut_subject) << commit;
    EXPECT_EQ(base::ends_with(open_pr, "\n\n" + title_note), c.cut_title) << open_pr;
    // The same note is kept as the kSubjectCut artifact, and as "" when nothing was cut.
    EXPECT_EQ(run_var(run, kSubjectCut), c.cut_subject ? subject_note : "");
    EXPECT_EQ(run_var(run, kTitleCut), c.cut_title ? title_note : "");
  }
}

// The cut at a subject's or title's bound keeps what the reader sees as one
// character whole: a letter with its accent, an emoji sequence, a flag. The
// approval's note says how many characters are left.
TEST(Drafts, ACutNeverSplitsWhatReadsAsOneCharacter) {
  const std::string e_and_accent = "e\xCC\x81";  // e + U+0301
  const std::string family =
      "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // 5
  const std::string flag = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";   // two regional indicators
  const std::string thumb = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";  // with a skin tone
  // The expected text has the bound minus kept characters: the cut backs off that far to the
  // cluster's start, and 0 means the cluster fits and stays whole.
  struct Case {
    std::string name;
    std::size_t before;  // characters before the cluster, counted back from the bound
    std::string cluster;
    std::size_t kept;  // characters kept, counted back from the bound
  } cases[] = {
      {"an accent across the bound", 1, e_and_accent, 1},
      {"a family across the bound", 2, family, 2},
      {"a family ending at the bound", 5, family, 0},
      {"a flag across the bound", 1, flag, 1},
      {"a skin tone across the bound", 1, thumb, 1},
      {"an accent ending at the bound", 2, e_and_accent, 0},
  };
  // Each case runs once for the subject (bound 72) and once for the title (bound 256).
  for (const auto& [what, bound] :
       std::vector<std::pair<std::string, std::size_t>>{{"subject", 72}, {"title", 256}}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(what + ": " + c.name);
      // "f" plus x's gives bound - before characters, so the cluster starts right after them and
      // runs across or up to the bound.
      const std::string head = "f" + std::string(bound - c.before - 1, 'x');
      const std::string text = head + c.cluster + "tail";
      ModelServer server;
      server.answer("POST", "/api/chat",
                    ModelServer::ollama_chat(json{{what, text}, {"branch", "x"}}.dump()));
      RunState run = with_vars({{"branch", "main"}, {"base", "main"}});
      const auto outcome = what == "subject" ? run_draft_commit(server.ollama_config(), run)
                                             : run_draft_pr("", server.ollama_config(), run);
      ASSERT_TRUE(is_done(outcome)) << failed_of(outcome).error;
      const std::string expected = c.kept == 0 ? head + c.cluster : head;
      EXPECT_EQ(done_of(outcome).summary, expected);
      // char_count counts what the bound counts, so the expected text sits exactly kept characters
      // short of it.
      EXPECT_EQ(base::char_count(expected), bound - c.kept);
      // The note gives the characters actually left, not the bound.
      EXPECT_THAT(done_of(outcome).detail,
                  HasSubstr(base::format("The model's {} ran to {} characters: it is cut to its "
                                         "first {}.",
                                         what, base::char_count(text), bound - c.kept)));
    }
  }
}

// A subject or title of characters drawn as nothing is an empty one: the
// commit would otherwise carry a subject nobody can read.
TEST(Drafts, InvisibleOnlyTextCountsAsEmpty) {
  // Each text is made only of characters drawn as nothing, with or without spaces.
  for (const std::string text :
       {"\u200b", " \u200b\u2060\ufeff ", "\u00ad", "\u200d\u00a0\u3000", "\u034f\u180e"}) {
    SCOPED_TRACE(text);
    ModelServer commit;
    // The characters go into the JSON reply as raw UTF-8, not as escapes.
    commit.answer("POST", "/api/chat",
                  ModelServer::ollama_chat(R"({"branch":"x","subject":")" + text + R"("})"));
    EXPECT_EQ(run_draft_commit(commit.ollama_config(), {}),
              StepOutcome(StepFailed{"model returned an empty commit subject", {}}));
    ModelServer pr;
    pr.answer("POST", "/api/chat", ModelServer::ollama_chat(R"({"title":")" + text + R"("})"));
    EXPECT_EQ(run_draft_pr("", pr.ollama_config(), {}),
              StepOutcome(StepFailed{"model returned an empty PR title", {}}));
  }
  // Beside a visible character the same characters are kept as sent.
  ModelServer server;
  // A zero-width character between two letters, sent as a JSON escape.
  server.answer("POST", "/api/chat", ModelServer::ollama_chat(R"({"subject":"fix: a\u200bb"})"));
  const auto outcome = run_draft_commit(server.ollama_config(), {});
  ASSERT_TRUE(is_done(outcome));
  // The literal is split so the "b" is not read as part of the hex escape before it.
  EXPECT_EQ(done_of(outcome).summary,
            "fix: a\xE2\x80\x8B"
            "b");
}

// Whatever the model client reports reaches the user word for word.
TEST(Drafts, ModelErrorsPassThroughUnchanged) {
  // The scripts give a reply whose content is not JSON, one that is an array, an error status, and
  // no route at all.
  struct Case {
    const char* name;
    std::function<void(ModelServer&)> script;
  } cases[] = {
      {"invalid JSON",
       [](ModelServer& s) { s.answer("POST", "/api/chat", ModelServer::ollama_chat("not json")); }},
      {"an array",
       [](ModelServer& s) { s.answer("POST", "/api/chat", ModelServer::ollama_chat("[1]")); }},
      {"error status",
       [](ModelServer& s) {
         s.answer("POST", "/api/chat", ModelServer::error(500, "model crashed"));
       }},
      {"not found", [](ModelServer&) {}},
  };
  // For each script chat_json is called directly, and both drafts must fail with exactly its error
  // and no remedies.
  for (const auto& c : cases) {
    ModelServer server;
    c.script(server);
    const auto config = server.ollama_config();
    // An empty schema: only the error text from the client matters here.
    const auto direct = services::chat_json(config, "s", "u", json::object());
    ASSERT_FALSE(direct.ok()) << c.name;
    EXPECT_EQ(run_draft_commit(config, {}), StepOutcome(StepFailed{direct.error(), {}})) << c.name;
    EXPECT_EQ(run_draft_pr("", config, {}), StepOutcome(StepFailed{direct.error(), {}})) << c.name;
  }

  // A port with nothing listening, for the unreachable case.
  ClosedPort closed;
  auto config = services::LlmConfig{};
  config.ollama_url = closed.base_url();
  const auto outcome = run_draft_commit(config, {});
  ASSERT_FALSE(is_done(outcome));
  // rfind from position 0 tests that the error starts with this text; the part in parentheses
  // after it is not checked.
  EXPECT_EQ(failed_of(outcome).error.rfind("ollama unreachable at " + closed.base_url() +
                                               "/api/chat — is `ollama serve` running? (",
                                           0),
            0u)
      << failed_of(outcome).error;
  EXPECT_TRUE(failed_of(outcome).remedies.empty());
}

// --- the pull-request draft ----------------------------------------------------------

TEST(DraftPr, SendsTheFixedPromptAndTheCommitSubject) {
  ModelServer server;
  server.answer("POST", "/api/chat",
                ModelServer::ollama_chat(
                    R"({"title":" Handle an empty diff ","body":"## What changed\nx\n"})"));
  // commit_body is set to show that the PR draft does not send it.
  const auto state = with_vars({{"commit_subject", "fix: handle empty diff"},
                                {"stat", "s"},
                                {"diff", "d"},
                                {"commit_body", "unused"}});

  const auto outcome = run_draft_pr("", server.ollama_config(), state);

  ASSERT_TRUE(is_done(outcome)) << failed_of(outcome).error;
  StepDone expected;
  expected.summary = "Handle an empty diff";
  // The detail is the title, a blank line and the body, whose trailing newline is trimmed.
  expected.detail = "Handle an empty diff\n\n## What changed\nx";
  expected.artifacts = {
      {"pr_title", "Handle an empty diff"}, {"pr_body", "## What changed\nx"}, {kTitleCut, ""}};
  EXPECT_EQ(done_of(outcome), expected);

  const Sent sent = only_chat(server);
  EXPECT_EQ(sent.system, kPrSystem + kInstruction + kPrSchema);
  // The user text puts "Commit subject: " and the subject before the stat and the diff.
  EXPECT_EQ(sent.user, "Commit subject: fix: handle empty diff\n\nDiffstat:\ns\n\nDiff:\nd");
}

// With no commit_subject or stat var, those parts of the prompt are empty, and a null body becomes
// "".
TEST(DraftPr, MissingSubjectAndEmptyBody) {
  ModelServer server;
  server.answer("POST", "/api/chat", ModelServer::ollama_chat(R"({"title":"T","body":null})"));
  const auto outcome = run_draft_pr("", server.ollama_config(), with_vars({{"diff", "d"}}));
  ASSERT_TRUE(is_done(outcome));
  EXPECT_EQ(done_of(outcome).detail, "T\n\n");
  EXPECT_EQ(done_of(outcome).artifacts,
            (Artifacts{{"pr_title", "T"}, {"pr_body", ""}, {kTitleCut, ""}}));
  EXPECT_EQ(only_chat(server).user, "Commit subject: \n\nDiffstat:\n\n\nDiff:\nd");
}

TEST(DraftPr, AnEmptyTitleFails) {
  // A whitespace-only title, a non-string one and an empty reply all fail the same way.
  for (const std::string reply : {R"({"title":"   ","body":"b"})", R"({"title":true})", "{}"}) {
    ModelServer server;
    server.answer("POST", "/api/chat", ModelServer::ollama_chat(reply));
    EXPECT_EQ(run_draft_pr("", server.ollama_config(), {}),
              StepOutcome(StepFailed{"model returned an empty PR title", {}}))
        << reply;
  }
}

// The description is written from what the pull request will hold: the
// commit this run made, when it made one, and otherwise the scan's reading.
TEST(DraftPr, WritesFromWhatWasCommitted) {
  TestRepo repo;
  repo.write("kept.txt", "ticked\n");
  repo.git({"add", "kept.txt"});
  repo.git({"commit", "-qm", "feat: keep"});
  // The first seven characters, which drops the newline at the end of git's output.
  const std::string sha = repo.git({"rev-parse", "--short", "HEAD"}).substr(0, 7);
  // Left uncommitted, so only the scan's diff mentions it.
  repo.write("left.txt", "unticked\n");  // still in the working tree

  // One line of 70000 bytes pushes the commit's diff past the 60000-byte cap; the case below
  // expects 70119 bytes in all.
  const std::string big(70000, 'x');
  TestRepo large;
  large.write("big.txt", big + "\n");
  large.git({"add", "big.txt"});
  large.git({"commit", "-qm", "feat: big"});
  const std::string big_sha = large.git({"rev-parse", "--short", "HEAD"}).substr(0, 7);
  // The start of git's diff for the new file; its index line goes on past these bytes.
  const std::string big_diff =
      "diff --git a/big.txt b/big.txt\nnew file mode 100644\nindex 0000000..";

  // The scan's reading covers both files, committed and not.
  const std::string scan_stat = "kept.txt | 1 +\n left.txt | 1 +";
  const std::string scan_diff = "+ticked\n+unticked\n";
  struct Case {
    const char* name;
    const TestRepo* repo;
    std::map<std::string, std::string> vars;
    std::string stat;         // exact
    std::string diff_starts;  // the diff's first bytes
    std::string diff_ends;    // and its last
    std::string cut = {};     // what the model is told of a cut diff
  };
  // commit_paths with commit_sha selects the commit's own diff and stat; an empty commit_paths
  // keeps the scan's vars even with a sha; no sha keeps the scan's vars; the large case has no
  // stat or diff vars, so all it sends comes from git.
  const Case cases[] = {
      {"a commit made: its own diff, nothing left out of it",
       &repo,
       {{"stat", scan_stat},
        {"diff", scan_diff},
        {"commit_paths", "kept.txt"},
        {"commit_sha", sha}},
       "kept.txt | 1 +\n 1 file changed, 1 insertion(+)",
       "diff --git a/kept.txt b/kept.txt\nnew file mode 100644\n",
       "@@ -0,0 +1 @@\n+ticked\n"},
      {"a clean scan: no commit made, the branch's commits as scanned",
       &repo,
       {{"stat", "s"}, {"diff", "d"}, {"commit_paths", ""}, {"commit_sha", sha}},
       "s",
       "d",
       "d"},
      {"no commit yet: the scan's reading",
       &repo,
       {{"stat", scan_stat}, {"diff", scan_diff}, {"commit_paths", "kept.txt"}},
       scan_stat,
       scan_diff,
       scan_diff},
      {"a large commit: capped as the scan caps it",
       &large,
       {{"commit_paths", "big.txt"}, {"commit_sha", big_sha}},
       "big.txt | 1 +\n 1 file changed, 1 insertion(+)",
       big_diff,
       "x\n\n[\xE2\x80\xA6truncated at 60000 of 70119 bytes\xE2\x80\xA6]",
       "The diff below is cut: you see only its first 60000 of 70119 bytes. big.txt is cut off "
       "partway. Speak only of what you see; do not describe what is not shown as if you had read "
       "it.\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelServer server;
    server.answer("POST", "/api/chat", ModelServer::ollama_chat(R"({"title":"T","body":"B"})"));
    RunState state = with_vars(c.vars);
    state.vars["commit_subject"] = "feat: keep";
    const auto outcome = run_draft_pr(c.repo->path_text(), server.ollama_config(), state);
    ASSERT_TRUE(is_done(outcome)) << failed_of(outcome).error;
    const std::string user = only_chat(server).user;
    // A cut note, when there is one, sits between the stat and the "Diff:" label.
    const std::string head =
        "Commit subject: feat: keep\n\nDiffstat:\n" + c.stat + "\n\n" + c.cut + "Diff:\n";
    ASSERT_EQ(user.substr(0, head.size()), head);
    const std::string diff = user.substr(head.size());
    EXPECT_EQ(diff.substr(0, c.diff_starts.size()), c.diff_starts);
    ASSERT_GE(diff.size(), c.diff_ends.size());
    EXPECT_EQ(diff.substr(diff.size() - c.diff_ends.size()), c.diff_ends);
    // "unticked" appears only when the scan's diff is the one sent.
    EXPECT_EQ(diff.find("unticked") != std::string::npos, c.diff_ends == scan_diff);
  }
}

// A commit that cannot be read fails the draft with git's words: the
// description is never written from something else.
TEST(DraftPr, ACommitThatCannotBeReadFails) {
  TestRepo repo;
  ModelServer server;
  // The sha names no object in this empty repository.
  const auto outcome = run_draft_pr(
      repo.path_text(), server.ollama_config(),
      with_vars({{"commit_paths", "a.txt"}, {"commit_sha", "abcdef1"}, {"diff", "d"}}));
  ASSERT_FALSE(is_done(outcome));
  EXPECT_EQ(failed_of(outcome).error,
            "The commit abcdef1 that this run made is not in the repository any more.");
  // The draft fails before any request reaches the model.
  EXPECT_TRUE(server.requests().empty());
}

// A tag or a branch named like the commit's short name is not the commit.
TEST(DraftPr, ACommitIsReadByItsFullNameWhateverIsNamedLikeIt) {
  for (const char* kind : {"tag", "branch"}) {
    SCOPED_TRACE(kind);
    TestRepo repo;
    // The commit before kept.txt is added.
    const std::string first = repo.head_sha();
    repo.commit_file("kept.txt", "ticked\n", "feat: keep");
    const std::string sha = base::trim(repo.git({"rev-parse", "--short", "HEAD"}));
    // A tag or branch named like the new commit's short sha but pointing at the earlier commit.
    repo.git({kind, sha, first});
    ModelServer server;
    server.answer("POST", "/api/chat", ModelServer::ollama_chat(R"({"title":"T","body":"B"})"));
    const auto outcome = run_draft_pr(
        repo.path_text(), server.ollama_config(),
        with_vars({{"commit_paths", "kept.txt"}, {"commit_sha", sha}, {"commit_subject", "s"}}));
    ASSERT_TRUE(is_done(outcome)) << failed_of(outcome).error;
    const std::string head =
        "Commit subject: s\n\nDiffstat:\nkept.txt | 1 +\n 1 file changed, 1 insertion(+)\n\nDiff:\n"
        "diff --git a/kept.txt b/kept.txt\n";
    // The diff sent is kept.txt's, so the commit itself was read and not the ref named like it.
    EXPECT_EQ(only_chat(server).user.substr(0, head.size()), head);
  }
}

// Many new files past the cap: the scan reads as many as fill it, and each
// draft written from its diff, or from the commit made of those files, is
// told that the diff is cut and which files it does not see.
TEST(Drafts, AModelGivenACutDiffIsToldWhatItDoesNotSee) {
  TestRepo repo;
  std::string lines;
  // Forty lines of forty bytes make each new file 1600 bytes, so 161 of them (f100 to f260) go
  // well past the 60000-byte cap.
  for (int i = 0; i < 40; ++i) lines += "a line of a new file, forty bytes long.\n";
  for (int i = 0; i < 161; ++i) repo.write(base::format("new/f{}.txt", 100 + i), lines);
  // The scan's artifacts, copied into vars below, carry the cut diff and its stat.
  const StepOutcome scanned = run_scan_changes(repo.path_text(), {});
  ASSERT_TRUE(is_done(scanned)) << failed_of(scanned).error;
  RunState state;
  for (const auto& [name, value] : done_of(scanned).artifacts) state.vars[name] = value;
  state.vars["commit_subject"] = "feat: add files";

  // Runs one draft against a fresh server and returns the prompt's text from the cut note up to
  // "\n\nDiff:\n", or "" when the note is missing or comes after that label.
  const auto told = [&](const std::function<StepOutcome(const services::LlmConfig&)>& draft) {
    ModelServer server;
    server.answer(
        "POST", "/api/chat",
        ModelServer::ollama_chat(R"({"subject":"s","branch":"b","title":"T","body":"B"})"));
    // A full diff and its list of files take more than the default window.
    services::LlmConfig config = server.ollama_config();
    config.ollama_num_ctx = 32768;
    const StepOutcome o = draft(config);
    EXPECT_TRUE(is_done(o)) << failed_of(o).error;
    const std::string user = only_chat(server).user;
    const std::size_t from = user.find("The diff below is cut");
    const std::size_t to = user.find("\n\nDiff:\n");
    EXPECT_NE(from, std::string::npos) << user.substr(0, 2000);
    return from == std::string::npos || to < from ? std::string() : user.substr(from, to - from);
  };
  // The commit draft, written from the scan's vars.
  const std::string scan_note =
      told([&](const services::LlmConfig& llm) { return run_draft_commit(llm, state); });
  // With no commit_sha yet, the PR draft reads the scan's vars and must carry the very same note.
  EXPECT_EQ(scan_note, told([&](const services::LlmConfig& llm) {
              return run_draft_pr(repo.path_text(), llm, state);
            }));
  // What the scan did not read is said with its size; the last file is named.
  EXPECT_THAT(scan_note, ::testing::MatchesRegex("The diff below is cut: you see only its first "
                                                 "60000 of [0-9]+ bytes, and [0-9]+ new files "
                                                 "\\([0-9.]+ KB\\) were not read at all\\..*"));
  // The list of files not shown ends with the last file written.
  EXPECT_THAT(scan_note, ::testing::HasSubstr(", new/f260.txt. Speak only of what you see"));

  // Committed: the commit's own diff, read whole by git, is cut the same way.
  repo.git({"add", "new"});
  repo.git({"commit", "-qm", "feat: add files"});
  // With commit_sha set, the PR draft reads the commit from git instead of the scan's vars.
  state.vars["commit_sha"] = base::trim(repo.git({"rev-parse", "--short", "HEAD"}));
  // git reads the commit's diff whole, so nothing counts as unread: one file is cut partway and
  // the rest are listed as not shown.
  const std::string commit_note = told(
      [&](const services::LlmConfig& llm) { return run_draft_pr(repo.path_text(), llm, state); });
  EXPECT_THAT(commit_note, ::testing::MatchesRegex("The diff below is cut: you see only its first "
                                                   "60000 of 2[0-9]{5} bytes\\. new/f[0-9]+\\.txt "
                                                   "is cut off partway\\. Changed too, but not "
                                                   "shown at all \\(1[0-9]{2} files\\): .*"));
  EXPECT_THAT(commit_note, ::testing::HasSubstr(", new/f260.txt. Speak only of what you see"));
}

}  // namespace
}  // namespace quenlith::flow
