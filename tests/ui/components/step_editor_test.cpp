/*
 * Tests the step editor inside the Setup screen, driven through TestApp. Each test saves a flow
 * book, mounts Setup and opens a node by clicking its diagram box. It then checks the rendered DOM
 * and the flow book read back from disk. Tests that read saved values switch the scheduler to
 * inline jobs so each save lands before `load_flow_book` reads it. Tests of the connection probe
 * put FakeTools in place of ssh and read the argv it recorded. Tests of the key picker install a
 * desktop whose `pick_file` holds the answer until the test releases it.
 */
#include "ui/components/step_editor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/fixtures.h"
#include "flow/catalogue.h"
#include "flow/flowdef.h"
#include "runtime/testing/test_app.h"
#include "services/store.h"
#include "ui/components/ssh_identities.h"
#include "ui/desktop.h"
#include "ui/reveal_marks.h"
#include "ui/screens/setup.h"

namespace quenlith::ui {
namespace {

namespace fs = std::filesystem;
using flow::FlowDef;
using flow::NodeDef;
using testing::DomNode;
using testing::TestApp;

// HOME is read on every call. SetUp clears `.ssh` under it, and the remote tests write keys there.
fs::path home() { return fs::path(std::getenv("HOME")); }

// Takes the catalogue title of a step kind, and the step id must exist in the catalogue. The tests
// compare against it wherever a node has no title of its own and the page falls back to this name.
std::string title_of(std::string_view step) {
  return std::string(flow::step_kind_by_id(step)->title);
}

// The editor is tested where it lives: in the Setup screen's editor column,
// opened from the diagram.
class StepEditorTest : public ::testing::Test {
 protected:
  // Wipes the saved config and `~/.ssh` before each test. Without this, a flow book or a key left
  // by one test would appear in the next, for example as an extra identity pick.
  void SetUp() override {
    fs::remove_all(services::config_dir());
    fs::remove_all(home() / ".ssh");
  }
  // Installs an empty desktop so that a `pick_file` hook capturing this test's locals by reference
  // is not left installed after the test ends.
  void TearDown() override { install_desktop({}); }

  // Mounts Setup on `flows` (the first selected) and opens the node whose
  // diagram box shows `title`.
  std::unique_ptr<TestApp> open(const std::vector<FlowDef>& flows, std::string_view title) {
    // The book is saved before mounting so that Setup has it to read.
    EXPECT_TRUE(flow::save_flow_book(flows).ok());
    auto app = std::make_unique<TestApp>(runtime::component(ui::Setup, SetupProps{}));
    // Runs exactly one queued job, the read the comment names; any later jobs stay queued until a
    // test runs them.
    app->scheduler().run_next_job();  // layout.json
    // Looks for a diagram group with a `dag-title` child whose text matches exactly. The first
    // match in document order is clicked, so with duplicate titles the earlier box wins.
    for (auto* g : app->dom().query_all("g.dag-node")) {
      for (auto* t : g->children) {
        if (t->has_class("dag-title") && t->text() == title) {
          app->click(*g);
          return app;
        }
      }
    }
    // Throws instead of returning null, so a title that is not in the diagram fails the test at
    // once.
    throw std::runtime_error("no diagram box " + std::string(title));
  }

  // Collects the text of every match in document order; with no match the result is empty.
  static std::vector<std::string> texts(TestApp& app, std::string_view selector) {
    std::vector<std::string> out;
    for (auto* n : app.dom().query_all(selector)) out.push_back(n->text());
    return out;
  }

  // Rereads the book from disk on each call and searches only its first flow. The returned
  // reference points into a function-static vector. It stays valid after return, but only until
  // the next `saved_node` call reassigns that vector.
  static const NodeDef& saved_node(std::string_view id) {
    static std::vector<FlowDef> book;
    book = flow::load_flow_book();
    for (const auto& n : book[0].node) {
      if (n.id == id) return n;
    }
    throw std::runtime_error("no saved node " + std::string(id));
  }

  // The "Runs after" rows: label, class, title, checked, disabled, note.
  struct Row {
    // `cls` is the label's whole class string, so a refused row reads "item item-off" and an
    // allowed one reads "item".
    std::string label, cls, title;
    bool checked, disabled;
    std::string note;
    bool operator==(const Row&) const = default;
  };
  // Reads one row per label under `.editor > .items`. Child 0 is the checkbox and child 1 holds
  // the step's name. `at()` throws if a label has fewer than two children.
  static std::vector<Row> rows(TestApp& app) {
    std::vector<Row> out;
    for (auto* l : app.dom().query_all(".editor > .items > label")) {
      DomNode* box = l->children.at(0);
      // A third child, when present, is the note, recorded as "class:text". Without one the note
      // is "", which is what allowed rows expect.
      DomNode* note = l->children.size() > 2 ? l->children[2] : nullptr;
      // A missing title attribute reads as "?". Rows that expect "" therefore show the attribute
      // is present and empty.
      out.push_back({l->children.at(1)->text(), l->class_name(), l->attr("title").value_or("?"),
                     box->checked, box->attr("disabled").has_value(),
                     note ? note->class_name() + ":" + note->text() : ""});
    }
    return out;
  }

  // Builds a one-flow book, "ops", holding a single `run_remote` node "deploy" with no deps. The
  // given map replaces its config wholesale.
  static FlowDef remote_flow(std::map<std::string, std::string> config = {}) {
    NodeDef remote = flow::node_def_new("deploy", "run_remote");
    remote.config = std::move(config);
    return FlowDef{"ops", "Ops", {remote}};
  }
};

TEST_F(StepEditorTest, ScanNodeOfTheShippedFlow) {
  auto app = open(flow::shipped_flows(), "Scan changes");
  const flow::StepSpec& scan = *flow::step_kind_by_id("scan_changes");
  // The head span shows the node id ("scan"), not the step kind (`scan_changes`).
  EXPECT_EQ(app->get(".editor > .editor-head > span").text(), "scan");
  EXPECT_EQ(app->get(".editor-head > button").class_name(), "btn btn-danger");
  EXPECT_EQ(app->get(".editor > p.field-note").text(), scan.description);
  EXPECT_EQ(texts(*app, ".contract > .contract-col > .contract-label"),
            (std::vector<std::string>{"reads", "writes"}));
  std::vector<std::string> reads, writes;
  for (auto* c : app->dom().query_all(".contract-col > .chip")) {
    (c->has_class("chip-out") ? writes : reads).push_back(c->text());
  }
  EXPECT_EQ(reads, std::vector<std::string>{"base"});
  EXPECT_EQ(writes, (std::vector<std::string>{"branch", "stat", "diff", "commit_paths",
                                              "file_notes", "untracked"}));

  auto fields = app->dom().query_all(".editor > label.field");
  // Only Title and Subtitle are present because `scan_changes` declares no params.
  ASSERT_EQ(fields.size(), 2u);  // no settings
  EXPECT_EQ(fields[0]->children[0]->text(), "Title");
  EXPECT_EQ(fields[0]->children[1]->value, "");
  // The title field is empty, and the catalogue title shows only as a placeholder.
  EXPECT_EQ(fields[0]->children[1]->attr("placeholder"), "Scan changes");
  EXPECT_EQ(fields[1]->children[0]->text(), "Subtitle");
  EXPECT_EQ(fields[1]->children[1]->attr("placeholder"), "Read the working tree");
  EXPECT_FALSE(app->has(".editor .field-row"));  // no connection test either

  DomNode& gate = app->get(".editor > label.item > input[type=checkbox]");
  EXPECT_TRUE(gate.checked);
  EXPECT_EQ(app->get(".editor > label.item > .item-label").text(),
            "Stop for approval before running");
  EXPECT_EQ(app->get(".editor > .items-head > span").text(), "Runs after");

  // This is the template for a refused row: unticked, disabled, titled and noted as a loop. The
  // `looped` lambda fills in only the label.
  const Row loop{
      "", "item item-off", "Would create a loop", false, true, "item-note note-deleted:loop"};
  auto looped = [&](std::string_view step) {
    Row r = loop;
    r.label = title_of(step);
    return r;
  };
  // Preflight, scan's one dependency, is ticked. The other five steps of the shipped flow come
  // after scan, so ticking any of them would close a loop, and each is refused.
  EXPECT_EQ(rows(*app), (std::vector<Row>{{title_of("preflight"), "item", "", true, false, ""},
                                          looped("draft_commit"),
                                          looped("commit"),
                                          looped("draft_pr"),
                                          looped("push"),
                                          looped("open_pr")}));
  // The primary button below the rows is the "Add a step" action that other tests click under
  // `.remedy-actions`.
  EXPECT_EQ(app->get(".editor > .remedy-actions > button").class_name(), "btn btn-primary");
}

TEST_F(StepEditorTest, TextFieldsAndSwitchesEditTheStoredNode) {
  auto app = open(flow::shipped_flows(), "Push branch");
  // Saves run as they are asked, so `saved_node` sees each edit straight away.
  app->scheduler().set_inline_jobs(true);  // each save done as it is asked
  auto fields = app->dom().query_all(".editor > label.field > input");
  app->input(*fields[0], "Publish");
  EXPECT_EQ(saved_node("push").title, "Publish");
  EXPECT_EQ(app->get(".editor > label.field > input").value, "Publish");
  // The open node's diagram box (`dag-node-on`) takes the new title too.
  EXPECT_EQ(app->get("g.dag-node-on .dag-title").text(), "Publish");
  // Clearing the title stores "" and brings back the catalogue title as the placeholder.
  app->input(app->get(".editor > label.field > input"), "");
  EXPECT_EQ(saved_node("push").title, "");
  EXPECT_EQ(app->get(".editor > label.field > input").attr("placeholder"), "Push branch");
  app->input(*app->dom().query_all(".editor > label.field > input")[1], "to origin");
  EXPECT_EQ(saved_node("push").subtitle, "to origin");

  // Approval: default on, first toggle stores false, the next true.
  app->toggle(app->get(".editor > label.item > input"));
  // `gated` is optional, and an unset value shows as ticked. The first toggle stores an explicit
  // false and the second stores true.
  EXPECT_EQ(saved_node("push").gated, std::optional<bool>(false));
  EXPECT_FALSE(app->get(".editor > label.item > input").checked);
  app->toggle(app->get(".editor > label.item > input"));
  EXPECT_EQ(saved_node("push").gated, std::optional<bool>(true));

  // Runs after: an unticked row that may be ticked reads as a plain choice;
  // only the refused one looks disabled.
  auto choice = [&](std::string_view step, bool ticked) {
    return Row{title_of(step), "item", "", ticked, false, ""};
  };
  // Push runs after Commit, so Commit is ticked. Only Open PR, which comes after Push, is refused.
  EXPECT_EQ(rows(*app),
            (std::vector<Row>{choice("preflight", false),
                              choice("scan_changes", false),
                              choice("draft_commit", false),
                              choice("commit", true),
                              choice("draft_pr", false),
                              {title_of("open_pr"), "item item-off", "Would create a loop", false,
                               true, "item-note note-deleted:loop"}}));

  // Tick the allowed "Preflight", untick "Commit".
  auto boxes = app->dom().query_all(".editor > .items > label > input");
  // Row 0 is Preflight. Ticking appends it after the existing dep, giving {commit, preflight}, not
  // row order.
  app->toggle(*boxes[0]);
  EXPECT_EQ(saved_node("push").deps, (std::vector<std::string>{"commit", "preflight"}));
  // Index 3 is the Commit row in the order asserted above; unticking it leaves preflight alone.
  app->toggle(*app->dom().query_all(".editor > .items > label > input")[3]);
  EXPECT_EQ(saved_node("push").deps, std::vector<std::string>{"preflight"});
}

TEST_F(StepEditorTest, LoopChoicesFollowTheDependencies) {
  NodeDef a = flow::node_def_new("a", "preflight");
  NodeDef b = flow::node_def_new("b", "sync");
  b.title = "Bee";
  b.deps = {"a"};
  FlowDef f{"f", "F", {a, b}};

  // Bee depends on "a", so from a's editor Bee is refused as a loop.
  auto app = open({f}, "Preflight");
  EXPECT_EQ(rows(*app), (std::vector<Row>{{"Bee", "item item-off", "Would create a loop", false,
                                           true, "item-note note-deleted:loop"}}));
  app->click(app->get_text("g.dag-node .dag-title", "Bee"));
  // From Bee's editor, "a" is its existing dep: ticked and allowed. Bee shows under its own title,
  // and a under the catalogue title.
  EXPECT_EQ(rows(*app), (std::vector<Row>{{title_of("preflight"), "item", "", true, false, ""}}));

  // A dependency that is already set can be removed even where adding it
  // again would make a loop.
  FlowDef looped = f;
  // Here a and b depend on each other. The row for a stays ticked and enabled so it can be
  // removed, though its title still warns of the loop.
  looped.node[0].deps = {"b"};
  app = open({looped}, "Bee");
  EXPECT_EQ(
      rows(*app),
      (std::vector<Row>{{title_of("preflight"), "item", "Would create a loop", true, false, ""}}));

  // With a single node there is nothing to list, and a note replaces the rows.
  FlowDef single{"s", "S", {a}};
  app = open({single}, "Preflight");
  EXPECT_EQ(app->get(".editor > .items > .contract-none").text(), "Nothing else in this flow yet.");
}

TEST_F(StepEditorTest, ScriptSettings) {
  auto flows = flow::shipped_flows();
  // The node id equals the step id, so the `saved_node("run_script")` lookups below find this
  // node.
  NodeDef script = flow::node_def_new("run_script", "run_script");
  // Preset stdin lets the test check that the textarea is filled from the stored config.
  script.config["stdin"] = "y";
  flows[0].node.push_back(script);
  auto app = open(flows, "Run a script");
  app->scheduler().set_inline_jobs(true);  // each save done as it is asked

  std::vector<std::string> writes;
  for (auto* c : app->dom().query_all(".contract-col > .chip.chip-out"))
    writes.push_back(c->text());
  // Outputs are templated on the node id (`{id}_output`, `{id}_exit`). This step reads nothing,
  // which shows as "—".
  EXPECT_EQ(writes, (std::vector<std::string>{"{id}_output", "{id}_exit"}));
  EXPECT_EQ(app->get(".contract-col > .contract-none").text(), "—");

  auto fields = app->dom().query_all(".editor > label.field");
  // The fields are Title, Subtitle, Command and "Answer prompts with". The " *" on Command marks
  // it as required.
  ASSERT_EQ(fields.size(), 4u);
  EXPECT_EQ(fields[2]->children[0]->text(), "Command *");
  DomNode* command = fields[2]->children[1];
  EXPECT_EQ(command->class_name(), "field-row");
  ASSERT_EQ(command->children.size(), 1u);  // no "Browse…"
  EXPECT_EQ(command->children[0]->class_name(), "field-grow");
  EXPECT_EQ(command->children[0]->attr("placeholder"), "./scripts/release.sh --patch");
  // The note under Command is the help text of the step's first param.
  EXPECT_EQ(fields[2]->children[2]->text(),
            std::string(flow::step_kind_by_id("run_script")->params[0].help));
  EXPECT_EQ(fields[3]->children[0]->text(), "Answer prompts with");
  EXPECT_EQ(fields[3]->children[1]->tag, "textarea");
  EXPECT_EQ(fields[3]->children[1]->attr("rows"), "2");
  EXPECT_EQ(fields[3]->children[1]->value, "y");

  app->input(*command->children[0], "make release");
  // Each input is saved at once. `config.at` throws if a key were missing, so the cleared stdin is
  // stored as "", not removed.
  EXPECT_EQ(saved_node("run_script").config.at("command"), "make release");
  app->input(app->get(".editor textarea"), "");
  EXPECT_EQ(saved_node("run_script").config.at("stdin"), "");
}

TEST_F(StepEditorTest, RemoteSettingsOfferKeysAndTheConnectionTest) {
  // A key pair in `~/.ssh` produces one pick, named by the private key, not the `.pub`.
  testing::write_file(home() / ".ssh" / "id_ed25519", "k");
  testing::write_file(home() / ".ssh" / "id_ed25519.pub", "p");
  auto app = open({remote_flow()}, "Run on a server");
  app->scheduler().set_inline_jobs(true);  // each save done as it is asked
  std::vector<std::string> captions;
  for (auto* l : app->dom().query_all(".editor > label.field")) {
    captions.push_back(l->children[0]->text());
  }
  EXPECT_EQ(captions, (std::vector<std::string>{"Title", "Subtitle", "Host *", "Command *",
                                                "Identity file", "Port", "Answer prompts with"}));
  DomNode& identity = *app->dom().query_all(".editor > label.field")[4];
  DomNode& browse = *identity.children[1]->children.at(1);
  EXPECT_EQ(browse.text(), "Browse…");
  EXPECT_EQ(browse.attr("title"), "Pick a private key file — starts in ~/.ssh");
  EXPECT_EQ(identity.children[2]->class_name(), "identity-picks");
  DomNode& key = app->get(".identity-picks > button");
  EXPECT_EQ(key.class_name(), "identity-pick");
  EXPECT_EQ(key.attr("type"), "button");
  EXPECT_EQ(key.attr("title"), "Use ~/.ssh/id_ed25519");
  EXPECT_EQ(key.text(), "~/.ssh/id_ed25519");
  // Only the identity field offers picks; no other field gets pick buttons.
  EXPECT_EQ(app->dom().query_all("button.identity-pick").size(), 1u);  // only under "identity"

  app->click(key);
  // The pick stores the path exactly as shown, with the leading "~" unexpanded, and fills the
  // input too.
  EXPECT_EQ(flow::load_flow_book()[0].node[0].config.at("identity"), "~/.ssh/id_ed25519");
  EXPECT_EQ(identity.children[1]->children[0]->value, "~/.ssh/id_ed25519");

  // The test block follows the form.
  auto editor = app->get("div.editor").children;
  auto it = std::find_if(editor.begin(), editor.end(), [](DomNode* n) {
    return n->class_name() == "field-row" && n->text() == "Test connection";
  });
  ASSERT_NE(it, editor.end());
  // The "Test connection" row follows the last field directly.
  EXPECT_EQ((*std::prev(it))->children[0]->text(), "Answer prompts with");
}

TEST_F(StepEditorTest, CatalogueItems) {
  EXPECT_TRUE(flow::save_flow_book(flow::shipped_flows()).ok());
  // Mounted without `open()`: no node is selected, and the editor column offers "Add a step" by
  // itself.
  TestApp app(runtime::component(ui::Setup, SetupProps{}));
  app.click(app.get_text(".editor-col button", "Add a step"));
  auto items = app.dom().query_all(".catalogue > div.cat-item");
  ASSERT_EQ(items.size(), flow::STEP_CATALOGUE.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const flow::StepSpec& spec = flow::STEP_CATALOGUE[i];
    DomNode* head = items[i]->children[0];
    EXPECT_EQ(head->class_name(), "cat-head");
    EXPECT_EQ(head->children[0]->text(), spec.title);
    // The three model-backed step kinds carry a "model" tag; every other kind is tagged "code".
    // Items appear in `STEP_CATALOGUE` order.
    const bool model = spec.id == "draft_commit" || spec.id == "draft_pr" || spec.id == "analyse";
    EXPECT_EQ(head->children[1]->class_name(), model ? "tag tag-model" : "tag tag-det") << spec.id;
    EXPECT_EQ(head->children[1]->text(), model ? "model" : "code");
    EXPECT_EQ(items[i]->children[1]->class_name(), "cat-about");
    EXPECT_EQ(items[i]->children[1]->text(), spec.description);
  }
}

// --- ssh identities ----------------------------------------------------------

TEST_F(StepEditorTest, BrowseStoresThePrivateKeysFullPath) {
  // Records the title and start directory of each dialog opened, in order.
  std::vector<std::pair<std::string, std::optional<std::string>>> shown;
  std::function<void(std::optional<std::string>)> answer;
  // The hook keeps the callback instead of answering, so the test decides when and how the dialog
  // closes.
  install_desktop({.pick_file = [&](std::string title, std::optional<std::string> start,
                                    std::function<void(std::optional<std::string>)> done) {
    shown.emplace_back(std::move(title), std::move(start));
    answer = std::move(done);
  }});
  auto app = open({remote_flow({{"identity", "old"}})}, "Run on a server");
  app->scheduler().set_inline_jobs(true);  // each save done as it is asked
  const auto identity = [] { return flow::load_flow_book()[0].node[0].config.at("identity"); };

  struct Case {
    std::optional<std::string> chosen;
    std::string stored;
  };
  const std::string dir = (home() / ".ssh").string();
  // Cancelling keeps "old". A `.pub` chosen under `~/.ssh` stores its private twin, the same path
  // without ".pub". Other paths are stored as given, and this includes the upper-case ".PUB".
  const Case cases[] = {
      {std::nullopt, "old"},                           // cancelled
      {dir + "/id_ed25519.pub", dir + "/id_ed25519"},  // the public key's private twin
      {"/keys/deploy", "/keys/deploy"},
      {"/keys/deploy.PUB", "/keys/deploy.PUB"},
  };
  for (const auto& c : cases) {
    app->click(app->get_text(".editor button", "Browse…"));
    ASSERT_TRUE(answer);
    // `exchange` clears `answer` before calling it. The next pass's `ASSERT_TRUE` then proves that
    // a fresh dialog was opened.
    std::exchange(answer, nullptr)(c.chosen);
    app->settle();
    EXPECT_EQ(identity(), c.stored);
  }
  // One dialog per case; the first is titled "Pick a private key" and starts in `~/.ssh`.
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_EQ(shown[0].first, "Pick a private key");
  EXPECT_EQ(shown[0].second, dir);
}

// The dialog may stay open while the user moves on: the key goes to the node
// that was open at "Browse…", or nowhere.
TEST_F(StepEditorTest, BrowseWritesTheKeyIntoTheNodeItWasPressedFor) {
  std::function<void(std::optional<std::string>)> answer;
  install_desktop({.pick_file = [&](std::string, std::optional<std::string>,
                                    std::function<void(std::optional<std::string>)> done) {
    answer = std::move(done);
  }});
  FlowDef ops = remote_flow({{"identity", "old"}});
  FlowDef other = remote_flow({{"identity", "other"}});
  other.id = "ops_2";
  other.label = "Ops 2";
  struct Case {
    const char* name;
    std::function<void(TestApp&)> meanwhile;
    std::vector<std::string> identities;  // of deploy in ops, then in ops_2
  };
  // Each case opens the dialog on deploy in "ops", does something else while it is open, then
  // answers "/keys/deploy". Only the first case leaves the original node to receive the key; ops_2
  // keeps "other" in every case.
  const Case cases[] = {
      {"the same node of another flow opened",
       [](TestApp& app) {
         app.click(app.get_text(".sidebar-row .sidebar-label", "Ops 2"));
         app.click(app.get("g.dag-node"));
       },
       {"/keys/deploy", "other"}},
      {"the node removed",
       [](TestApp& app) { app.click(app.get_text(".editor-head > button", "Remove")); },
       {"", "other"}},
      {"the flow deleted",
       [](TestApp& app) { app.click(app.get_text(".col-head > button", "Delete flow")); },
       {"", "other"}},
  };
  for (const auto& c : cases) {
    auto app = open({ops, other}, "Run on a server");
    app->scheduler().set_inline_jobs(true);  // each save done as it is asked
    app->click(app->get_text(".editor button", "Browse…"));
    c.meanwhile(*app);
    ASSERT_TRUE(answer) << c.name;
    // The answer arrives after the user has moved on, and it goes to the node that was open at
    // "Browse…".
    std::exchange(answer, nullptr)("/keys/deploy");
    app->settle();
    std::vector<std::string> identities;
    // A deleted flow, or one with no nodes left, reads as "".
    for (const std::string id : {"ops", "ops_2"}) {
      const std::vector<FlowDef> book = flow::load_flow_book();
      const FlowDef* f = flow::find_flow(book, id);
      identities.push_back(f && !f->node.empty() ? f->node[0].config.at("identity") : "");
    }
    EXPECT_EQ(identities, c.identities) << c.name;
  }
}

// Output beginning with the "quenlith-ok" marker plus a uname line gives "host — uname". A marker
// alone, or only blank output, gives "answered". A failure reports its own output, or "could not
// reach" when that output is blank.
TEST(SshTestOutcome, FromWhatSshReturned) {
  struct Case {
    services::RunOutput out;
    TestResult expected;
  };
  const Case cases[] = {
      {{true, "quenlith-ok\nLinux web1\n"}, std::string("web1 — Linux web1")},
      {{true, "quenlith-ok\n"}, std::string("web1 answered")},
      {{true, "  \n"}, std::string("web1 answered")},
      {{false, "ssh: connect to host web1 port 22: Connection refused\n"},
       base::err("ssh: connect to host web1 port 22: Connection refused\n")},
      {{false, " \n"}, base::err("could not reach web1")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ssh_test_outcome("web1", c.out), c.expected) << c.out.output;
}

TEST_F(StepEditorTest, ConnectionTestRunsSshWithTheNodesSettings) {
  testing::FakeTools tools;
  tools.otherwise("ssh", {.out = "quenlith-ok\nLinux web1\n"});
  // The host is " web1" with a leading space. ssh receives "web1", while the shown result keeps
  // the stored text, " web1 — Linux web1".
  auto app = open({remote_flow({{"host", " web1"}, {"port", "2222"}})}, "Run on a server");
  DomNode& button = app->get_text(".editor .field-row > button", "Test connection");
  app->click(button);
  // While the probe runs, the button reads "Testing…", is disabled and shows a spinner.
  EXPECT_EQ(button.text(), "Testing…");
  EXPECT_TRUE(button.attr("disabled").has_value());
  EXPECT_TRUE(app->has(".editor .field-row > button > span.btn-spinner"));
  app->scheduler().run_all_jobs();
  EXPECT_EQ(button.text(), "Test connection");
  EXPECT_FALSE(button.attr("disabled").has_value());
  EXPECT_EQ(app->get(".editor > .probe.probe-ok").text(), " web1 — Linux web1");
  // Batch mode and the timeouts keep ssh from prompting or hanging. The port comes from config,
  // and the remote command echoes the marker, then runs uname.
  EXPECT_EQ(tools.argv("ssh"), (std::vector<std::vector<std::string>>{
                                   {"-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "-o",
                                    "ServerAliveInterval=10", "-o", "ServerAliveCountMax=3", "-p",
                                    "2222", "web1", "bash -ic 'echo quenlith-ok && uname -sn'"}}));

  // Opening a node clears the result.
  app->click(app->get("g.dag-node"));
  EXPECT_FALSE(app->has(".editor .probe"));
}

// The test belongs to the screen, not to the editor that started it: every
// remote step's button waits for it, and its outcome shows only under the
// node it tested, whatever is open when it arrives.
TEST_F(StepEditorTest, ConnectionTestResultShowsOnlyUnderTheTestedNode) {
  testing::FakeTools tools;
  tools.otherwise("ssh", {.out = "quenlith-ok\nLinux web1\n"});
  FlowDef ops = remote_flow({{"host", "web1"}});
  NodeDef backup = flow::node_def_new("backup", "run_remote");
  backup.title = "Back up";
  backup.config["host"] = "web2";
  ops.node.push_back(backup);
  FlowDef other = remote_flow({{"host", "web3"}});
  other.id = "ops_2";
  other.label = "Ops 2";
  struct Case {
    const char* name;
    std::function<void(TestApp&)> meanwhile;
    std::string open;  // the node in the editor afterwards
    bool shown;
  };
  // Each case starts a probe on deploy in "ops" and does something else before the probe finishes.
  // The result shows only if deploy of "ops" is open when it arrives.
  const Case cases[] = {
      {"the catalogue opened and closed",
       [](TestApp& app) {
         app.click(app.get_text(".editor .remedy-actions > button", "Add a step"));
         ASSERT_TRUE(app.has(".catalogue"));
       },
       "deploy", true},
      {"another node opened",
       [](TestApp& app) {
         app.click(app.get_text("g.dag-node .dag-title", "Back up"));
         // Its button waits for the running test too.
         DomNode& waiting = app.get_text(".editor .field-row > button", "Testing…");
         EXPECT_TRUE(waiting.attr("disabled").has_value());
       },
       "backup", false},
      {"the node of the same id in another flow opened",
       [](TestApp& app) {
         app.click(app.get_text(".sidebar-row .sidebar-label", "Ops 2"));
         app.click(app.get("g.dag-node"));
       },
       "deploy", false},
      {"a new remote step added",
       [](TestApp& app) {
         app.click(app.get_text(".editor .remedy-actions > button", "Add a step"));
         app.click(app.get_text(".cat-item .cat-title", "Run on a server"));
       },
       "run_remote", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls are cleared so that the final check counts only this case's ssh runs.
    tools.clear_calls();
    auto app = open({ops, other}, "Run on a server");
    app->click(app->get_text(".editor .field-row > button", "Test connection"));
    c.meanwhile(*app);
    app->scheduler().run_all_jobs();
    // The catalogue case leaves the catalogue open, and this closes it, returning the editor to
    // deploy.
    if (app->has(".catalogue")) app->click(app->get(".editor-head > button.modal-close"));

    EXPECT_EQ(app->get(".editor > .editor-head > span").text(), c.open);
    DomNode& button = app->get_text(".editor .field-row > button", "Test connection");
    EXPECT_FALSE(button.attr("disabled").has_value());
    EXPECT_EQ(app->has(".editor .probe"), c.shown);
    if (c.shown) {
      EXPECT_EQ(app->get(".editor > .probe.probe-ok").text(), "web1 — Linux web1");
    }
    // Exactly one ssh ran per case: moving around starts no second probe.
    EXPECT_EQ(tools.argv("ssh").size(), 1u);
  }
}

// A test that waits on a server that stopped answering can be let go: the
// button is free again at once, the outcome never shows, and a test
// started afterwards shows its own.
TEST_F(StepEditorTest, ConnectionTestCanBeCancelled) {
  testing::FakeTools tools;
  // The fake ssh sleeps first, so the probe is still running when Cancel is pressed.
  tools.otherwise("ssh", {.script = "sleep 5; echo quenlith-ok; echo Linux stale"});
  auto app = open({remote_flow({{"host", "web1"}})}, "Run on a server");
  // The buttons of the test's row ("Browse…" has a row of its own).
  const auto test_row = [&] {
    std::vector<std::string> out = texts(*app, ".editor .field-row > button");
    std::erase(out, "Browse…");
    return out;
  };
  EXPECT_EQ(test_row(), std::vector<std::string>{"Test connection"});
  DomNode& button = app->get_text(".editor .field-row > button", "Test connection");
  app->click(button);
  // While the probe runs, the row holds a disabled "Testing…" and a Cancel button.
  EXPECT_EQ(test_row(), (std::vector<std::string>{"Testing…", "Cancel"}));
  app->click(app->get_text(".editor .field-row > button", "Cancel"));
  EXPECT_EQ(test_row(), std::vector<std::string>{"Test connection"});
  EXPECT_FALSE(button.attr("disabled").has_value());

  // The next probe answers at once. Only its result shows, never the cancelled one's "Linux
  // stale".
  tools.otherwise("ssh", {.out = "quenlith-ok\nLinux web1\n"});
  app->click(button);
  app->scheduler().run_all_jobs();
  EXPECT_EQ(texts(*app, ".editor > .probe"), std::vector<std::string>{"web1 — Linux web1"});
  EXPECT_EQ(test_row(), std::vector<std::string>{"Test connection"});
}

TEST_F(StepEditorTest, ConnectionTestFailures) {
  testing::FakeTools tools;
  tools.otherwise("ssh", {.err = "ssh: Could not resolve hostname nowhere\n", .code = 255});
  auto app = open({remote_flow({{"host", "nowhere"}})}, "Run on a server");
  app->click(app->get_text(".editor .field-row > button", "Test connection"));
  // Counting commits from here lets `reveals_sent` see only the marks this probe produced.
  const std::size_t before = app->window().commits.size();
  app->scheduler().run_all_jobs();
  // The stderr text is shown without its trailing newline.
  EXPECT_EQ(app->get(".editor > .probe.probe-bad").text(),
            "ssh: Could not resolve hostname nowhere");
  // Each answer is brought into view as it appears.
  EXPECT_EQ(testing::reveals_sent(*app, before), std::vector<std::string>{"answer"});

  // Exit 255 with no output at all falls back to "could not reach" plus the host.
  tools.otherwise("ssh", {.code = 255});
  app->click(app->get_text(".editor .field-row > button", "Test connection"));
  EXPECT_FALSE(app->has(".editor .probe"));  // cleared when a test starts
  app->scheduler().run_all_jobs();
  EXPECT_EQ(app->get(".editor > .probe.probe-bad").text(), "could not reach nowhere");
  EXPECT_EQ(testing::reveals_sent(*app, before), (std::vector<std::string>{"answer", "answer"}));

  // No host: the answer comes at once and ssh never starts.
  tools.clear_calls();
  // A host of only blanks counts as none. The result shows at once, no job is queued and ssh never
  // runs.
  app = open({remote_flow({{"host", " \t"}})}, "Run on a server");
  app->click(app->get_text(".editor .field-row > button", "Test connection"));
  EXPECT_EQ(app->get(".editor > .probe.probe-bad").text(), "No host set");
  EXPECT_EQ(app->scheduler().pending_jobs(), 0u);
  EXPECT_TRUE(tools.calls("ssh").empty());
}

// ssh reads a host starting with "-" as an option ("-V" prints a version and
// succeeds): the editor says so beside the field, the flow has a problem,
// and the test refuses it without starting ssh.
TEST_F(StepEditorTest, AHostThatSshWouldReadAsAnOptionIsRefused) {
  testing::FakeTools tools;
  // The fake ssh would succeed and print a version, so only a refusal keeps this from passing as a
  // working connection.
  tools.otherwise("ssh", {.out = "OpenSSH_9.2p1\n"});
  const std::string refusal =
      "Refusing the host `-V`: a host starting with \"-\" would be read by ssh as an option.";
  // The host has a leading space, and the refusal quotes it trimmed, as `-V`.
  auto app = open({remote_flow({{"host", " -V"}, {"command", "uptime"}})}, "Run on a server");
  EXPECT_EQ(texts(*app, ".editor > label.field > .probe.probe-bad"),
            std::vector<std::string>{refusal});
  // The same refusal appears as a flow problem naming node "deploy".
  EXPECT_EQ(texts(*app, ".problems .problem"),
            std::vector<std::string>{"`deploy` needs another host before it can run. " + refusal});
  app->click(app->get_text(".editor .field-row > button", "Test connection"));
  app->scheduler().run_all_jobs();
  EXPECT_EQ(app->get(".editor > .probe.probe-bad").text(), refusal);
  EXPECT_TRUE(tools.calls("ssh").empty());

  // A dash inside a host is nothing special.
  app = open({remote_flow({{"host", "web-1"}, {"command", "uptime"}})}, "Run on a server");
  EXPECT_TRUE(texts(*app, ".editor > label.field > .probe").empty());
  EXPECT_FALSE(app->has(".problems"));
}

}  // namespace
}  // namespace quenlith::ui
