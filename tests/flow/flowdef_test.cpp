/*
 * Pins the flow book, the list of FlowDefs kept as TOML in flows.toml under the configuration
 * folder. serialize_flow_book writes a fixed layout checked byte for byte against literal texts,
 * and parse_flow_book reads it back; a single bad value makes the whole document fail.
 * load_flow_book falls back to shipped_flows whenever the file is missing, empty or unusable, and
 * load_flow_book_noting also returns the reason. save_flow_book writes through links, keeps a
 * numbered .bak copy of text it did not write itself, never overwrites other bytes, and clears
 * temporaries left by interrupted saves. The id helpers, duplicate_flow, find_flow and
 * entry_node_id are checked last.
 */
#include "flow/flowdef.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/text.h"
#include "fixtures/fixtures.h"
#include "services/store.h"

namespace quenlith::flow {
namespace {

namespace fs = std::filesystem;
using quenlith::testing::read_file;
using quenlith::testing::write_file;
using Ids = std::vector<std::string>;
using namespace std::string_literals;

// Shorthand for a node with the given deps and every other field left as node_def_new sets it.
NodeDef n(std::string id, std::string step, Ids deps = {}) {
  NodeDef node = node_def_new(std::move(id), std::move(step));
  node.deps = std::move(deps);
  return node;
}

// In this layout a single dep is written inline, while two or more go one per line with a trailing
// comma. Nodes with no title, subtitle, gated or config write only id and step.
const std::string kShippedText = R"([[flow]]
id = "commit_and_pr"
label = "Commit → PR"

[[flow.node]]
id = "preflight"
step = "preflight"

[[flow.node]]
id = "scan"
step = "scan_changes"
deps = ["preflight"]

[[flow.node]]
id = "draft_commit"
step = "draft_commit"
deps = ["scan"]

[[flow.node]]
id = "commit"
step = "commit"
deps = ["draft_commit"]

[[flow.node]]
id = "draft_pr"
step = "draft_pr"
deps = ["draft_commit"]

[[flow.node]]
id = "push"
step = "push"
deps = ["commit"]

[[flow.node]]
id = "open_pr"
step = "open_pr"
deps = [
    "push",
    "draft_pr",
]

[[flow]]
id = "review_and_merge"
label = "Review → Merge"

[[flow.node]]
id = "preflight"
step = "preflight"

[[flow.node]]
id = "find_pr"
step = "find_pr"
deps = ["preflight"]

[[flow.node]]
id = "pr_status"
step = "pr_status"
deps = ["find_pr"]

[[flow.node]]
id = "pr_diff"
step = "pr_diff"
deps = ["find_pr"]

[[flow.node]]
id = "analyse"
step = "analyse"
deps = ["pr_diff"]

[[flow.node]]
id = "merge"
step = "merge"
deps = [
    "pr_status",
    "analyse",
]

[[flow.node]]
id = "sync"
step = "sync"
deps = ["merge"]
)";

// A flow the user edited: own texts, both approval switches, settings that
// need escaping and quoting, and a flow without nodes or label.
std::vector<FlowDef> edited_flows() {
  NodeDef script = n("release", "run_script", {"preflight"});
  script.title = "Release";
  script.subtitle = "Tag and \"ship\"";
  script.gated = false;
  // stdin is given before command here, but the written text lists config keys sorted, so command
  // comes first.
  script.config = {{"stdin", "y\nyes\n"}, {"command", "./scripts/release.sh --patch"}};
  NodeDef remote = n("deploy", "run_remote", {"release", "preflight"});
  remote.gated = true;
  // The remote config covers an empty value, a key containing a space and a non-ASCII key; the
  // latter two must come out quoted.
  remote.config = {{"host", "deploy@staging"},
                   {"command", "cd /srv/app && echo 'a\\b' \"c\"\ttab"},
                   {"port", ""},
                   {"odd key", "x"},
                   {"é", "ü"}};
  return {FlowDef{"ship", "Ship \u2192 Prod", {n("preflight", "preflight"), script, remote}},
          FlowDef{"blank", "", {}}};
}

// Fields are written in the order id, step, title, subtitle, deps, gated, each only when set, and
// config follows as its own [flow.node.config] table. Deps keep their given order (release before
// preflight), and a flow without nodes is written as "node = []".
const std::string kEditedText = R"([[flow]]
id = "ship"
label = "Ship → Prod"

[[flow.node]]
id = "preflight"
step = "preflight"

[[flow.node]]
id = "release"
step = "run_script"
title = "Release"
subtitle = "Tag and \"ship\""
deps = ["preflight"]
gated = false

[flow.node.config]
command = "./scripts/release.sh --patch"
stdin = "y\nyes\n"

[[flow.node]]
id = "deploy"
step = "run_remote"
deps = [
    "release",
    "preflight",
]
gated = true

[flow.node.config]
command = "cd /srv/app && echo 'a\\b' \"c\"\ttab"
host = "deploy@staging"
"odd key" = "x"
port = ""
"é" = "ü"

[[flow]]
id = "blank"
label = ""
node = []
)";

// --- the written layout and reading it back --------------------------------

TEST(SerializeFlowBook, WritesTheShippedFlowsInTheFixedLayout) {
  const Result<std::string> text = serialize_flow_book(shipped_flows());
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, kShippedText);
}

TEST(SerializeFlowBook, WritesEditedFlowsInTheFixedLayout) {
  const Result<std::string> text = serialize_flow_book(edited_flows());
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, kEditedText);
}

TEST(SerializeFlowBook, EmptyListAndTextThatIsNotUtf8) {
  // An empty list still writes a flow key, holding an empty array.
  EXPECT_EQ(serialize_flow_book({}).value(), "flow = []\n");
  std::vector<FlowDef> bad = shipped_flows();
  // A config value that is not valid UTF-8 makes serializing fail instead of producing a text.
  bad[1].node[2].config["command"] = "\xff\xfe";
  EXPECT_FALSE(serialize_flow_book(bad).ok());
}

TEST(FlowBookText, ReadsBackExactlyWhatWasWritten) {
  std::vector<FlowDef> tricky = edited_flows();
  NodeDef& odd = tricky[0].node[1];
  // The "s" suffix keeps the embedded NUL bytes in the string, so control characters, backslashes,
  // triple quotes and an escape sequence all have to survive escaping.
  odd.config["ctl"] = "nul\0bell\a del\x7f cr\r back\\ \"\"\" ''' \x1b[0m\0"s;
  // An empty key and a key containing a dot must each come back as one plain key, not be dropped
  // or split into a nested table.
  odd.config[""] = "empty key";
  odd.config["a.b"] = "dotted key";
  // A title of a single space is not empty, so it has to be written and read back.
  odd.title = " ";
  odd.deps = {"preflight", "pre flight", "\u00e9"};
  // Duplicate node ids, an unknown step and a dep on a missing node are not rejected by either
  // serializing or parsing.
  tricky.push_back(FlowDef{"dup", "D", {n("x", "nope", {"ghost"}), n("x", "preflight")}});

  for (const std::vector<FlowDef>& flows : {shipped_flows(), edited_flows(), tricky}) {
    const Result<std::string> text = serialize_flow_book(flows);
    ASSERT_TRUE(text.ok());
    const Result<std::vector<FlowDef>> back = parse_flow_book(*text);
    ASSERT_TRUE(back.ok()) << back.error() << "\n" << *text;
    // Every field must match after the round trip, including the order of nodes and deps.
    EXPECT_EQ(*back, flows);
  }
}

// Arrays of inline tables are accepted for both nodes and config. Unknown keys are dropped at the
// top level and on flows and nodes, whereas any string key inside config, such as "extra", is
// kept. An explicit empty title reads the same as an unset one.
TEST(ParseFlowBook, AcceptsInlineFormsAndDropsKeysItDoesNotKnow) {
  const Result<std::vector<FlowDef>> flows = parse_flow_book(R"(
version = 3
[settings]
theme = "dark"

[[flow]]
id = "f"
label = "F"
colour = "red"
node = [
  { id = "b", step = "run_script", deps = ["z", "a"], config = { stdin = "", command = "ls", extra = "kept" }, gated = false, note = 1 },
  { id = "a", step = "preflight" },
]

[[flow]]
id = "g"
label = "G"
[[flow.node]]
id = "only"
step = "not_a_step"
title = ""
)");
  ASSERT_TRUE(flows.ok()) << flows.error();
  NodeDef b = n("b", "run_script", {"z", "a"});
  b.gated = false;
  b.config = {{"command", "ls"}, {"extra", "kept"}, {"stdin", ""}};
  const std::vector<FlowDef> expected = {
      FlowDef{"f", "F", {b, n("a", "preflight")}},
      FlowDef{"g", "G", {n("only", "not_a_step")}},
  };
  EXPECT_EQ(*flows, expected);
  // The ignored keys are gone from what a save would write.
  const std::string text = serialize_flow_book(*flows).value();
  for (const char* gone : {"version", "settings", "colour", "note"}) {
    EXPECT_EQ(text.find(gone), std::string::npos) << gone;
  }
}

TEST(ParseFlowBook, EmptyDocumentsGiveNoFlows) {
  // A document with no flow key, or with an empty flow array, parses successfully to an empty
  // list.
  for (const char* text : {"", "flow = []\n", "[other]\nx = 1\n", "# only a comment\n"}) {
    const Result<std::vector<FlowDef>> flows = parse_flow_book(text);
    ASSERT_TRUE(flows.ok()) << text;
    EXPECT_TRUE(flows->empty()) << text;
  }
}

// One well-formed flow beside each fault: the fault rejects the whole text.
TEST(ParseFlowBook, OneBadValueRejectsTheWholeText) {
  // A valid flow is placed in front of each fault so that a per-flow fallback would be caught.
  const std::string good = "[[flow]]\nid = \"ok\"\nlabel = \"OK\"\n\n";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"syntax error", "[[flow]\nid = \"x\"\n"},
      {"key defined twice", "[[flow]]\nid = \"x\"\nid = \"y\"\nlabel = \"\"\n"},
      {"flow without id", "[[flow]]\nlabel = \"x\"\n"},
      {"flow without label", "[[flow]]\nid = \"x\"\n"},
      {"label a number", "[[flow]]\nid = \"x\"\nlabel = 3\n"},
      {"label a date", "[[flow]]\nid = \"x\"\nlabel = 2024-01-01\n"},
      {"node without id", "[[flow]]\nid = \"x\"\nlabel = \"\"\n[[flow.node]]\nstep = \"sync\"\n"},
      {"node without step", "[[flow]]\nid = \"x\"\nlabel = \"\"\n[[flow.node]]\nid = \"n\"\n"},
      {"title a boolean",
       "[[flow]]\nid = \"x\"\nlabel = \"\"\n[[flow.node]]\nid = \"n\"\nstep = \"s\"\ntitle = "
       "true\n"},
      {"subtitle a time",
       "[[flow]]\nid = \"x\"\nlabel = \"\"\n[[flow.node]]\nid = \"n\"\nstep = \"s\"\n"
       "subtitle = 07:32:00\n"},
      {"gated a string",
       "[[flow]]\nid = \"x\"\nlabel = \"\"\n[[flow.node]]\nid = \"n\"\nstep = \"s\"\n"
       "gated = \"true\"\n"},
      {"deps a string",
       "[[flow]]\nid = \"x\"\nlabel = \"\"\n[[flow.node]]\nid = \"n\"\nstep = \"s\"\ndeps = "
       "\"a\"\n"},
      {"deps with a number",
       "[[flow]]\nid = \"x\"\nlabel = \"\"\n[[flow.node]]\nid = \"n\"\nstep = \"s\"\n"
       "deps = [\"a\", 1]\n"},
      {"config value a number",
       "[[flow]]\nid = \"x\"\nlabel = \"\"\n[[flow.node]]\nid = \"n\"\nstep = \"run_remote\"\n"
       "[flow.node.config]\nhost = \"h\"\nport = 22\n"},
      {"config value a table",
       "[[flow]]\nid = \"x\"\nlabel = \"\"\n[[flow.node]]\nid = \"n\"\nstep = \"s\"\n"
       "config = { a.b = \"c\" }\n"},
      {"config a string",
       "[[flow]]\nid = \"x\"\nlabel = \"\"\n[[flow.node]]\nid = \"n\"\nstep = \"s\"\n"
       "config = \"command\"\n"},
      {"flow a single table", "[flow]\nid = \"x\"\nlabel = \"\"\n"},
      {"node a single table", "[[flow]]\nid = \"x\"\nlabel = \"\"\n[flow.node]\nid = \"n\"\n"},
      {"flow as an array of values", "flow = [[\"x\", \"X\"]]\n"},
      {"node an array of strings", "[[flow]]\nid = \"x\"\nlabel = \"\"\nnode = [\"a\"]\n"},
      {"not UTF-8", "[[flow]]\nid = \"x\"\nlabel = \"\xc3\x28\"\n"},
  };
  ASSERT_TRUE(parse_flow_book(good).ok());
  for (const auto& [name, bad] : cases) {
    EXPECT_FALSE(parse_flow_book(bad).ok()) << name;
    // Beside a well-formed flow the fault still rejects everything.
    if (bad.starts_with("[[flow]]")) {
      EXPECT_FALSE(parse_flow_book(good + bad).ok()) << name;
    }
  }
}

// --- the file --------------------------------------------------------------

class FlowBookFile : public ::testing::Test {
 protected:
  // Each test starts with no configuration folder at all. The error_code form keeps a folder that
  // is already absent from throwing.
  void SetUp() override {
    std::error_code ec;
    fs::remove_all(services::config_dir(), ec);
  }
  fs::path file() const { return services::config_dir() / "flows.toml"; }
  fs::path bak() const { return services::config_dir() / "flows.toml.bak"; }
  // The folder's entries but the lock file a save takes, which stays for
  // the next save.
  std::vector<std::string> folder_entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(services::config_dir())) {
      names.push_back(e.path().filename().string());
    }
    // The lock file stays after each save, so leaving it out lets the tests compare only the real
    // content of the folder.
    std::erase(names, "flows.toml.lock");
    std::sort(names.begin(), names.end());
    return names;
  }
};

// Loading with no file must not create the configuration folder.
TEST_F(FlowBookFile, NoFileGivesTheShippedFlowsAndCreatesNothing) {
  EXPECT_EQ(flow_book_path(), file());
  EXPECT_EQ(load_flow_book(), shipped_flows());
  EXPECT_FALSE(fs::exists(services::config_dir()));
}

TEST_F(FlowBookFile, UnusableFilesGiveTheShippedFlowsAndStayUntouched) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty file", ""},
      {"every flow deleted", "flow = []\n"},
      {"no flow key", "[other]\nid = \"x\"\n"},
      {"syntax error", "[[flow]]\nid = \"a\"\nlabel = \"A\"\n[[flow.node]\nid = \"n\"\n"},
      {"a bad value beside good flows",
       kEditedText + "\n[[flow]]\nid = \"p\"\nlabel = \"P\"\n[[flow.node]]\nid = \"n\"\n"
                     "step = \"run_remote\"\n[flow.node.config]\nport = 22\n"},
      {"not UTF-8", "[[flow]]\nid = \"a\"\nlabel = \"\xff\"\n"},
      {"torn write", kEditedText.substr(0, kEditedText.find("deps = [\n    \"release\"") + 12)},
  };
  // For each case the load falls back to the shipped flows, and it must neither change the file
  // nor create a copy or any other file beside it.
  for (const auto& [name, content] : cases) {
    write_file(file(), content);
    EXPECT_EQ(load_flow_book(), shipped_flows()) << name;
    EXPECT_EQ(read_file(file()), content) << name;
    EXPECT_EQ(folder_entries(), Ids{"flows.toml"}) << name;
  }
}

TEST_F(FlowBookFile, SaveWritesTheLayoutAndLoadReadsItBack) {
  // The save has to create the folder before writing.
  EXPECT_TRUE(save_flow_book(edited_flows()).ok());  // the configuration folder does not exist yet
  EXPECT_EQ(read_file(file()), kEditedText);
  EXPECT_EQ(load_flow_book(), edited_flows());

  EXPECT_TRUE(save_flow_book(shipped_flows()).ok());
  EXPECT_EQ(read_file(file()), kShippedText);
  // No temporary file is left behind and nothing was backed up.
  EXPECT_EQ(folder_entries(), Ids{"flows.toml"});

  // Deleting every flow writes an empty flow array, which loads as no flows and therefore shows
  // the shipped ones again.
  EXPECT_TRUE(save_flow_book({}).ok());
  EXPECT_EQ(read_file(file()), "flow = []\n");
  EXPECT_EQ(load_flow_book(), shipped_flows());
}

TEST_F(FlowBookFile, SaveKeepsACopyOfAFileThatWouldNotLoad) {
  const std::string broken = kEditedText + "\n[[flow]]\nid = \"late\"\n";  // no label
  write_file(file(), broken);
  ASSERT_EQ(load_flow_book(), shipped_flows());

  // Saving the shipped fallback over a file that failed to load first keeps the broken bytes in
  // flows.toml.bak, so the user's text is not lost.
  EXPECT_TRUE(save_flow_book(load_flow_book()).ok());
  EXPECT_EQ(read_file(bak()), broken);
  EXPECT_EQ(read_file(file()), kShippedText);

  // The file loads now: the next save replaces it and leaves the copy alone.
  EXPECT_TRUE(save_flow_book(edited_flows()).ok());
  EXPECT_EQ(read_file(bak()), broken);
  EXPECT_EQ(read_file(file()), kEditedText);
  EXPECT_EQ(folder_entries(), (Ids{"flows.toml", "flows.toml.bak"}));
}

// Hand-written files that load (or not) but hold more than a save writes:
// the first save keeps their bytes in flows.toml.bak, and the saves after it,
// which replace only the application's own text, leave that copy alone.
TEST_F(FlowBookFile, SaveKeepsAHandWrittenFileBeforeReplacingIt) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"a comment", "# my flows\n" + kEditedText},
      {"a key a save drops", kEditedText + "colour = \"red\"\n"},
      {"a table a save drops", kEditedText + "\n[ui]\ntheme = \"dark\"\n"},
      {"[[flows]] for [[flow]]", "[[flows]]\nid = \"mine\"\nlabel = \"Mine\"\n"},
      {"everything commented out", "# [[flow]]\n# id = \"mine\"\n"},
      {"another layout", "flow = [{id = \"ship\", label = \"Ship\"}]\n"},
      {"does not parse", "[[flow]]\nid = \"a\"\nlabel = \"A\"\n[[flow.node]\n"},
  };
  for (const auto& [name, content] : cases) {
    // Each case starts from an empty folder, so an earlier case's .bak cannot push this copy to a
    // numbered name.
    fs::remove_all(services::config_dir());
    fs::create_directories(services::config_dir());
    write_file(file(), content);
    const std::vector<FlowDef> shown = load_flow_book();

    // Whether the file loaded or not, its bytes differ from what the save writes, so the first
    // save keeps them in flows.toml.bak.
    ASSERT_TRUE(save_flow_book(shown).ok()) << name;
    EXPECT_EQ(read_file(bak()), content) << name;
    ASSERT_TRUE(save_flow_book(edited_flows()).ok()) << name;
    ASSERT_TRUE(save_flow_book(shipped_flows()).ok()) << name;
    EXPECT_EQ(read_file(bak()), content) << name;
    EXPECT_EQ(read_file(file()), kShippedText) << name;
  }
}

TEST_F(FlowBookFile, SaveOverTheApplicationsOwnTextKeepsNoCopy) {
  // "flow = []" is what a save writes once every flow was deleted.
  for (const std::string& own : {kEditedText, kShippedText, std::string("flow = []\n")}) {
    fs::remove_all(services::config_dir());
    fs::create_directories(services::config_dir());
    // The text is byte-identical to what a save writes, so nothing needs keeping and no .bak
    // appears.
    write_file(file(), own);
    ASSERT_TRUE(save_flow_book(edited_flows()).ok()) << own;
    EXPECT_EQ(folder_entries(), Ids{"flows.toml"}) << own;
  }
}

TEST_F(FlowBookFile, LoadSaysWhyAnUnusableFileIsPassedOver) {
  const auto notice = [&](std::string_view reason) {
    return base::format("Not using {}: {}. The shipped flows are shown instead.", file().string(),
                        reason);
  };
  // With no file there is nothing to explain, so the notice is empty.
  FlowBookLoad none = load_flow_book_noting();
  EXPECT_EQ(none.flows, shipped_flows());
  EXPECT_EQ(none.notice, "");

  const std::vector<std::tuple<const char*, std::string, std::string>> cases = {
      {"usable", kEditedText, ""},
      {"[[flows]] for [[flow]]", "[[flows]]\nid = \"a\"\nlabel = \"A\"\n",
       notice("it holds no flows")},
      {"every flow deleted", "flow = []\n", notice("it holds no flows")},
      {"a flow without label", "[[flow]]\nid = \"a\"\n\n[[flow]]\nid = \"b\"\n",
       notice("line 1: a flow without `label`")},
      {"a port given as a number",
       "[[flow]]\nid = \"a\"\nlabel = \"A\"\n[[flow.node]]\nid = \"n\"\nstep = \"run_remote\"\n"
       "[flow.node.config]\nport = 22\n",
       notice("line 8: config value `port` is not a string")},
      {"not UTF-8", "[[flow]]\nid = \"a\"\nlabel = \"\xff\"\n", notice("it is not valid UTF-8")},
  };
  for (const auto& [name, content, expected] : cases) {
    write_file(file(), content);
    const FlowBookLoad loaded = load_flow_book_noting();
    EXPECT_EQ(loaded.notice, expected) << name;
    // The noting variant and load_flow_book must agree on the flows in every case.
    EXPECT_EQ(loaded.flows, load_flow_book()) << name;
  }

  // A syntax error names its line and the reader's words.
  write_file(file(), "[[flow]]\nid = \"a\"\nlabel = \"A\"\n[[flow.node]\n");
  const std::string said = load_flow_book_noting().notice;
  EXPECT_TRUE(said.starts_with("Not using " + file().string() + ": line 4: ")) << said;
  EXPECT_TRUE(said.ends_with(". The shipped flows are shown instead.")) << said;
}

// A pipe, a device behind a link, and a file far larger than a real one in
// flows.toml's place: loading gives the shipped flows at once, within 64 MB,
// and says why; a save fails at once and leaves the thing as it was.
TEST_F(FlowBookFile, AFileThatIsNotReadIsPassedOverAtOnce) {
  // Each entry of testing::config_stand_ins puts something other than a readable regular file in
  // flows.toml's place through make, and gives the reason text why that the notices must contain.
  for (const auto& stand : testing::config_stand_ins()) {
    SCOPED_TRACE(stand.name);
    fs::remove_all(services::config_dir());
    fs::create_directories(services::config_dir());
    stand.make(file());
    const std::string expected = base::format(
        "Not using {}: {}. The shipped flows are shown instead.", file().string(), stand.why);
    // The load has to finish within 64 MiB (64 << 20 bytes). ::alarm(10) delivers SIGALRM if it is
    // still blocked after ten seconds, so a read that waits forever ends the check instead of
    // hanging. The result is only asserted when within_memory returns a value.
    const std::optional<bool> bounded = testing::within_memory(std::size_t{64} << 20, [&] {
      ::alarm(10);
      const FlowBookLoad loaded = load_flow_book_noting();
      return loaded.flows == shipped_flows() && loaded.notice == expected;
    });
    if (bounded) EXPECT_TRUE(*bounded);
    EXPECT_EQ(load_flow_book_noting().notice, expected);
    const std::optional<bool> refused = testing::within_memory(std::size_t{64} << 20, [&] {
      ::alarm(10);
      // The save must refuse, because it cannot read the old content to make a copy, and it
      // reports that with the reason.
      const Result<void> saved = save_flow_book(edited_flows());
      return !saved.ok() &&
             saved.error() == base::format(
                                  "Could not save {}: its old content cannot be read to "
                                  "keep a copy of it ({})",
                                  file().string(), stand.why);
    });
    if (refused) EXPECT_TRUE(*refused);
    // Neither the load nor the failed save may leave a temporary file or a copy beside the object.
    EXPECT_EQ(folder_entries(), Ids{"flows.toml"});
  }
}

// The old text is kept under a name of its own: a copy never takes the
// place of other bytes, never goes through a link, and is made only when the
// save goes ahead. Every file of the folder, and of the one the links point
// into, is checked byte for byte.
TEST_F(FlowBookFile, ACopyNeverReplacesOtherBytes) {
  using quenlith::testing::FolderBytes;
  quenlith::testing::TempDir elsewhere;
  const std::string mine = "# mine\n" + kEditedText;  // loads, but a save drops the comment
  const std::string earlier = "# an earlier hand-written text\n" + kShippedText;
  const FolderBytes outside = {{"theirs", "their own bytes\n"}, {"same", mine}};
  // In FolderBytes a value beginning "-> " is laid out as a link to that path, and "{folder}" as a
  // directory.
  const auto link_to = [&](const char* name) { return "-> " + (elsewhere / name).string(); };
  const std::string& saved = kShippedText;  // what each save writes
  // large exceeds the saved text by saved.size() + 1 bytes. Under a limit of saved.size() the new
  // text still fits, but a full copy of the old one cannot.
  const std::string large = mine + std::string(saved.size(), '#') + "\n";
  struct Case {
    const char* name;
    FolderBytes before;
    std::size_t limit;  // the most bytes a write may reach; 0: no limit
    std::string error;  // "" when the save goes ahead
    FolderBytes after;
  };
  const std::vector<Case> cases = {
      {"a first copy",
       {{"flows.toml", mine}},
       0,
       "",
       {{"flows.toml", saved}, {"flows.toml.bak", mine}}},
      {"the user's own flows.toml.bak",
       {{"flows.toml", mine}, {"flows.toml.bak", "my notes\n"}},
       0,
       "",
       {{"flows.toml", saved}, {"flows.toml.bak", "my notes\n"}, {"flows.toml.bak.1", mine}}},
      {"the copy of an earlier hand-written text",
       {{"flows.toml", mine}, {"flows.toml.bak", earlier}},
       0,
       "",
       {{"flows.toml", saved}, {"flows.toml.bak", earlier}, {"flows.toml.bak.1", mine}}},
      {"the first free name",
       {{"flows.toml", mine},
        {"flows.toml.bak", earlier},
        {"flows.toml.bak.1", "1"},
        {"flows.toml.bak.3", "3"}},
       0,
       "",
       {{"flows.toml", saved},
        {"flows.toml.bak", earlier},
        {"flows.toml.bak.1", "1"},
        {"flows.toml.bak.2", mine},
        {"flows.toml.bak.3", "3"}}},
      {"a copy that holds the same bytes serves again",
       {{"flows.toml", mine}, {"flows.toml.bak", earlier}, {"flows.toml.bak.1", mine}},
       0,
       "",
       {{"flows.toml", saved}, {"flows.toml.bak", earlier}, {"flows.toml.bak.1", mine}}},
      {"flows.toml.bak links to another file",
       {{"flows.toml", mine}, {"flows.toml.bak", link_to("theirs")}},
       0,
       "",
       {{"flows.toml", saved}, {"flows.toml.bak", link_to("theirs")}, {"flows.toml.bak.1", mine}}},
      {"flows.toml.bak links to a file that holds the same bytes",
       {{"flows.toml", mine}, {"flows.toml.bak", link_to("same")}},
       0,
       "",
       {{"flows.toml", saved}, {"flows.toml.bak", link_to("same")}, {"flows.toml.bak.1", mine}}},
      {"flows.toml.bak links to where nothing is yet",
       {{"flows.toml", mine}, {"flows.toml.bak", link_to("gone")}},
       0,
       "",
       {{"flows.toml", saved}, {"flows.toml.bak", link_to("gone")}, {"flows.toml.bak.1", mine}}},
      {"a folder named flows.toml.bak",
       {{"flows.toml", mine}, {"flows.toml.bak", "{folder}"}},
       0,
       "",
       {{"flows.toml", saved}, {"flows.toml.bak", "{folder}"}, {"flows.toml.bak.1", mine}}},
      {"a save that fails on a full disk leaves every copy as it was",
       {{"flows.toml", "# x\n"}, {"flows.toml.bak", "my notes\n"}},
       64,
       "Could not save " + file().string() + ": File too large",
       {{"flows.toml", "# x\n"}, {"flows.toml.bak", "my notes\n"}}},
      {"a copy that cannot be made whole stops the save",
       {{"flows.toml", large}},
       saved.size(),
       "Could not save " + file().string() +
           ": its old content could not be kept in flows.toml.bak: File too large",
       {{"flows.toml", large}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(services::config_dir());
    fs::remove_all(elsewhere.path());
    quenlith::testing::lay_out(elsewhere.path(), outside);
    quenlith::testing::lay_out(services::config_dir(), c.before);
    const auto save = [] {
      const Result<void> r = save_flow_book(shipped_flows());
      return r.ok() ? std::string() : r.error();
    };
    const std::optional<std::string> said =
        c.limit == 0 ? save() : quenlith::testing::with_file_size_limit(c.limit, false, save);
    EXPECT_EQ(said, c.error);
    quenlith::testing::FolderBytes after = quenlith::testing::folder_bytes(services::config_dir());
    after.erase("flows.toml.lock");
    EXPECT_EQ(after, c.after);
    // The folder the links point into must be byte-identical afterwards, which proves no write
    // went through a link.
    EXPECT_EQ(quenlith::testing::folder_bytes(elsewhere.path()), outside);
  }
}

TEST_F(FlowBookFile, FailedSavesSayWhichFileAndWhy) {
  // The configuration folder cannot be created: a file is in its way.
  quenlith::testing::BlockedConfigDir blocked;
  const Result<void> saved = save_flow_book(shipped_flows());
  ASSERT_FALSE(saved.ok());
  // The fixture builds the expected message, and it names flows.toml as the file that could not be
  // saved.
  EXPECT_EQ(saved.error(), quenlith::testing::BlockedConfigDir::error("flows.toml"));
}

TEST_F(FlowBookFile, SaveThroughALinkReplacesItsTargetAndKeepsItsMode) {
  quenlith::testing::TempDir dotfiles;
  const fs::path target = dotfiles / "flows.toml";
  write_file(target, kShippedText);
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(services::config_dir());
  fs::create_symlink(target, file());

  EXPECT_TRUE(save_flow_book(edited_flows()).ok());
  // The save rewrites the link's target and keeps the link itself.
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_EQ(read_file(target), kEditedText);
  // Masking with perms::all leaves only the permission bits, which must still be owner read and
  // write.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(load_flow_book(), edited_flows());
}

TEST_F(FlowBookFile, SaveThroughALinkWhoseTargetIsMissingCreatesTheTarget) {
  quenlith::testing::TempDir dotfiles;
  fs::create_directories(services::config_dir());
  const std::vector<std::pair<const char*, fs::path>> links = {
      {"absolute", dotfiles / "flows.toml"},
      {"relative", "../dotfiles-flows.toml"},
  };
  for (const auto& [name, target] : links) {
    fs::remove(file());
    fs::create_symlink(target, file());
    // A relative link target is resolved against the link's own folder, the configuration folder.
    const fs::path resolved = target.is_absolute() ? target : services::config_dir() / target;
    // Removing the target leaves a dangling link, which loads as the shipped flows until the save
    // creates the target.
    fs::remove(resolved);
    ASSERT_EQ(load_flow_book(), shipped_flows()) << name;

    EXPECT_TRUE(save_flow_book(edited_flows()).ok());
    EXPECT_TRUE(fs::is_symlink(file())) << name;
    EXPECT_EQ(read_file(resolved), kEditedText) << name;
    EXPECT_EQ(load_flow_book(), edited_flows()) << name;
    fs::remove(resolved);
  }
  // After both saves the folder holds only the link: no temporary file and no copy.
  EXPECT_EQ(folder_entries(), Ids{"flows.toml"});
}

// A save cut short leaves its temporary file; the next save removes those
// whose lock is free and that are over a minute old, beside the file and
// beside a link's target. One still locked is a save under way in some
// copy of the application (whatever its pid, in whatever container) and
// stays; so does one just made (its maker locks it within moments), a link
// and a folder under such a name.
TEST_F(FlowBookFile, SaveRemovesTheTemporaryFilesOfSavesCutShort) {
  const std::string gone = ".tmp-00112233deadbeef-3";
  const std::string fresh = ".tmp-0011223344556677-0";
  const std::string held = ".tmp-8899aabbccddeeff-1";
  const std::string linked = ".tmp-feedfacefeedface-0";
  const std::string folder = ".tmp-0123456789abcdef-0";
  quenlith::testing::TempDir dotfiles;
  quenlith::testing::TempDir outside;
  write_file(outside / "theirs", "their bytes");
  const fs::path target = dotfiles / "flows.toml";
  fs::create_directories(services::config_dir());
  const auto an_hour_ago = [](const fs::path& p) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1));
  };
  std::vector<int> locks;
  for (const fs::path& dir : {services::config_dir(), dotfiles.path()}) {
    for (const std::string& name :
         {"flows.toml" + gone, "flows.toml" + held, "settings.json" + gone, "flows.toml" + fresh}) {
      write_file(dir / name, "half a save");
      // Every file except the fresh one is backdated an hour, past the one-minute age.
      if (name != "flows.toml" + fresh) an_hour_ago(dir / name);
    }
    const int fd = ::open((dir / ("flows.toml" + held)).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // A non-blocking exclusive flock on an open descriptor marks a save still in progress. The
    // descriptors stay open until the end of the test so the lock holds through both saves.
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    locks.push_back(fd);
    // A link and a folder named like temporaries must survive, and the file the link points at
    // must keep its bytes.
    fs::create_symlink(outside / "theirs", dir / ("flows.toml" + linked));
    fs::create_directory(dir / ("flows.toml" + folder));
    an_hour_ago(dir / ("flows.toml" + folder));
  }
  Ids left = {"flows.toml",          "flows.toml" + fresh,  "flows.toml" + held,
              "flows.toml" + linked, "flows.toml" + folder, "settings.json" + gone};
  std::sort(left.begin(), left.end());
  EXPECT_TRUE(save_flow_book(edited_flows()).ok());
  EXPECT_EQ(folder_entries(), left);

  fs::remove(file());
  // With flows.toml now a link into dotfiles, the second save must clean beside the target.
  // dotfiles then lists the same names as left, its own flows.toml included.
  fs::create_symlink(target, file());
  EXPECT_TRUE(save_flow_book(shipped_flows()).ok());
  std::vector<std::string> beside_target;
  for (const auto& e : fs::directory_iterator(dotfiles.path())) {
    beside_target.push_back(e.path().filename().string());
  }
  std::sort(beside_target.begin(), beside_target.end());
  EXPECT_EQ(beside_target, left);
  EXPECT_EQ(read_file(target), kShippedText);
  EXPECT_EQ(read_file(outside / "theirs"), "their bytes");
  // Closing the descriptors releases the flocks taken above.
  for (const int fd : locks) ::close(fd);
}

TEST_F(FlowBookFile, SaveOfTextThatCannotBeWrittenKeepsTheOldFile) {
  EXPECT_TRUE(save_flow_book(shipped_flows()).ok());
  std::vector<FlowDef> bad = edited_flows();
  // The label is not valid UTF-8, so serializing fails and nothing is written.
  bad[0].label = "\xc0";
  const Result<void> saved = save_flow_book(bad);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(),
            "Could not save " + file().string() + ": a flow holds text that is not valid UTF-8");
  // The previously saved text is untouched.
  EXPECT_EQ(read_file(file()), kShippedText);
}

// --- shipped flows and identifiers -----------------------------------------

TEST(ShippedFlows, HoldTheTwoFlowsWithCatalogueDefaults) {
  const std::vector<FlowDef> flows = shipped_flows();
  ASSERT_EQ(flows.size(), 2u);
  EXPECT_EQ(flows[0].id, "commit_and_pr");
  EXPECT_EQ(flows[0].label, "Commit \u2192 PR");
  EXPECT_EQ(flows[1].id, "review_and_merge");
  EXPECT_EQ(flows[1].label, "Review \u2192 Merge");
  for (const FlowDef& f : flows) {
    for (const NodeDef& node : f.node) {
      EXPECT_TRUE(node.title.empty() && node.subtitle.empty() && node.config.empty());
      EXPECT_FALSE(node.gated.has_value());
      // Every shipped node has an empty title, subtitle and config and an unset gated. Its step
      // equals its id, except the scan node, which uses scan_changes.
      EXPECT_EQ(node.step, node.id == "scan" ? "scan_changes" : node.id);
    }
  }
  // The exact nodes and deps are pinned by the written text.
  EXPECT_EQ(serialize_flow_book(flows).value(), kShippedText);
}

TEST(Identifiers, UniqueIdsCountFromTwo) {
  const std::vector<FlowDef> shipped = shipped_flows();
  const auto with_ids = [](Ids ids) {
    std::vector<FlowDef> flows;
    for (auto& id : ids) flows.push_back(FlowDef{id, "", {}});
    return flows;
  };
  // A free base id is returned unchanged.
  EXPECT_EQ(unique_flow_id(shipped, "new_flow"), "new_flow");
  // When taken, suffixes are tried from _2 upwards and the first free one is used, here _3.
  EXPECT_EQ(unique_flow_id(with_ids({"new_flow", "new_flow_2"}), "new_flow"), "new_flow_3");
  // An existing suffixed id does not block the bare base.
  EXPECT_EQ(unique_flow_id(with_ids({"new_flow_2"}), "new_flow"), "new_flow");
  // With _2 to _10 taken the count goes on to a_11, so suffixes compare as whole ids, not by
  // sorting.
  EXPECT_EQ(
      unique_flow_id(
          with_ids({"a", "a_2", "a_3", "a_4", "a_5", "a_6", "a_7", "a_8", "a_9", "a_10"}), "a"),
      "a_11");
  // Ids are compared case-sensitively.
  EXPECT_EQ(unique_flow_id(with_ids({"New_flow"}), "new_flow"), "new_flow");
  // unique_node_id applies the same rule to node ids within one flow: commit_and_pr already has
  // "commit".
  EXPECT_EQ(unique_node_id(shipped[0], "commit"), "commit_2");
  EXPECT_EQ(unique_node_id(shipped[0], "run_script"), "run_script");
}

TEST(Identifiers, DuplicateFlowAppendsACopyUnderAFreshId) {
  std::vector<FlowDef> flows = shipped_flows();
  flows[0].node[1].gated = false;
  flows[0].node[1].config["k"] = "v";

  // The copy is appended with the source id plus "_copy", and the new id is returned.
  EXPECT_EQ(duplicate_flow(flows, "commit_and_pr"), "commit_and_pr_copy");
  ASSERT_EQ(flows.size(), 3u);
  FlowDef expected = flows[0];
  expected.id = "commit_and_pr_copy";
  // The copy equals the source in everything except its id, including the edited gated and config.
  EXPECT_EQ(flows[2], expected);

  // A second copy of the same flow gets the next numbered suffix on "_copy".
  EXPECT_EQ(duplicate_flow(flows, "commit_and_pr"), "commit_and_pr_copy_2");
  // Copying a copy appends "_copy" once more.
  EXPECT_EQ(duplicate_flow(flows, "commit_and_pr_copy"), "commit_and_pr_copy_copy");
  EXPECT_EQ(flows.size(), 5u);

  const std::vector<FlowDef> before = flows;
  // An unknown id returns nullopt and leaves the list unchanged.
  EXPECT_EQ(duplicate_flow(flows, "nope"), std::nullopt);
  EXPECT_EQ(flows, before);
}

TEST(Identifiers, FindFlowAndEntryNode) {
  std::vector<FlowDef> flows = shipped_flows();
  flows.push_back(FlowDef{"review_and_merge", "second", {}});
  ASSERT_NE(find_flow(flows, "review_and_merge"), nullptr);
  // With two flows sharing an id, find_flow returns the first in list order.
  EXPECT_EQ(find_flow(flows, "review_and_merge")->label, "Review \u2192 Merge");
  EXPECT_EQ(find_flow(flows, "release"), nullptr);
  // The lookup is case-sensitive, and a missing id gives nullptr.
  EXPECT_EQ(find_flow(flows, "Review_and_merge"), nullptr);

  EXPECT_EQ(entry_node_id(flows[1]), "preflight");
  // The entry is the first node in list order that has no deps: b is chosen even though c has none
  // either.
  EXPECT_EQ(entry_node_id(FlowDef{"f", "", {n("a", "x", {"b"}), n("b", "x"), n("c", "x")}}), "b");
  // When every node has a dep, as in this two-node cycle, or the flow has no nodes, there is no
  // entry and the result is "".
  EXPECT_EQ(entry_node_id(FlowDef{"f", "", {n("a", "x", {"b"}), n("b", "x", {"a"})}}), "");
  EXPECT_EQ(entry_node_id(FlowDef{"f", "", {}}), "");

  const NodeDef fresh = node_def_new("deploy", "run_remote");
  // A new node has an empty title, subtitle, deps and config and an unset gated.
  EXPECT_EQ(fresh, (NodeDef{"deploy", "run_remote", "", "", {}, std::nullopt, {}}));
}

TEST(FlowRecords, EqualityTellsUnsetApprovalFromFalse) {
  NodeDef a = n("a", "push");
  NodeDef b = a;
  EXPECT_EQ(a, b);
  b.gated = false;
  // An unset gated and an explicit false compare unequal.
  EXPECT_NE(a, b);
  a.gated = false;
  EXPECT_EQ(a, b);
  b.config["x"] = "";
  // A config entry with an empty value differs from having no entry at all.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace quenlith::flow
