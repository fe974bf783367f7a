// The detail pane on the in-memory page: what each status draws, the
// approval with its file list, the fixes on offer, the diff or the log, and
// the callbacks each control makes.

#include "ui/components/detail_pane.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "runtime/testing/test_app.h"
#include "ui/components/diff_view.h"

namespace quenlith::ui {
namespace {

using flow::FileItem;
using flow::NodeRun;
using flow::NodeStatus;
using flow::Remedy;
using flow::RunNode;
using quenlith::testing::DomNode;
using quenlith::testing::TestApp;
using runtime::Element;

const char* const kDiff =
    "diff --git a/a.txt b/a.txt\n"
    "--- a/a.txt\n"
    "+++ b/a.txt\n"
    "@@ -1 +1 @@\n"
    "-old\n"
    "+new\n"
    "diff --git a/b.txt b/b.txt\n"
    "--- a/b.txt\n"
    "+++ b/b.txt\n"
    "@@ -1 +1 @@\n"
    "-x\n"
    "+y\n";

// Everything the pane handed back, in order.
struct Calls {
  // Each callback appends one line, such as "approve gate" or "remedy preflight 1", so a test
  // checks both which controls fired and in what order.
  std::vector<std::string> log;
};

// Mounts the pane with props kept in a signal, so a test can change them.
struct HostProps {
  // Host reads the props from this signal. show() can therefore replace them and settle the same
  // mounted app. State the pane keeps for itself, such as an unfolded file list, survives the
  // change.
  runtime::Signal<DetailPaneProps> props;
  bool operator==(const HostProps&) const = default;
};

Element Host(const HostProps& p) { return runtime::component(DetailPane, p.props.get()); }

// Every node gets the title "Title of <id>", which the head is checked against. Inputs fill the
// reads column; outputs fill the writes column and feed pane_diff.
RunNode make_node(std::string id, std::vector<std::string> inputs = {},
                  std::vector<std::string> outputs = {}) {
  RunNode n;
  n.id = std::move(id);
  n.title = "Title of " + n.id;
  n.inputs = std::move(inputs);
  n.outputs = std::move(outputs);
  return n;
}

struct PaneTest : ::testing::Test {
  // The signal starts with empty props, so it holds a value before the first show(). The callbacks
  // capture this; app is declared last, so it is destroyed before them.
  PaneTest() : props(DetailPaneProps{}) {}

  // Props with recording callbacks for `node` and `run`.
  DetailPaneProps with(std::optional<RunNode> node, NodeRun run,
                       std::optional<std::string> diff = std::nullopt) {
    // Sets the run, the node and the optional diff, and wires all six recording callbacks, so any
    // control the pane draws reports into calls.log.
    DetailPaneProps p;
    p.run = std::move(run);
    p.node = std::move(node);
    p.diff = std::move(diff);
    p.on_approve = approve;
    p.on_reject = reject;
    p.on_toggle_file = toggle;
    p.on_remedy = remedy;
    p.on_retry = retry;
    p.on_cancel = cancel;
    return p;
  }
  // The first call mounts Host with a handle to the props signal. Later calls only set the signal
  // and settle, so the same pane instance and its own state carry over.
  TestApp& show(DetailPaneProps p) {
    props.set(std::move(p));
    if (!app) {
      app.emplace(runtime::component(Host, HostProps{props}));
    } else {
      app->settle();
    }
    return *app;
  }
  // Returns the text of every match in document order, for selectors that match more than once,
  // such as the cut notes above and below a diff.
  std::vector<std::string> texts(std::string_view selector) {
    std::vector<std::string> out;
    for (auto* n : app->dom().query_all(selector)) out.push_back(n->text());
    return out;
  }
  // Any disabled attribute counts, whatever its value.
  static bool is_disabled(const DomNode& n) { return n.attr("disabled").has_value(); }

  Calls calls;
  runtime::Callback<std::string> approve{
      [this](const std::string& id) { calls.log.push_back("approve " + id); }};
  runtime::Callback<std::string> reject{
      [this](const std::string& id) { calls.log.push_back("reject " + id); }};
  runtime::Callback<std::string, std::string> toggle{
      [this](const std::string& id, const std::string& path) {
        calls.log.push_back("toggle " + id + " " + path);
      }};
  runtime::Callback<std::string, std::size_t> remedy{[this](const std::string& id, std::size_t i) {
    calls.log.push_back("remedy " + id + " " + std::to_string(i));
  }};
  runtime::Callback<std::string> retry{
      [this](const std::string& id) { calls.log.push_back("retry " + id); }};
  runtime::Callback<> cancel{[this] { calls.log.push_back("cancel"); }};

  runtime::Signal<DetailPaneProps> props;
  std::optional<TestApp> app;
};

// Without a node, nothing of the run is drawn, not even its failure log or remedies.
TEST_F(PaneTest, NoNodeShowsOnlyTheHint) {
  NodeRun run{.detail = "some log",
              .remedies = {flow::remedy_new("Fix", "brew", {"x"})},
              .status = NodeStatus::Failed};
  auto& a = show(with(std::nullopt, run));
  EXPECT_EQ(a.dom().html(),
            "<div class=\"detail detail-empty\">Select a node to see its contract and "
            "output.</div>");
}

// The dot and status classes use the status word; the label differs only for Awaiting. The
// approval block appears only while awaiting, and the remedies only after Failed or Rejected.
TEST_F(PaneTest, HeadAndBlocksFollowTheStatus) {
  struct Case {
    NodeStatus status;
    const char* word;
    const char* label;
    bool approval;
    bool remedies;
  };
  const Case cases[] = {
      {NodeStatus::Pending, "pending", "pending", false, false},
      {NodeStatus::Running, "running", "running", false, false},
      {NodeStatus::Awaiting, "awaiting", "needs approval", true, false},
      {NodeStatus::Done, "done", "done", false, false},
      {NodeStatus::Skipped, "skipped", "skipped", false, false},
      {NodeStatus::Failed, "failed", "failed", false, true},
      {NodeStatus::Rejected, "rejected", "rejected", false, true},
      {NodeStatus::Blocked, "blocked", "blocked", false, false},
  };
  for (const auto& c : cases) {
    auto& a = show(with(make_node("n"), NodeRun{.detail = "log text", .status = c.status}));
    SCOPED_TRACE(c.word);
    EXPECT_EQ(a.get("div.detail > div.detail-head > span.dot").class_name(),
              std::string("dot dot-") + c.word);
    EXPECT_EQ(a.get("span.detail-title").text(), "Title of n");
    const auto& status = a.get("span.detail-status");
    EXPECT_EQ(status.class_name(), std::string("detail-status status-") + c.word);
    EXPECT_EQ(status.text(), c.label);
    EXPECT_EQ(a.has("div.approval"), c.approval);
    EXPECT_EQ(a.has("div.remedies"), c.remedies);
    EXPECT_EQ(a.get("pre.log").text(), "log text");  // the log in every status
  }
}

// Reads chips are plain, and writes chips carry chip-out. A node with neither shows one dash
// placeholder per column. With no diff and no detail, nothing follows the contract.
TEST_F(PaneTest, ContractListsReadsAndWritesOrADash) {
  auto& a = show(with(make_node("n", {"scan_diff", "commit_subject"}, {"pr_url"}), NodeRun{}));
  const auto cols = a.dom().query_all("div.contract > div.contract-col");
  ASSERT_EQ(cols.size(), 2u);
  EXPECT_EQ(cols[0]->html(),
            "<div class=\"contract-col\"><div class=\"contract-label\">reads</div>"
            "<div class=\"chip\">scan_diff</div><div class=\"chip\">commit_subject</div></div>");
  EXPECT_EQ(cols[1]->html(),
            "<div class=\"contract-col\"><div class=\"contract-label\">writes</div>"
            "<div class=\"chip chip-out\">pr_url</div></div>");

  show(with(make_node("bare"), NodeRun{}));
  EXPECT_EQ(texts("div.contract-none"), (std::vector<std::string>{"\xE2\x80\x94", "\xE2\x80\x94"}));
  EXPECT_FALSE(a.has("div.chip"));
  EXPECT_FALSE(a.has("div.log-head"));  // no diff and no log: nothing below the contract
}

// With no files and no review diff, the gate shows the preview and both buttons. Each button
// reports the node id.
TEST_F(PaneTest, GateWithoutFilesShowsThePreviewAndBothButtons) {
  auto& a = show(with(make_node("gate"),
                      NodeRun{.preview = "git commit -m x", .status = NodeStatus::Awaiting}));
  EXPECT_EQ(a.get("div.approval-head").text(), "This will run:");
  EXPECT_EQ(a.get("pre.approval-body").text(), "git commit -m x");
  EXPECT_FALSE(a.has("div.items-head"));
  auto& approve_btn = a.get("div.approval-actions > button.btn.btn-primary");
  EXPECT_EQ(approve_btn.text(), "Approve");
  EXPECT_FALSE(is_disabled(approve_btn));
  a.click(approve_btn);
  a.click(a.get_text("div.approval-actions > button.btn.btn-danger", "Reject"));
  EXPECT_EQ(calls.log, (std::vector<std::string>{"approve gate", "reject gate"}));

  // An empty preview is still shown, as an empty block.
  show(with(make_node("gate"), NodeRun{.status = NodeStatus::Awaiting}));
  // The preview block is drawn even when the preview is empty.
  EXPECT_EQ(a.get("pre.approval-body").text(), "");
}

// A review diff replaces the preview block and is drawn without checkboxes, even though the run
// also lists files.
TEST_F(PaneTest, ReviewDiffWinsOverThePreviewAndHasNoCheckboxes) {
  auto& a = show(with(make_node("scan"), NodeRun{.preview = "git status",
                                                 .review_diff = kDiff,
                                                 .files = {{"a.txt", "a.txt", "modified", true}},
                                                 .status = NodeStatus::Awaiting}));
  EXPECT_EQ(a.get("div.approval > div.approval-head").text(), "Diff to review:");
  EXPECT_TRUE(a.has("div.approval div.diff-view"));
  EXPECT_FALSE(a.has("pre.approval-body"));
  EXPECT_FALSE(a.has("div.approval div.diff-view input"));
}

// Two of the three files are included, hence "2 of 3 selected". The list starts folded, and the
// toggle's title flips with the fold state.
TEST_F(PaneTest, FileListFoldsCountsAndToggles) {
  const std::vector<FileItem> files = {{"a.txt", "a.txt", "modified", true},
                                       {"b.txt", "b label", "new", false},
                                       {"c.txt", "c.txt", "deleted", true}};
  auto& a = show(with(make_node("commit"),
                      NodeRun{.preview = "p", .files = files, .status = NodeStatus::Awaiting}));
  EXPECT_EQ(a.get("div.items-head > span.items-head-label").text(), "Files");
  EXPECT_EQ(a.get("div.items-head-right > span.items-count").text(), "2 of 3 selected");
  auto& fold = a.get("div.items-head-right > button.items-toggle");
  EXPECT_EQ(fold.text(), "\xE2\x80\xA6");
  EXPECT_EQ(fold.attr("title"), "Choose which files to include");
  EXPECT_FALSE(a.has("div.items"));

  a.click(fold);
  EXPECT_EQ(a.get("button.items-toggle").attr("title"), "Hide the file list");
  const auto rows = a.dom().query_all("div.items > label");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1]->html(),
            "<label class=\"item item-off\"><input type=\"checkbox\">"
            "<span class=\"item-note note-new\">new</span>"
            "<span class=\"item-label\">b label</span></label>");
  EXPECT_EQ(rows[0]->class_name(), "item");
  // Each checkbox mirrors its file's included flag, and a left-out row also gets item-off.
  std::vector<bool> ticks;
  for (auto* box : a.dom().query_all("div.items input[type=checkbox]"))
    ticks.push_back(box->checked);
  EXPECT_EQ(ticks, (std::vector<bool>{true, false, true}));

  a.toggle(*a.dom().query_all("div.items input[type=checkbox]")[1]);
  // The row is named by its path and kind: a path can have two rows.
  EXPECT_EQ(calls.log, (std::vector<std::string>{std::string("toggle commit b.txt\0new", 23)}));

  a.click(a.get("button.items-toggle"));
  EXPECT_FALSE(a.has("div.items"));
  EXPECT_EQ(a.get("button.items-toggle").attr("title"), "Choose which files to include");
}

// A new folder of thousands of files: rows come 200 at a time, and every
// file stays reachable with its own choice.
TEST_F(PaneTest, ALongFileListIsDrawnInSteps) {
  std::vector<FileItem> files;
  for (int i = 0; i < 450; ++i) {
    const std::string path = "big/f" + std::to_string(i);
    // Only file 420 is left out, so the count reads 449 of 450. That row must still be reachable
    // once every step is loaded.
    files.push_back({path, path, "new", i != 420});
  }
  auto& a = show(with(make_node("commit"),
                      NodeRun{.preview = "p", .files = files, .status = NodeStatus::Awaiting}));
  EXPECT_EQ(a.get("span.items-count").text(), "449 of 450 selected");
  a.click(a.get("button.items-toggle"));
  EXPECT_EQ(a.dom().query_all("div.items > label").size(), 200u);
  // The more button names the next step and what remains: 200 of the 250 left, then the last 50.
  EXPECT_EQ(a.get("div.items > button.items-more").text(),
            "Show 200 more \xE2\x80\x94 250 not shown");

  a.click(a.get("button.items-more"));
  EXPECT_EQ(a.dom().query_all("div.items > label").size(), 400u);
  a.click(a.get_text("button.items-more", "Show 50 more \xE2\x80\x94 50 not shown"));
  const auto rows = a.dom().query_all("div.items > label");
  ASSERT_EQ(rows.size(), 450u);
  EXPECT_FALSE(a.has("button.items-more"));
  EXPECT_EQ(rows[420]->class_name(), "item item-off");
  a.toggle(*a.dom().query_all("div.items input[type=checkbox]")[420]);
  // The expected string is 26 bytes: "toggle commit " (14), "big/f420" (8), a NUL and "new".
  EXPECT_EQ(calls.log, (std::vector<std::string>{std::string("toggle commit big/f420\0new", 26)}));
}

// With nothing included, the primary button is disabled and relabelled, while Reject stays usable.
// The next show() has one file ticked and restores Approve.
TEST_F(PaneTest, NothingIncludedDisablesApproveUntilOneIsTicked) {
  std::vector<FileItem> files = {{"a.txt", "a.txt", "modified", false},
                                 {"b.txt", "b.txt", "new", false}};
  auto& a =
      show(with(make_node("commit"), NodeRun{.files = files, .status = NodeStatus::Awaiting}));
  EXPECT_EQ(a.get("span.items-count").text(), "0 of 2 selected");
  auto& first = a.get("div.approval-actions > button.btn-primary");
  EXPECT_EQ(first.text(), "Nothing selected");
  EXPECT_TRUE(is_disabled(first));
  EXPECT_FALSE(is_disabled(a.get_text("button", "Reject")));

  files[1].included = true;
  show(with(make_node("commit"), NodeRun{.files = files, .status = NodeStatus::Awaiting}));
  auto& again = a.get("div.approval-actions > button.btn-primary");
  EXPECT_EQ(again.text(), "Approve");
  EXPECT_FALSE(is_disabled(again));
  EXPECT_EQ(a.get("span.items-count").text(), "1 of 2 selected");
}

// The fold state belongs to the pane, not to a node. It survives a node with no approval block and
// applies again at the next gate.
TEST_F(PaneTest, UnfoldedFileListStaysUnfoldedAcrossNodes) {
  const NodeRun gate{.files = {{"a.txt", "a.txt", "modified", true}},
                     .status = NodeStatus::Awaiting};
  auto& a = show(with(make_node("commit"), gate));
  a.click(a.get("button.items-toggle"));
  ASSERT_TRUE(a.has("div.items"));
  show(with(make_node("other"), NodeRun{.status = NodeStatus::Done}));
  EXPECT_FALSE(a.has("div.approval"));
  show(with(make_node("push"), gate));
  EXPECT_TRUE(a.has("div.items"));
  EXPECT_EQ(a.get("button.items-toggle").attr("title"), "Hide the file list");
}

// A failure with no remedies still gets the explanatory line and both actions. Retry reports the
// node id; cancel takes no argument. A Failed run's detail is headed Error and gets the log-error
// class.
TEST_F(PaneTest, FailureWithoutFixesStillOffersRetryAndCancel) {
  auto& a = show(with(make_node("push"),
                      NodeRun{.detail = "rejected by remote", .status = NodeStatus::Failed}));
  EXPECT_FALSE(a.has("div.remedies-head"));
  EXPECT_EQ(a.get("div.remedies > div.remedies-none").text(),
            "No automatic fix for this. Resolve it, then retry.");
  auto& retry_btn = a.get("div.remedy-actions > button.btn");
  EXPECT_EQ(retry_btn.class_name(), "btn");
  EXPECT_EQ(retry_btn.text(), "Retry this step");
  auto& cancel_btn = a.get("div.remedy-actions > button.btn-ghost");
  EXPECT_EQ(cancel_btn.text(), "Cancel run");
  EXPECT_EQ(cancel_btn.attr("title"),
            "Give up on this run \xE2\x80\x94 for a failure retrying can't fix (already merged, "
            "already open elsewhere). Puts this repo's flow back to not-started.");
  a.click(retry_btn);
  a.click(cancel_btn);
  EXPECT_EQ(calls.log, (std::vector<std::string>{"retry push", "cancel"}));
  // The error log.
  EXPECT_EQ(a.get("div.log-head").text(), "Error");
  EXPECT_EQ(a.get("pre.log").class_name(), "log log-error");
  EXPECT_EQ(a.get("pre.log").text(), "rejected by remote");
}

// A rejection also gets the remedies block, but its detail is shown as ordinary output, not as an
// error.
TEST_F(PaneTest, RejectedNodeLogIsPlainOutput) {
  auto& a = show(with(make_node("gate"),
                      NodeRun{.detail = "nothing was run", .status = NodeStatus::Rejected}));
  EXPECT_TRUE(a.has("div.remedies-none"));
  EXPECT_EQ(a.get("div.log-head").text(), "Output");
  EXPECT_EQ(a.get("pre.log").class_name(), "log");
}

// How a remedy's one button reacts to its flags. While running, it shows the running label and is
// disabled. Otherwise, ok shows Done, plain and disabled. Otherwise, retry_after picks a primary
// Run, and its absence a danger Abandon. While running, ok only drops the colour class.
TEST_F(PaneTest, RemedyButtonsFollowTheirFlags) {
  struct Case {
    const char* name;
    bool running, ok, retry_after;
    const char* text;
    const char* klass;
    bool disabled;
  };
  const Case cases[] = {
      {"offered fix", false, false, true, "Run", "btn btn-primary", false},
      {"offered abandon", false, false, false, "Abandon", "btn btn-danger", false},
      {"running fix", true, false, true, "Running\xE2\x80\xA6", "btn btn-primary", true},
      {"running abandon", true, false, false, "Running\xE2\x80\xA6", "btn btn-danger", true},
      {"rerun after success", true, true, true, "Running\xE2\x80\xA6", "btn", true},
      {"succeeded", false, true, true, "Done", "btn", true},
      {"succeeded abandon", false, true, false, "Done", "btn", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Remedy r = flow::remedy_new("Install gh", "brew", {"install", "gh"});
    r.running = c.running;
    r.ok = c.ok;
    r.retry_after = c.retry_after;
    auto& a =
        show(with(make_node("preflight"), NodeRun{.remedies = {r}, .status = NodeStatus::Failed}));
    auto& btn = a.get("div.remedy > button");
    EXPECT_EQ(btn.text(), c.text);
    EXPECT_EQ(btn.class_name(), c.klass);
    EXPECT_EQ(is_disabled(btn), c.disabled);
  }
}

// A remedy's command is shown as the program and its arguments joined by blanks. The output
// follows its own row: the children are the head, row one, row two, then row two's output at index
// 3. A click reports the row's index.
TEST_F(PaneTest, RemedyRowsShowLabelCommandOutputAndReportTheirPosition) {
  Remedy first = flow::remedy_new("Install gh", "brew", {"install", "gh"});
  Remedy second = flow::remedy_new("Log in", "gh", {"auth", "login"});
  second.output = "could not run `gh`: No such file or directory";
  auto& a = show(with(
      make_node("preflight"),
      NodeRun{.detail = "gh missing", .remedies = {first, second}, .status = NodeStatus::Failed}));
  EXPECT_EQ(a.get("div.remedies > div.remedies-head").text(), "Fix it from here");
  const auto blocks = a.dom().query_all("div.remedies > div.remedy");
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0]->html(),
            "<div class=\"remedy\"><div class=\"remedy-main\">"
            "<div class=\"remedy-label\">Install gh</div>"
            "<code class=\"remedy-cmd\">brew install gh</code></div>"
            "<button class=\"btn btn-primary\">Run</button></div>");
  // The output sits under its own row only.
  EXPECT_EQ(texts("div.remedies > pre.remedy-out"),
            (std::vector<std::string>{"could not run `gh`: No such file or directory"}));
  EXPECT_EQ(a.dom().query_all("div.remedies > *")[3]->class_name(), "remedy-out");
  a.click(*a.dom().query_all("div.remedy > button")[1]);
  a.click(*a.dom().query_all("div.remedy > button")[0]);
  EXPECT_EQ(calls.log, (std::vector<std::string>{"remedy preflight 1", "remedy preflight 0"}));
}

// A diff that is only whitespace counts as none, so the detail log is shown instead. The em-space
// case shows that non-ASCII blanks count too. With no detail either, nothing is drawn below the
// contract.
TEST_F(PaneTest, BlankDiffFallsBackToTheLog) {
  auto& a = show(with(make_node("scan", {}, {"diff"}), NodeRun{.detail = "clean"}, " \n\t\n"));
  EXPECT_FALSE(a.has("div.diff-view"));
  EXPECT_EQ(a.get("div.log-head").text(), "Output");
  EXPECT_EQ(a.get("pre.log").text(), "clean");

  show(with(make_node("scan", {}, {"diff"}), NodeRun{}, "\xE2\x80\x83\n"));  // em space
  EXPECT_FALSE(a.has("div.log-head"));
  EXPECT_FALSE(a.has("pre"));
}

// With files, the diff head adds a count, and each file in the diff gets a checkbox mirroring its
// included flag. The detail is not drawn while a diff is shown. A toggle from the diff reports the
// bare path, without the NUL and kind that the file list adds.
TEST_F(PaneTest, DiffWithFilesHasCountAndCheckboxesSharedWithTheFileList) {
  const NodeRun run{
      .detail = "ignored while a diff is shown",
      .files = {{"a.txt", "a.txt", "modified", true}, {"b.txt", "b.txt", "modified", false}},
      .status = NodeStatus::Done};
  auto& a = show(with(make_node("scan", {}, {"diff"}), run, kDiff));
  EXPECT_EQ(a.get("div.log-head").html(),
            "<div class=\"log-head\"><span>Diff</span>"
            "<span class=\"items-count\">1 of 2 files selected</span></div>");
  EXPECT_FALSE(a.has("pre.log"));
  const auto boxes = a.dom().query_all("div.diff-view input[type=checkbox]");
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_TRUE(boxes[0]->checked);
  EXPECT_FALSE(boxes[1]->checked);  // left out in the file list, off in the diff
  a.toggle(*boxes[0]);
  EXPECT_EQ(calls.log, (std::vector<std::string>{"toggle scan a.txt"}));
}

// A refused merge is shown the pull request's diff: gh's reason must come
// first, under "Error", with the diff after it.
TEST_F(PaneTest, AFailedNodeShowsItsErrorBeforeTheDiffItOffers) {
  // On failure, the error log comes first and the diff second, both after the remedies block.
  const std::string error = "X Pull request #7 is not mergeable: the merge commit cannot be made.";
  auto& a = show(with(make_node("merge", {"pr_number"}, {"merge_output"}),
                      NodeRun{.detail = error, .status = NodeStatus::Failed}, kDiff));
  std::vector<std::string> below;
  bool after_remedies = false;
  // Records tag.class for every child that follows the remedies block, in order.
  for (auto* child : a.get("div.detail").children) {
    if (after_remedies) below.push_back(child->tag + "." + child->class_name());
    after_remedies = after_remedies || child->class_name() == "remedies";
  }
  EXPECT_EQ(below, (std::vector<std::string>{"div.log-head", "pre.log log-error", "div.log-head",
                                             "div.diff-view"}));
  EXPECT_EQ(texts("div.detail > div.log-head"), (std::vector<std::string>{"Error", "Diff"}));
  EXPECT_EQ(a.get("pre.log").text(), error);

  // Without an error text the diff stands alone.
  show(with(make_node("merge", {"pr_number"}, {"merge_output"}),
            NodeRun{.status = NodeStatus::Failed}, kDiff));
  EXPECT_EQ(texts("div.detail > div.log-head"), std::vector<std::string>{"Diff"});
  EXPECT_FALSE(a.has("pre.log"));
}

// A diff for a run without files gets only the head word and no inputs.
TEST_F(PaneTest, DiffWithoutFilesHasNoCountAndNoCheckboxes) {
  auto& a =
      show(with(make_node("pr_diff", {}, {"pr_diff"}), NodeRun{.status = NodeStatus::Done}, kDiff));
  EXPECT_EQ(a.get("div.log-head").html(), "<div class=\"log-head\"><span>Diff</span></div>");
  EXPECT_TRUE(a.has("div.diff-view"));
  EXPECT_FALSE(a.has("input"));
}

// A diff cut at the output cap says so above and below its files: how much
// is shown of how much, the file the cut falls in, and every file not shown
// by name, the first few at once and the rest on demand. At the gate for the
// review diff, and after the step for the diff it handed on, but not beside
// another node's diff (the merge shows the pull request's).
TEST_F(PaneTest, ACutDiffNamesWhatIsNotShownAboveAndBelowIt) {
  // The cut shows 60000 of 106496 bytes and falls in b.txt. Twenty-five further files follow,
  // named later/f00.txt to later/f24.txt, zero-padded below 10.
  auto cut = std::make_shared<flow::DiffCut>();
  cut->shown = 60000;
  cut->total = 106496;
  cut->cut_file = "b.txt";
  for (int i = 0; i < 25; ++i)
    cut->not_shown.push_back(base::format("later/f{}{}.txt", i < 10 ? "0" : "", i));
  // These are the newline-joined name lists expected when the list is expanded, and when only the
  // first kCutNamesAtFirst are shown.
  std::string all_names, first_names;
  for (std::size_t i = 0; i < cut->not_shown.size(); ++i) {
    all_names += (i > 0 ? "\n" : "") + cut->not_shown[i];
    if (i < kCutNamesAtFirst) first_names += (i > 0 ? "\n" : "") + cut->not_shown[i];
  }
  // Each note appears twice, above and below the files, so every expected list holds two copies.
  const std::vector<std::string> heads(
      2, "Only part of this diff is shown: the first 60000 of 106496 bytes.");
  const std::vector<std::string> lines = {"Cut off partway: b.txt",
                                          "Not shown at all (25 files):", "Cut off partway: b.txt",
                                          "Not shown at all (25 files):"};
  struct Case {
    const char* name;
    DetailPaneProps props;
    const char* around;  // the element the notes sit before and after
  };
  // The notes wrap the approval block for a review cut, and the node's own diff output for a
  // diff_cut.
  const Case cases[] = {
      {"at the gate",
       with(make_node("scan"),
            NodeRun{.review_diff = kDiff, .review_cut = cut, .status = NodeStatus::Awaiting}),
       "div.approval"},
      {"after the step",
       with(make_node("pr_diff", {}, {"pr_diff"}),
            NodeRun{.diff_cut = cut, .status = NodeStatus::Done}, kDiff),
       "div.detail"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& a = show(c.props);
    EXPECT_EQ(texts("div.diff-cut-head"), heads);
    EXPECT_EQ(texts("div.diff-cut-line"), lines);
    EXPECT_EQ(texts("div.diff-cut-files"), std::vector<std::string>(2, first_names));
    // Above the files and below them.
    DomNode& view = *a.get("div.diff-view").parent;
    ASSERT_EQ(view.children.size(), 3u);
    EXPECT_EQ(view.children[0]->class_name(), "diff-cut");
    EXPECT_EQ(view.children[2]->class_name(), "diff-cut");
    // Each note's button gives the total of 25 and how many names lie beyond the first batch.
    EXPECT_EQ(texts("button.diff-cut-more"),
              std::vector<std::string>(2, "Show all 25 \xE2\x80\x94 5 more"));
    // Expanding the lower note leaves the upper one alone: only one list grows, and only one
    // button is left.
    a.click(*a.dom().query_all("button.diff-cut-more").back());
    EXPECT_EQ(texts("div.diff-cut-files"), (std::vector<std::string>{first_names, all_names}));
    EXPECT_EQ(texts("button.diff-cut-more").size(), 1u);
    props.set(DetailPaneProps{});  // a fresh pane for the next case
    // Dropping the app makes the next show() mount anew, instead of settling a pane that still
    // holds the expanded list.
    app.reset();
  }

  // Another node's diff is shown without the words on this node's.
  auto& a = show(with(make_node("merge", {"pr_number"}, {"merge_output"}),
                      NodeRun{.diff_cut = cut, .status = NodeStatus::Awaiting}, kDiff));
  EXPECT_TRUE(a.has("div.diff-view"));
  // The merge node writes no diff output of its own, so its diff_cut is not described, even though
  // the run carries one.
  EXPECT_FALSE(a.has("div.diff-cut"));
}

// pane_diff takes the first output named exactly diff or pr_diff that the run's vars hold, even if
// its value is empty. A merge node reading pr_number gets the held pr_diff. A node without such an
// output, or a merge without that input, gets nullopt.
TEST(PaneDiff, PicksTheArtifactTheNodeProduced) {
  struct Case {
    const char* name;
    RunNode node;
    std::map<std::string, std::string> vars;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"scan diff", make_node("scan", {}, {"scan_summary", "diff"}), {{"diff", "D"}}, "D"},
      {"pull request diff", make_node("pr_diff", {}, {"pr_diff"}), {{"pr_diff", "P"}}, "P"},
      {"first of the two outputs",
       make_node("x", {}, {"diff", "pr_diff"}),
       {{"diff", "D"}, {"pr_diff", "P"}},
       "D"},
      {"output not held", make_node("scan", {}, {"diff"}), {{"pr_diff", "P"}}, std::nullopt},
      {"empty artifact still passed", make_node("scan", {}, {"diff"}), {{"diff", ""}}, ""},
      {"merge shows the pull request diff",
       make_node("merge", {"pr_number"}, {"merged"}),
       {{"pr_diff", "P"}},
       "P"},
      {"merge without it", make_node("merge", {}, {"merged"}), {{"diff", "D"}}, std::nullopt},
      {"other node, no diff output",
       make_node("push", {}, {"pushed"}),
       {{"pr_diff", "P"}},
       std::nullopt},
      {"name must match exactly",
       make_node("x", {}, {"diffs", "Diff"}),
       {{"diff", "D"}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    flow::RunState run;
    run.vars = c.vars;
    EXPECT_EQ(pane_diff(c.node, run), c.expected) << c.name;
  }
}

// excluded_paths keeps only the files left out, in list order. Each entry is the path, a NUL and
// the kind, the same form the file list's toggles report.
TEST(ExcludedPaths, LeftOutFilesInOrder) {
  EXPECT_EQ(
      excluded_paths({{"a", "a", "new", false}, {"b", "b", "new", true}, {"c", "c", "new", false}}),
      (std::vector<std::string>{std::string("a\0new", 5), std::string("c\0new", 5)}));
  EXPECT_TRUE(excluded_paths({}).empty());
}

}  // namespace
}  // namespace quenlith::ui
