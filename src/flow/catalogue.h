#pragma once

// The built-in step catalogue and the resolution of a flow node against it.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "flow/flowdef.h"

namespace quenlith::flow {

// Which executor runs a step. Both scan steps share ScanChanges.
enum class StepKind : std::uint8_t {
  Preflight = 0,
  ScanChanges = 1,
  DraftCommit = 2,
  Commit = 3,
  DraftPr = 4,
  Push = 5,
  OpenPr = 6,
  FindPr = 7,
  PrStatus = 8,
  PrDiff = 9,
  Analyse = 10,
  Merge = 11,
  Sync = 12,
  RunScript = 13,
  RunRemote = 14,
};

// One setting of a step, kept in NodeDef::config under `name`.
struct StepParam {
  std::string_view name;
  std::string_view label;
  std::string_view placeholder;
  std::string_view help;
  bool multiline = false;
  bool required = false;
};

// One catalogue entry. Every text lives as long as the program. "{id}" in an
// output name stands for the id of the node that uses the step.
struct StepSpec {
  std::string_view id;
  std::string_view title;
  std::string_view subtitle;
  std::string_view description;
  std::span<const std::string_view> inputs;
  std::span<const std::string_view> outputs;
  std::span<const StepParam> params;
  StepKind kind = StepKind::Preflight;
  bool model = false;   // calls the language model
  bool gated = false;   // stops for approval unless the node says otherwise
  bool remote = false;  // runs over ssh; the editor offers a connection test
};

// The 16 steps, in the flow editor's catalogue order.
extern const std::array<StepSpec, 16> STEP_CATALOGUE;

// The entry whose id equals `id` exactly, or nullptr. Never allocates.
const StepSpec* step_kind_by_id(std::string_view id);

// A node resolved against the catalogue for running and display.
struct RunNode {
  std::string id;
  std::string title;
  std::string subtitle;
  std::vector<std::string> deps;
  std::vector<std::string> inputs;   // "{id}" expanded
  std::vector<std::string> outputs;  // "{id}" expanded
  std::map<std::string, std::string> config;
  bool model = false;
  bool gated = false;
  StepKind kind = StepKind::Preflight;

  bool operator==(const RunNode&) const = default;
};

// None when the node's step is not in the catalogue.
std::optional<RunNode> resolve_node(const NodeDef& node);

// Every "{id}" replaced by the node id, left to right, without rescanning.
std::string expand_id_template(std::string_view tmpl, std::string_view node_id);

}  // namespace quenlith::flow
