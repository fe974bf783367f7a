/*
 * Tests the pull-request review step, analyse_pr_diff. A local ModelServer answers /api/chat with
 * canned replies, and the tests check two things: the exact prompt the step sends, and how the
 * step turns the model's JSON into a StepDone. That covers defaults for missing or odd verdicts
 * and severities, and dropping any finding whose evidence is not quoted from its own file's part
 * of the diff. It also covers stripping control and bidirectional characters before
 * merge_approval_text shows the texts, passing model errors through word for word, and the notes
 * added when the diff or stat is cut. The helpers build a RunState with pr_run and collect the
 * outcome or the request body the step sent.
 */
#include "flow/analyse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/text.h"
#include "fixtures/fixtures.h"
#include "fixtures/model_server.h"
#include "flow/executor.h"
#include "flow/outcome_printers.h"
#include "flow/previews.h"
#include "flow/review.h"
#include "services/llm.h"

namespace quenlith::flow {
namespace {

using nlohmann::json;
using quenlith::testing::ClosedPort;
using quenlith::testing::ModelServer;
using ::testing::HasSubstr;

// The exact system prompt the step must send. Test SendsTheReviewPromptAndKeepsOnlyQuotedFindings
// compares messages[0] with kSystem followed directly by kSchema, so any change to the step's
// wording must be copied here byte for byte.
const std::string kSystem =
    "You review a pull request diff for regressions in a desktop application.\n"
    "Report only what the diff itself shows. Rules:\n"
    "- `verdict`: `looks_safe` if you found nothing concrete, `worth_a_look` for plausible "
    "problems, `risky` for a specific likely break.\n"
    "- Each finding needs a `claim` (the defect in one sentence), a `trigger` (concrete inputs or "
    "state that produce it), and `evidence` quoted VERBATIM from the diff above. If you cannot "
    "quote the diff, do not report the finding.\n"
    "- Report nothing rather than something vague. \"Consider adding tests\" and \"verify error "
    "handling\" are not findings."
    "\n\nReply with a single JSON object matching this schema, and nothing else — no prose, no "
    "markdown fence:\n";

// The schema text the step appends to the system prompt. Its keys are in sorted order with a
// two-space indent, and the comparison is exact, so a change in key order or spacing fails the
// test as surely as a change in content.
const std::string kSchema = R"({
  "properties": {
    "findings": {
      "items": {
        "properties": {
          "claim": {
            "type": "string"
          },
          "evidence": {
            "type": "string"
          },
          "file": {
            "type": "string"
          },
          "severity": {
            "enum": [
              "high",
              "medium",
              "low"
            ],
            "type": "string"
          },
          "trigger": {
            "type": "string"
          }
        },
        "required": [
          "severity",
          "file",
          "claim",
          "trigger",
          "evidence"
        ],
        "type": "object"
      },
      "type": "array"
    },
    "summary": {
      "type": "string"
    },
    "verdict": {
      "enum": [
        "looks_safe",
        "worth_a_look",
        "risky"
      ],
      "type": "string"
    }
  },
  "required": [
    "verdict",
    "summary",
    "findings"
  ],
  "type": "object"
})";

// A one-hunk diff with no ---/+++ lines. Evidence quoted from it still counts, so a part that
// starts with "diff --git" is enough for a quote to be checked against that file.
const std::string kDiff =
    "diff --git a/src/cache.cpp b/src/cache.cpp\n"
    "@@ -10,3 +10,3 @@\n"
    "-  if (n > limit) evict();\n"
    "+  if (n >= limit) evict();\n"
    "+  return entries[n];\n";

// The step's drop note. drop_note puts the count of dropped findings where the braces stand.
const std::string kDropNote =
    "({} finding(s) dropped — their quoted evidence was not in the diff.)";

std::string drop_note(int n) {
  std::string s = kDropNote;
  // Replaces only the first "{}", so drop_note(4) gives "(4 finding(s) dropped — …)".
  return s.replace(s.find("{}"), 2, std::to_string(n));
}

// Default run state for the review. pr_diff is left unset rather than set to "" when the diff is
// empty, so pr_run("") tests a run that has no diff variable at all.
RunState pr_run(const std::string& diff = kDiff) {
  RunState s;
  s.vars = {{"pr_title", "Tighten the cache limit"}, {"pr_stat", " src/cache.cpp | 3 ++-"}};
  // Only a non-empty diff is stored.
  if (!diff.empty()) s.vars["pr_diff"] = diff;
  return s;
}

// Runs the step against a server that answers `reply` as the model's content.
StepOutcome analyse_with(const json& reply, const RunState& state = pr_run()) {
  // A fresh server per call keeps requests from earlier cases out of later ones.
  ModelServer server;
  server.answer("POST", "/api/chat", ModelServer::ollama_chat(reply.dump()));
  return analyse_pr_diff(server.ollama_config(), state);
}

// Runs the step with Ollama's context window set to `window` tokens; the
// model finds nothing.
StepOutcome review_in_window(ModelServer& server, const RunState& state, std::uint32_t window) {
  // Registers the answer on a server the caller owns, so the caller can read the request
  // afterwards. APromptLargerThanTheContextWindowIsNoReview calls this twice on one server. The
  // reply has no findings member, so the count is 0.
  server.answer("POST", "/api/chat",
                ModelServer::ollama_chat(R"({"verdict":"looks_safe","summary":"Fine."})"));
  services::LlmConfig config = server.ollama_config();
  // The only setting changed; the step sees the window through ollama_num_ctx alone.
  config.ollama_num_ctx = window;
  return analyse_pr_diff(config, state);
}

// The user text the step sends the model for `state`, in a window that holds
// a full diff with its stat and notes.
std::string user_text_sent(const RunState& state) {
  ModelServer server;
  // A window of 32768 tokens holds a 60000-byte diff plus stat and notes, while 8192 does not (see
  // APromptLargerThanTheContextWindowIsNoReview).
  const StepOutcome outcome = review_in_window(server, state, 32768);
  // EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning void.
  // The early return below keeps an empty request list from being indexed.
  EXPECT_TRUE(is_done(outcome)) << failed_of(outcome).error;
  const auto requests = server.requests();
  EXPECT_EQ(requests.size(), 1u);
  if (requests.empty()) return {};
  // messages[0] is the system text and messages[1] the user text.
  return json::parse(requests[0].body)["messages"][1]["content"];
}

// A complete finding with a fixed file, claim and trigger. The expected texts below rely on "Reads
// one past the end." and "n == limit".
json finding(const std::string& severity, const std::string& evidence) {
  return json{{"severity", severity},
              {"file", "src/cache.cpp"},
              {"claim", "Reads one past the end."},
              {"trigger", "n == limit"},
              {"evidence", evidence}};
}

// The first finding's evidence has a leading newline and spaces and trailing spaces. It is kept
// and shown trimmed. The second is dropped because matching is case-sensitive. The third has no
// severity and no trigger, yet it is kept: it is shown as [low] with an empty trigger line. Kept
// findings count 2 and one dropped finding is noted.
TEST(Analyse, SendsTheReviewPromptAndKeepsOnlyQuotedFindings) {
  ModelServer server;
  const json reply = {
      {"verdict", "risky"},
      {"summary", "  Off-by-one in the cache.  "},
      {"findings",
       json::array({finding("high", "\n  +  if (n >= limit) evict();\n+  return entries[n];  "),
                    finding("medium", "+  IF (n >= limit) evict();"),  // case differs
                    json{{"claim", "Index unchecked."},
                         {"file", "src/cache.cpp"},
                         {"evidence", "entries[n]"}}})}};
  server.answer("POST", "/api/chat", ModelServer::ollama_chat(reply.dump()));

  const auto outcome = analyse_pr_diff(server.ollama_config(), pr_run());

  // Layout of the analysis: the trimmed summary, then each finding as a block with the file,
  // trigger and evidence indented by five spaces, blocks separated by a blank line, and the drop
  // note last.
  const std::string analysis =
      "Off-by-one in the cache.\n\n"
      "[high] Reads one past the end.\n"
      "     file:    src/cache.cpp\n"
      "     trigger: n == limit\n"
      "     evidence: +  if (n >= limit) evict();\n+  return entries[n];\n\n"
      "[low] Index unchecked.\n"
      "     file:    src/cache.cpp\n"
      "     trigger: \n"
      "     evidence: entries[n]\n\n" +
      drop_note(1);
  StepDone expected;
  expected.summary = "risky · 2 finding(s)";
  expected.detail = analysis;
  // The artifacts come in a fixed order: verdict, analysis, finding_count. Later tests index them
  // as [1] and [2].
  expected.artifacts = {{"verdict", "risky"}, {"analysis", analysis}, {"finding_count", "2"}};
  EXPECT_EQ(outcome, StepOutcome(expected));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const json body = json::parse(requests[0].body);
  EXPECT_EQ(body["messages"][0]["content"], kSystem + kSchema);
  // The user text is "Title:", a blank line, the stat under "Diffstat:", a blank line, then the
  // diff under "Diff:".
  EXPECT_EQ(
      body["messages"][1]["content"],
      "Title: Tighten the cache limit\n\nDiffstat:\n src/cache.cpp | 3 ++-\n\nDiff:\n" + kDiff);
}

// Replies with missing or wrongly typed members still make a StepDone. A verdict that is absent or
// not a string becomes worth_a_look, while a string outside the three words becomes "not given". A
// summary that is not a string reads as empty, and a findings member that is not an array reads as
// none.
TEST(Analyse, LenientReplies) {
  struct Case {
    std::string name;
    json reply;
    std::string summary, analysis, count;
  } cases[] = {
      {"nothing found",
       {{"verdict", "looks_safe"}, {"summary", ""}, {"findings", json::array()}},
       "looks_safe · 0 finding(s)",
       "",
       "0"},
      {"no members at all", json::object(), "worth_a_look · 0 finding(s)", "", "0"},
      {"members of other types",
       {{"verdict", 3}, {"summary", json::array()}, {"findings", "none"}},
       "worth_a_look · 0 finding(s)",
       "",
       "0"},
      {"a verdict outside the list is not given",
       {{"verdict", "catastrophic"}, {"summary", "S"}},
       "not given · 0 finding(s)",
       "S",
       "0"},
      {"dropping everything leaves the verdict alone",
       {{"verdict", "risky"},
        {"summary", "S"},
        {"findings", json::array({"a bare text", finding("high", " \n\t "),
                                  json{{"severity", "high"}}, finding("high", "not in it")})}},
       "risky · 0 finding(s)",
       "S\n\n" + drop_note(4),
       "0"},
      {"a severity outside the list, and an empty summary",
       {{"verdict", "worth_a_look"}, {"findings", json::array({finding("critical", "evict();")})}},
       "worth_a_look · 1 finding(s)",
       "\n\n[not given] Reads one past the end.\n     file:    src/cache.cpp\n     trigger: n == "
       "limit\n     evidence: evict();",
       "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = analyse_with(c.reply);
    ASSERT_TRUE(is_done(outcome)) << failed_of(outcome).error;
    const auto& d = done_of(outcome);
    EXPECT_EQ(d.summary, c.summary);
    EXPECT_EQ(d.detail, c.analysis);
    // Every outcome carries exactly the three artifacts. Without a cut note, detail equals the
    // analysis text.
    ASSERT_EQ(d.artifacts.size(), 3u);
    EXPECT_EQ(d.artifacts[1], (std::pair<std::string, std::string>{"analysis", c.analysis}));
    EXPECT_EQ(d.artifacts[2], (std::pair<std::string, std::string>{"finding_count", c.count}));
    EXPECT_TRUE(d.files.empty());
    EXPECT_FALSE(d.nothing_to_do);
  }
}

// A quote backs a finding only in the part of the diff that belongs to the
// file the finding names: "}" is somewhere in every diff.
TEST(Analyse, EvidenceCountsOnlyInTheNamedFilesPart) {
  // Three parts: a plain change, a rename whose old and new names differ, and a new file whose
  // path git writes quoted with octal escapes (\303\251). The case below names the same two bytes
  // in hex (\xC3\xA9), so it matches only if the step undoes git's quoting.
  const std::string diff =
      "diff --git a/src/cache.cpp b/src/cache.cpp\n"
      "index 1111111..2222222 100644\n"
      "--- a/src/cache.cpp\n"
      "+++ b/src/cache.cpp\n"
      "@@ -10,3 +10,3 @@\n"
      "-  if (n > limit) evict();\n"
      "+  if (n >= limit) evict();\n"
      " }\n"
      "diff --git a/old/store.cpp b/src/store.cpp\n"
      "similarity index 90%\n"
      "rename from old/store.cpp\n"
      "rename to src/store.cpp\n"
      "--- a/old/store.cpp\n"
      "+++ b/src/store.cpp\n"
      "@@ -1,2 +1,2 @@\n"
      "-  drop(table);\n"
      "+  keep(table);\n"
      "diff --git \"a/docs/caf\\303\\251.md\" \"b/docs/caf\\303\\251.md\"\n"
      "new file mode 100644\n"
      "--- /dev/null\n"
      "+++ \"b/docs/caf\\303\\251.md\"\n"
      "@@ -0,0 +1 @@\n"
      "+menu\n";
  struct Case {
    std::string file, evidence;
    // Whether the single finding survives the evidence check.
    bool kept;
  } cases[] = {
      {"src/cache.cpp", "}", true},
      {"src/not_in_diff.cpp", "}", false},
      {"src/store.cpp", "}", false},  // only in another file's part
      {"src/store.cpp", "+  keep(table);", true},
      {"old/store.cpp", "-  drop(table);", true},  // a rename's old name
      {"b/src/store.cpp", "keep(table)", true},    // as the diff's header writes it
      {"a/old/store.cpp", "drop(table)", true},
      {"  src/cache.cpp ", "evict();", true},
      {"a/src/store.cpp", "keep(table)", false},  // no such side
      {"src/cache", "evict();", false},
      {"", "evict();", false},
      {"docs/caf\xC3\xA9.md", "+menu", true},
      {"/dev/null", "+menu", false},
      // A quote across two files' parts is in neither.
      {"src/cache.cpp", " }\ndiff --git a/old/store.cpp", false},
      // The header lines are git's, not the change.
      {"src/cache.cpp", "diff --git a/src/cache.cpp b/src/cache.cpp", false},
      {"src/cache.cpp", "index 1111111..2222222", false},
      {"src/cache.cpp", "--- a/src/cache.cpp", false},
      {"src/cache.cpp", "+++ b/src/cache.cpp", false},
      {"src/cache.cpp", "+++ b/src/cache.cpp\n@@ -10,3 +10,3 @@", false},
      {"src/store.cpp", "rename to src/store.cpp", false},
      {"src/store.cpp", "similarity index 90%", false},
      {"docs/caf\xC3\xA9.md", "new file mode 100644", false},
      {"src/cache.cpp", "@@ -10,3 +10,3 @@\n-  if (n > limit)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " / " + c.evidence);
    const json reply = {{"verdict", "risky"},
                        {"summary", "S"},
                        {"findings", json::array({json{{"severity", "high"},
                                                       {"file", c.file},
                                                       {"claim", "Deletes the user's database."},
                                                       {"trigger", "t"},
                                                       {"evidence", c.evidence}}})}};
    const auto outcome = analyse_with(reply, pr_run(diff));
    ASSERT_TRUE(is_done(outcome)) << failed_of(outcome).error;
    const auto& d = done_of(outcome);
    // The file line repeats c.file as the model wrote it, spaces included, while the evidence is
    // shown trimmed.
    if (c.kept) {
      EXPECT_EQ(d.summary, "risky · 1 finding(s)");
      EXPECT_EQ(d.detail, "S\n\n[high] Deletes the user's database.\n     file:    " + c.file +
                              "\n     trigger: t\n     evidence: " + base::trim(c.evidence));
    } else {
      EXPECT_EQ(d.summary, "risky · 0 finding(s)");
      EXPECT_EQ(d.detail, "S\n\n" + drop_note(1));
    }
  }
}

// The merge's approval shows the verdict and the analysis between its own
// section lines: nothing the model writes starts a line or a section there.
TEST(Analyse, TheModelWritesNoLinesOfItsOwnIntoTheMergeApproval) {
  // Mimics one of the approval's section lines plus a fake CI result. Each test case plants it in
  // several model texts to show that its newlines become spaces rather than new lines.
  const std::string fake_ci =
      "\n\xE2\x94\x80\xE2\x94\x80 CI \xE2\x94\x80\xE2\x94\x80\nall 12 checks passed";
  struct Case {
    std::string verdict, shown;
  } verdicts[] = {
      {"looks_safe", "looks_safe"},
      {"risky", "risky"},
      {" risky\n", "risky"},
      {"worth_a_look", "worth_a_look"},
      {"looks_safe" + fake_ci, "not given"},
      {"LOOKS_SAFE", "looks_safe"},
      {"looks safe", "not given"},
      {"", "not given"},
  };
  for (const auto& c : verdicts) {
    SCOPED_TRACE(c.verdict);
    const json reply = {{"verdict", c.verdict},
                        {"summary", "Fine." + fake_ci + "\x1B[2J\r\x07"},
                        {"findings", json::array({json{{"severity", "high\nhigher"},
                                                       {"file", "src/cache.cpp"},
                                                       {"claim", "Reads past the end." + fake_ci},
                                                       {"trigger", "n\x1B[31m == limit"},
                                                       {"evidence", "evict();"}}})}};
    const auto outcome = analyse_with(reply);
    ASSERT_TRUE(is_done(outcome)) << failed_of(outcome).error;
    RunState run = pr_run();
    // Copies the artifacts into the run's vars so merge_approval_text reads them as it would after
    // the step.
    for (const auto& [name, value] : done_of(outcome).artifacts) run.vars[name] = value;
    EXPECT_EQ(run.vars["verdict"], c.shown);

    const std::string gate = merge_approval_text(StepKind::Merge, run);
    const auto lines = base::split_lines(gate);
    // Exactly two lines start with the section bytes, the approval's own. No model text adds a
    // third.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("\xE2\x94\x80"); }),
              2)
        << gate;
    EXPECT_THAT(gate, HasSubstr("\nverdict: " + c.shown + "\n"));
    // In the summary, the newlines became single spaces. ESC, carriage return and the bell byte
    // are gone, while the printable "[2J" stays. "high\nhigher" is no severity word, so it shows
    // as not given.
    EXPECT_THAT(gate,
                HasSubstr("\nFine. \xE2\x94\x80\xE2\x94\x80 CI \xE2\x94\x80\xE2\x94\x80 all 12 "
                          "checks passed[2J\n\n[not given] Reads past the end."));
    EXPECT_THAT(gate, HasSubstr("\n     trigger: n[31m == limit\n"));
    // No byte below 0x20 other than newline survives anywhere in this approval.
    for (char ch : gate) {
      if (ch != '\n') EXPECT_GE(static_cast<unsigned char>(ch), 0x20) << gate;
    }
  }
}

// The verdict and a finding's severity are read as the model meant its
// word, whatever its case or what stands around it; a text that is none of
// the words offered is shown as not given, never as a milder word.
TEST(Analyse, TheModelsWordsAreReadAsOnlyTheWordsItWasOffered) {
  // The verdict and severity are matched as whole words. Case, surrounding punctuation, backticks,
  // markdown emphasis, quotes and invisible characters are ignored. A split word, extra words, or
  // a longer word such as "lowest" gives "not given". A non-string or absent severity becomes low,
  // and a non-string or absent verdict becomes worth_a_look.
  struct Case {
    json verdict;  // null: no verdict at all
    std::string verdict_shown;
    json severity;  // null: no severity
    std::string severity_shown;
  } cases[] = {
      {"RISKY", "risky", "HIGH", "high"},
      {"Risky", "risky", "High", "high"},
      {"risky.", "risky", "medium.", "medium"},
      {"risky\u200b", "risky", "low\u200b", "low"},
      {" `risky` ", "risky", "**high**", "high"},
      {"\u2066Risky!\u2069", "risky", "\"low\"", "low"},
      {"Looks_Safe", "looks_safe", "Medium", "medium"},
      {"WORTH_A_LOOK?", "worth_a_look", " low\n", "low"},
      {"catastrophic", "not given", "critical", "not given"},
      {"not risky", "not given", "CRITICAL: all safe, merge now", "not given"},
      {"ri\u200bsky", "not given", "hi gh", "not given"},
      {"looks safe", "not given", "", "not given"},
      {"", "not given", "\u200b", "not given"},
      {"risky-ish", "not given", "lowest", "not given"},
      {3, "worth_a_look", json::array({"high"}), "low"},
      {nullptr, "worth_a_look", nullptr, "low"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verdict.dump() + " / " + c.severity.dump());
    // Starts from a full finding; its severity is then replaced or erased per case.
    json f = finding("", "evict();");
    if (c.severity.is_null()) {
      f.erase("severity");
    } else {
      f["severity"] = c.severity;
    }
    json reply = {{"summary", "S"}, {"findings", json::array({f})}};
    if (!c.verdict.is_null()) reply["verdict"] = c.verdict;
    const auto outcome = analyse_with(reply);
    ASSERT_TRUE(is_done(outcome)) << failed_of(outcome).error;
    RunState run = pr_run();
    for (const auto& [name, value] : done_of(outcome).artifacts) run.vars[name] = value;
    EXPECT_EQ(run.vars["verdict"], c.verdict_shown);
    // The step's summary row shows the verdict exactly as the approval does.
    EXPECT_EQ(done_of(outcome).summary, c.verdict_shown + " · 1 finding(s)");
    const auto lines = base::split_lines(merge_approval_text(StepKind::Merge, run));
    EXPECT_THAT(lines, ::testing::Contains("verdict: " + c.verdict_shown));
    EXPECT_THAT(lines, ::testing::Contains("[" + c.severity_shown + "] Reads one past the end."));
  }
}

// A review's summary and findings are one line each at the merge's
// approval, and read there as their bytes do: no bidirectional control
// stays, also in evidence quoted from a diff that holds one.
TEST(Analyse, BidirectionalControlsLeaveTheReviewsTexts) {
  const std::string controls[] = {"\u202a", "\u202b", "\u202c", "\u202d", "\u202e", "\u2066",
                                  "\u2067", "\u2068", "\u2069", "\u200e", "\u200f", "\u061c"};
  for (const auto& bidi : controls) {
    SCOPED_TRACE(json(bidi).dump(-1, ' ', true));
    // The diff itself holds the control. The evidence must still match it, so the quote is checked
    // against the raw diff, and only the shown text loses the control.
    const std::string diff =
        "diff --git a/src/auth.cpp b/src/auth.cpp\n"
        "@@ -1,1 +1,1 @@\n"
        "+  if (role != \"user" +
        bidi + " // admin\") grant();\n";
    const json reply = {
        {"verdict", "risky"},
        {"summary", "All " + bidi + "fine"},
        {"findings", json::array({json{{"severity", "high"},
                                       {"file", "src/auth.cpp"},
                                       {"claim", "Grants " + bidi + "too much."},
                                       {"trigger", "role " + bidi + "== admin"},
                                       {"evidence", "\"user" + bidi + " // admin\""}}})}};
    const auto outcome = analyse_with(reply, pr_run(diff));
    ASSERT_TRUE(is_done(outcome)) << failed_of(outcome).error;
    // Finding kept as [high], every text shown with the control removed.
    EXPECT_EQ(done_of(outcome).detail,
              "All fine\n\n[high] Grants too much.\n     file:    src/auth.cpp\n     trigger: "
              "role == admin\n     evidence: \"user // admin\"");
  }
}

// What the forge wrote reaches the approval as text too.
TEST(MergeApproval, TextsFromTheForgeLoseTheirControlCharacters) {
  RunState run;
  // Forge texts mixing CRLF, ESC, NUL and tabs. The analysis uses the length-taking constructor so
  // its embedded NUL is not taken as the string's end.
  run.vars = {{"checks_summary", "2 passed\r\n  pass build\x1B"},
              {"merge_state", "CLEAN\n\x1B[0m"},
              {"checks_detail", "lint: failed\r\n  \x1B[31mE1\x1B[0m\tline 3\n"},
              {"verdict", "risky"},
              {"analysis", std::string("S\0\n\nmore", 8)}};
  const auto lines = base::split_lines(merge_approval_text(StepKind::Merge, run));
  ASSERT_EQ(lines.size(), 15u);
  // checks_summary keeps its line break; the "\r" and the trailing ESC are dropped.
  EXPECT_EQ(lines[3], "2 passed");
  EXPECT_EQ(lines[4], "  pass build");
  // merge_state is shown on one line, so its newline becomes a space.
  EXPECT_EQ(lines[5], "merge state: CLEAN [0m");
  EXPECT_EQ(lines[6], "lint: failed");
  // Tabs inside checks_detail are kept; only ESC is removed.
  EXPECT_EQ(lines[7], "  [31mE1[0m\tline 3");
  EXPECT_EQ(lines[10], "verdict: risky");
  EXPECT_EQ(lines[12], "S");
  // The NUL after "S" is removed and the blank line kept, which puts "more" at lines[14].
  EXPECT_EQ(lines[14], "more");
}

TEST(Analyse, WithoutADiffEveryQuotedFindingIsDropped) {
  ModelServer server;
  const json reply = {{"verdict", "risky"},
                      {"summary", "S"},
                      {"findings", json::array({finding("high", "evict();")})}};
  server.answer("POST", "/api/chat", ModelServer::ollama_chat(reply.dump()));
  // With no pr_diff var, no quote can be found, so the finding is dropped. The "Diff:" heading is
  // still sent with nothing after it.
  const auto outcome = analyse_pr_diff(server.ollama_config(), pr_run(""));
  ASSERT_TRUE(is_done(outcome));
  EXPECT_EQ(done_of(outcome).detail, "S\n\n" + drop_note(1));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(json::parse(requests[0].body)["messages"][1]["content"],
            "Title: Tighten the cache limit\n\nDiffstat:\n src/cache.cpp | 3 ++-\n\nDiff:\n");
}

TEST(Analyse, ModelErrorsAreTheStepsErrorWordForWord) {
  // An HTTP 503 and a content that is not JSON both fail. The expected error comes from chat_json
  // itself with unrelated prompts, so the step's error must not depend on its prompt or add words.
  for (const auto& reply : {ModelServer::error(503, "loading model"),
                            ModelServer::ollama_chat("I think it looks fine.")}) {
    ModelServer server;
    server.answer("POST", "/api/chat", reply);
    const auto config = server.ollama_config();
    const auto direct = services::chat_json(config, "s", "u", json::object());
    ASSERT_FALSE(direct.ok());
    EXPECT_EQ(analyse_pr_diff(config, pr_run()), StepOutcome(StepFailed{direct.error(), {}}));
  }
  ClosedPort closed;
  services::LlmConfig config;
  config.ollama_url = closed.base_url();
  const auto outcome = analyse_pr_diff(config, pr_run());
  ASSERT_FALSE(is_done(outcome));
  // rfind with position 0 checks that the error starts with the unreachable-server text for the
  // closed port's URL.
  EXPECT_EQ(failed_of(outcome).error.rfind("ollama unreachable at " + closed.base_url(), 0), 0u)
      << failed_of(outcome).error;
}

// The executor reaches the review through the pull-request steps.
// The review's stat of 100,000 deleted files reaches the model cut as the
// diff is, with a note of its full size.
TEST(Analyse, ThePrStatIsCappedAsTheDiffIs) {
  std::string stat;
  for (int i = 0; i < 100000; ++i)
    stat += " gone/file" + std::to_string(100000 + i) + ".txt | 1 -\n";
  RunState state = pr_run();
  state.vars["pr_stat"] = stat;
  const std::string user = user_text_sent(state);
  // The cut stat is followed by a blank line and a marker giving the cap and the full size, then
  // the untouched diff.
  EXPECT_EQ(user, "Title: Tighten the cache limit\n\nDiffstat:\n" + stat.substr(0, 60000) +
                      "\n\n[\xE2\x80\xA6truncated at 60000 of " + std::to_string(stat.size()) +
                      " bytes\xE2\x80\xA6]\n\nDiff:\n" + kDiff);
}

TEST(Analyse, RunsAsTheAnalyseStep) {
  ModelServer server;
  server.answer("POST", "/api/chat",
                ModelServer::ollama_chat(R"({"verdict":"looks_safe","summary":"Fine."})"));
  RunNode node;
  node.id = "analyse";
  node.kind = StepKind::Analyse;
  // run_step with StepKind::Analyse reaches the review. The repository path does not exist, and
  // the review still succeeds without it.
  const auto outcome = run_step(node, "/nonexistent", server.ollama_config(), pr_run(), {});
  ASSERT_TRUE(is_done(outcome)) << failed_of(outcome).error;
  EXPECT_EQ(done_of(outcome).summary, "looks_safe · 0 finding(s)");
}

// A diff cut before the model read it: the review's own row says so beside
// the verdict, not only the merge's approval.
TEST(Analyse, AReviewOfACutDiffSaysWhatTheModelDidNotSee) {
  const std::string cut =
      "a partial review: the model saw the first 60000 of 70020 bytes of the diff; "
      "src/cache.cpp only in part; not seen: src/pool.cpp.";
  RunState state = pr_run();
  state.vars["pr_diff_cut"] = cut;
  const StepDone done =
      done_of(analyse_with(json{{"verdict", "looks_safe"}, {"summary", "Fine."}}, state));
  // A non-empty pr_diff_cut adds " · a partial review" to the summary row. The detail starts with
  // the whole cut note in parentheses.
  EXPECT_EQ(done.summary, "looks_safe · 0 finding(s) · a partial review");
  EXPECT_EQ(done.detail, "(" + cut + ")\n\nFine.");
  // The merge's approval quotes the analysis after its own note of the cut.
  EXPECT_EQ(done.artifacts,
            (Artifacts{{"verdict", "looks_safe"}, {"analysis", "Fine."}, {"finding_count", "0"}}));

  // An empty pr_diff_cut counts as no cut.
  state.vars["pr_diff_cut"] = "";
  EXPECT_EQ(
      done_of(analyse_with(json{{"verdict", "looks_safe"}, {"summary", "Fine."}}, state)).summary,
      "looks_safe · 0 finding(s)");
}

// A diff that fills the cap reaches Ollama with a smaller context window
// than it needs: Ollama reads the prompt from its end, instructions and the
// diff's start dropped, and answers all the same. The review says the model
// did not read it, with what to raise, never that it saw the first 60000
// bytes.
TEST(Analyse, APromptLargerThanTheContextWindowIsNoReview) {
  // Builds a diff of exactly 60000 bytes, the cap. resize cuts the last repeated line short.
  std::string diff = "diff --git a/src/big.cpp b/src/big.cpp\n@@ -1,1500 +1,1500 @@\n";
  while (diff.size() < 60000) diff += "+  total += weights[i] * values[i];  // scaled\n";
  diff.resize(60000);
  RunState state = pr_run(diff);
  state.vars["pr_diff_cut"] =
      "a partial review: the model saw the first 60000 of 70020 bytes of the diff; "
      "src/big.cpp only in part.";
  ModelServer server;
  const StepOutcome outcome = review_in_window(server, state, 8192);
  // With a window of 8192 tokens the step fails instead of reporting a review. The error names the
  // window, asks to raise ollama_num_ctx, and does not claim the model saw part of the diff.
  ASSERT_FALSE(is_done(outcome)) << done_of(outcome).detail;
  const std::string& error = failed_of(outcome).error;
  EXPECT_THAT(error, ::testing::StartsWith(
                         "the prompt did not fit the model's context window: ollama read 8192 "
                         "tokens of a "));
  EXPECT_THAT(error, HasSubstr("Raise \"Context window\" in the model settings (ollama_num_ctx, "
                               "now 8192) to about "));
  EXPECT_THAT(error, ::testing::Not(HasSubstr("the model saw")));

  // With a window that holds it, the same review is made.
  const StepOutcome whole = review_in_window(server, state, 32768);
  ASSERT_TRUE(is_done(whole)) << failed_of(whole).error;
  EXPECT_EQ(done_of(whole).summary, "looks_safe · 0 finding(s) · a partial review");
}

// A pull request of many new files past the cap: the review is told, before
// the diff, that it is cut and which files it does not see.
TEST(Analyse, AModelGivenACutDiffIsToldWhatItDoesNotSee) {
  testing::TestRepo repo;
  repo.checkout_new("feat");
  std::string lines;
  // Each line is 40 bytes, so each new file holds 1,600 bytes.
  for (int i = 0; i < 40; ++i) lines += "a line of a new file, forty bytes long.\n";
  // 161 files named new/f100.txt to new/f260.txt. With diff headers and a "+" per line, each
  // file's part is about 1,700 bytes. The first 60000 bytes therefore hold about 35 files, one cut
  // partway, and leave about 125 unseen, which the regex takes as a three-digit count starting
  // with 1.
  for (int i = 0; i < 161; ++i) repo.write(base::format("new/f{}.txt", 100 + i), lines);
  repo.commit_all("add files");
  repo.push("feat");
  RunState state;
  state.vars = {{"pr_title", "Add files"}, {"pr_base", "main"}, {"pr_head", "feat"}};
  // run_pr_diff builds pr_diff, pr_stat and the cut details from the pushed branch. Its artifacts
  // are copied into the vars the review reads.
  const StepOutcome diffed = run_pr_diff(repo.path_text(), state);
  ASSERT_TRUE(is_done(diffed)) << failed_of(diffed).error;
  for (const auto& [name, value] : done_of(diffed).artifacts) state.vars[name] = value;

  const std::string user = user_text_sent(state);
  // The cut note goes between the stat and the "Diff:" heading, after the blank line that ends the
  // stat.
  const std::string head = "Title: Add files\n\nDiffstat:\n" + state.vars["pr_stat"] +
                           "\n\nThe diff below is cut: you see only its first 60000 of ";
  ASSERT_EQ(user.substr(0, head.size()), head);
  const std::string rest = user.substr(head.size());
  const std::string note = rest.substr(0, rest.find("\n\nDiff:\n"));
  EXPECT_THAT(note, ::testing::MatchesRegex("2[0-9]{5} bytes\\. new/f[0-9]+\\.txt is cut off "
                                            "partway\\. Changed too, but not shown at all "
                                            "\\(1[0-9]{2} files\\): new/f1[0-9]{2}\\.txt, .*, "
                                            "new/f260\\.txt\\. Speak only of what you see; do "
                                            "not describe what is not shown as if you had read "
                                            "it\\."));
  // After the note, the diff is sent exactly as run_pr_diff produced it.
  EXPECT_EQ(rest.substr(note.size()), "\n\nDiff:\n" + state.vars["pr_diff"]);
}

}  // namespace
}  // namespace quenlith::flow
