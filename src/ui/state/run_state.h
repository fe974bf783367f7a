#pragma once

// The small operations on a run's record that the driver, the start of a run
// and the run controls share. All of them return at once; the ones that take
// the `runs` signal make at most one write of it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "flow/catalogue.h"
#include "flow/step_types.h"
#include "runtime/signal.h"
#include "services/process.h"
#include "ui/state/workspace_state.h"

namespace quenlith::ui {

inline constexpr std::size_t kLiveOutputTail = services::kOutputCap;
// A line this long or shorter is kept whole when most of the tail is that
// line: room for one that the runner shortened, with its note.
inline constexpr std::size_t kLongestLiveLine = 2 * kLiveOutputTail;

// An empty record per node (a later node with the same id replaces an earlier
// one); no artifacts, no decisions, not started, generation 0.
flow::RunState initial_node_states(const std::vector<flow::RunNode>& nodes);

// A copy of the record under `key`, or the empty record when there is none.
flow::RunState run_snapshot(const runtime::Signal<Runs>& runs, const flow::RunKey& key);

// The first node, in list order, that is pending (or has no record) and whose
// dependencies all have a Done record.
std::optional<flow::RunNode> next_ready_node(const flow::RunState& run,
                                             const std::vector<flow::RunNode>& nodes);

void set_node_status(flow::RunState& run, const std::string& node_id, flow::NodeStatus status);

// Blocks every pending node with a dependency that skipped, failed, was
// rejected or is blocked, until nothing changes: the block reaches every
// transitive dependant, other branches keep going.
void block_dependants(flow::RunState& run, const std::vector<flow::RunNode>& nodes);

// Puts the node back to Pending for a retry (its decision and texts gone, its
// remedies kept) and lifts every block of the run.
void reset_node(flow::RunState& run, const std::string& node_id,
                const std::vector<flow::RunNode>& nodes);

// The output sink: appends `chunk` to the node's detail, on a line of its own.
// Output for a key without a run is dropped. The detail keeps only its last
// kLiveOutputTail bytes, cut at a line start when there is one; a long line
// that fills most of them is kept whole.
void append_node_output(const runtime::Signal<Runs>& runs, const flow::RunKey& key,
                        const std::string& node_id, const std::string& chunk);

// --- run identity -------------------------------------------------------------
// Each start of a run gets a fresh generation, kept in its record and in
// `active_runs`, so that the driver or task of a run that was removed never
// touches a later run under the same key.

// A new generation, never handed out before in this process (never 0).
std::uint64_t next_run_generation();

// The record under `key` when it belongs to `generation`, else null.
flow::RunState* find_run(Runs& runs, const flow::RunKey& key, std::uint64_t generation);
const flow::RunState* find_run(const Runs& runs, const flow::RunKey& key, std::uint64_t generation);

// append_node_output for many chunks in one write, and only into the record
// of `generation`.
void append_node_outputs(const runtime::Signal<Runs>& runs, const flow::RunKey& key,
                         std::uint64_t generation, const std::string& node_id,
                         const std::vector<std::string>& chunks);

// Removes the key from `active_runs` only while it marks `generation`.
void clear_active_run(const runtime::Signal<ActiveRuns>& active_runs, const flow::RunKey& key,
                      std::uint64_t generation);

}  // namespace quenlith::ui
