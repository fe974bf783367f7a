#pragma once

// Flows as the user stores them: the records, flows.toml, the two shipped
// flows, identifiers for new records, validation and the graph queries that
// validation and the flow editor share.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quenlith::flow {

struct StepParam;
struct StepSpec;

// One node of a flow: which catalogue step it runs, after which nodes, and
// the settings the user gave it.
struct NodeDef {
  std::string id;
  std::string step;      // id of a STEP_CATALOGUE entry; unknown ids load unchanged
  std::string title;     // empty: the catalogue title
  std::string subtitle;  // empty: the catalogue subtitle
  std::vector<std::string> deps;
  std::optional<bool> gated;  // not set: the step's default approval
  std::map<std::string, std::string> config;

  bool operator==(const NodeDef&) const = default;
};

struct FlowDef {
  std::string id;
  std::string label;
  std::vector<NodeDef> node;

  bool operator==(const FlowDef&) const = default;
};

// The top record of flows.toml.
struct FlowBook {
  std::vector<FlowDef> flow;

  bool operator==(const FlowBook&) const = default;
};

// --- flows.toml ---------------------------------------------------------

// config_dir() / "flows.toml".
std::filesystem::path flow_book_path();

// The user's flows, or the shipped flows when the file is missing, unusable
// or holds no flow. Never empty; never writes anything.
std::vector<FlowDef> load_flow_book();

// load_flow_book, and why flows.toml was passed over when it exists but
// cannot be used: "Not using {path}: {reason}. The shipped flows are shown
// instead." Empty when the file was used or there is none.
struct FlowBookLoad {
  std::vector<FlowDef> flows;
  std::string notice;
  // The bytes read: none when there is no file or it cannot be read.
  std::optional<std::string> text;
};
FlowBookLoad load_flow_book_noting();

// Replaces flows.toml with exactly these flows, through a temporary file
// renamed over the old one. A file whose bytes are not what a save would
// write for what it holds (comments, keys a save drops, no flows, or not
// loadable at all) is first kept beside it, as flows.toml.bak or, when that
// name holds other bytes, the next free flows.toml.bak.N (save_file_whole),
// so the first save keeps a hand-written file and later saves leave that
// copy alone.
// `kept`, when given, receives the name of that copy after a save that
// kept one. Err: "Could not save {path}: {reason}".
Result<void> save_flow_book(const std::vector<FlowDef>& flows,
                            std::filesystem::path* kept = nullptr);

// save_flow_book of a text serialize_flow_book made, so that an edit
// serialises its flows once. `ours`, when given, is text a save wrote: an
// old file holding exactly it is replaced without reading it as flows.
// `as_read`, when given, is the file as read with its lock held (none: no
// file), so it is not read again.
Result<void> save_flow_book_text(std::string_view text, std::filesystem::path* kept = nullptr,
                                 const std::string* ours = nullptr,
                                 const std::optional<std::string>* as_read = nullptr);

// Why a flows.toml text is not used: its reading error, or "it holds no
// flows"; none when its flows are used.
std::optional<std::string> flow_book_refusal(std::string_view text);

// The flows of a flows.toml text; any break of the reading rules rejects the
// whole text. Err names the line where it can.
Result<std::vector<FlowDef>> parse_flow_book(std::string_view text);

// The file text in its fixed layout. Fails only for text that is not valid
// UTF-8, which could not be read back.
Result<std::string> serialize_flow_book(const std::vector<FlowDef>& flows);

// --- shipped flows and identifiers -----------------------------------------

// commit_and_pr, then review_and_merge; a fresh list each call.
std::vector<FlowDef> shipped_flows();

NodeDef node_def_new(std::string id, std::string step);

// base, or base_2, base_3, ... : the first that no flow (node) has as id.
std::string unique_flow_id(const std::vector<FlowDef>& flows, std::string_view base);
std::string unique_node_id(const FlowDef& flow, std::string_view base);

// Appends a copy of the first flow with this id under a fresh "{id}_copy"
// id and returns that id; none (list unchanged) when no flow has the id.
std::optional<std::string> duplicate_flow(std::vector<FlowDef>& flows, std::string_view id);

// The first flow with this id, or nullptr.
const FlowDef* find_flow(const std::vector<FlowDef>& flows, std::string_view id);
FlowDef* find_flow(std::vector<FlowDef>& flows, std::string_view id);

// The id of the first node without dependencies; empty when there is none.
std::string entry_node_id(const FlowDef& flow);

// --- validation and graph queries ------------------------------------------

struct FlowProblem {
  enum class Kind : std::uint8_t {
    Empty,           // no fields
    NoRoot,          // no fields
    DuplicateId,     // node
    UnknownStep,     // node, key (the step id)
    UnknownDep,      // node, dep
    SelfDep,         // node
    Cycle,           // ids
    MissingInput,    // node, key (the artifact)
    MissingSetting,  // node, key (the parameter's name), label (lower-cased), why
  };

  Kind kind = Kind::Empty;
  std::string node;
  std::string key;
  std::string dep;
  std::string label;
  std::vector<std::string> ids;
  // Why a setting that is filled in cannot be used; empty when it is blank.
  std::string why;

  bool operator==(const FlowProblem&) const = default;
};

// Why a filled-in setting cannot be used (a host that ssh would read as an
// option); none when it can. Validation counts such a value as missing.
std::optional<std::string> unusable_setting(const StepSpec& spec, const StepParam& param,
                                            std::string_view value);

// Every problem of the flow, in the fixed check order; empty: it can run.
std::vector<FlowProblem> validate_flow(const FlowDef& flow);
std::string flow_problem_message(const FlowProblem& problem);
// The variant and its field values; a stable key for listing problems.
std::string flow_problem_debug(const FlowProblem& problem);

// Node ids in dependency waves; nodes that can never run are left out.
std::vector<std::string> flow_order(const FlowDef& flow);
// Every name reachable from the node's deps (names of missing nodes too).
std::set<std::string> node_ancestors(const std::vector<NodeDef>& nodes, std::string_view id);
// True when `node` may list `candidate` in its deps without making a loop.
bool can_depend_on(const FlowDef& flow, std::string_view node, std::string_view candidate);
// [after] when it names a node, else the flow's end nodes.
std::vector<std::string> deps_for_new_node(const FlowDef& flow, std::string_view after);

}  // namespace quenlith::flow
