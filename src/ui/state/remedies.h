#pragma once

// Running a fix offered with a failed step: the remedy's program runs in the
// run's repository; its result is written back into the remedy, and a success
// either retries the step or, for a fix that gives the run up, ends the run.
// A remedy belongs to the run of one generation: when that run is gone by the
// time the program ends, nothing is written and nothing is retried. Each run
// of a fix gets an id of its own, and its result goes only to the remedy that
// carries it (after a retry the node may offer other fixes in its place). A
// success retries the node only while it still waits for a fix (failed or
// rejected); a node the user has retried meanwhile is left alone.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "flow/catalogue.h"
#include "flow/step_types.h"
#include "runtime/signal.h"
#include "runtime/task.h"
#include "ui/state/workspace_state.h"

namespace quenlith::ui {

// What a running remedy carries: where its result goes and what it runs.
struct RemedyJob {
  flow::RunKey key;
  std::uint64_t generation = 0;
  std::string node_id;
  std::uint64_t run_id = 0;  // the remedy's `run_id` while this job runs
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> env;
  bool retry_after = true;
  std::vector<flow::RunNode> nodes;  // the flow's resolved nodes, for the retry
};

// The pane's remedy button: marks the remedy running and spawns remedy_task.
// Does nothing when the run, the node's record or the remedy is missing.
void start_remedy(const WorkspaceState& ws, const std::vector<flow::RunNode>& nodes,
                  const flow::RunKey& key, std::uint64_t generation, const std::string& node_id,
                  std::size_t position);

// running := true, output emptied, a new run_id (returned; 0 when the
// remedy is missing); `ok` is left as it is.
std::uint64_t mark_remedy_running(const runtime::Signal<Runs>& runs, const flow::RunKey& key,
                                  std::uint64_t generation, const std::string& node_id,
                                  std::size_t position);

runtime::Task<> remedy_task(RemedyJob job, WorkspaceState ws);

// running := false, ok := `ok`, output := `output` ("done" for a silent
// success), on the node's remedy whose run_id is `run_id`. Nothing is
// written when the run, record or that remedy is gone.
void finish_remedy(const runtime::Signal<Runs>& runs, const flow::RunKey& key,
                   std::uint64_t generation, const std::string& node_id, std::uint64_t run_id,
                   bool ok, const std::string& output);

}  // namespace quenlith::ui
