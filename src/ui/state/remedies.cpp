#include "ui/state/remedies.h"

#include <atomic>
#include <filesystem>
#include <utility>

#include "services/process.h"
#include "ui/state/run_controls.h"
#include "ui/state/run_driver.h"
#include "ui/state/run_state.h"

namespace quenlith::ui {

using flow::Remedy;
using flow::RunKey;
using flow::RunNode;

namespace {

// The node's record in the run of `generation`, or null.
template <class AllRuns>
auto find_node(AllRuns& all, const RunKey& key, std::uint64_t generation,
               const std::string& node_id) {
  auto* run = find_run(all, key, generation);
  decltype(&run->nodes.begin()->second) found = nullptr;
  if (!run) return found;
  auto it = run->nodes.find(node_id);
  if (it != run->nodes.end()) found = &it->second;
  return found;
}

// The first of the node's remedies for which `pick(position, remedy)` holds.
template <class AllRuns, class Pick>
auto find_remedy(AllRuns& all, const RunKey& key, std::uint64_t generation,
                 const std::string& node_id, Pick pick) {
  auto* node = find_node(all, key, generation, node_id);
  decltype(&node->remedies.front()) found = nullptr;
  for (std::size_t i = 0; node && !found && i < node->remedies.size(); ++i) {
    if (pick(i, node->remedies[i])) found = &node->remedies[i];
  }
  return found;
}

auto at_position(std::size_t position) {
  return [position](std::size_t i, const Remedy&) { return i == position; };
}

auto of_run(std::uint64_t run_id) {
  return [run_id](std::size_t, const Remedy& r) { return run_id != 0 && r.run_id == run_id; };
}

std::uint64_t next_remedy_run_id() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1);
}

// Whether the node still waits for a fix: a node retried meanwhile (pending,
// at its gate, running, done) is the driver's again.
bool waits_for_fix(const Runs& all, const RemedyJob& job) {
  const flow::NodeRun* node = find_node(all, job.key, job.generation, job.node_id);
  return node &&
         (node->status == flow::NodeStatus::Failed || node->status == flow::NodeStatus::Rejected);
}

}  // namespace

void start_remedy(const WorkspaceState& ws, const std::vector<RunNode>& nodes, const RunKey& key,
                  std::uint64_t generation, const std::string& node_id, std::size_t position) {
  const Remedy* remedy =
      find_remedy(ws.runs.peek(), key, generation, node_id, at_position(position));
  if (!remedy) return;
  RemedyJob job{key,         generation,          node_id, 0, remedy->program, remedy->args,
                remedy->env, remedy->retry_after, nodes};
  job.run_id = mark_remedy_running(ws.runs, key, generation, node_id, position);
  ws.spawn(remedy_task(std::move(job), ws));
}

std::uint64_t mark_remedy_running(const runtime::Signal<Runs>& runs, const RunKey& key,
                                  std::uint64_t generation, const std::string& node_id,
                                  std::size_t position) {
  if (!find_remedy(runs.peek(), key, generation, node_id, at_position(position))) return 0;
  const std::uint64_t run_id = next_remedy_run_id();
  runs.update([&](Runs& all) {
    Remedy* r = find_remedy(all, key, generation, node_id, at_position(position));
    r->running = true;
    r->output.clear();
    r->run_id = run_id;
  });
  return run_id;
}

runtime::Task<> remedy_task(RemedyJob job, WorkspaceState ws) {
  // A cancel of the run, or the window closing, lets go of the fix's command.
  const WaitedJob waited(job.generation);
  // The lines are not shown as they come: the whole output appears at the end.
  auto run = [program = job.program, args = job.args, env = job.env, repo = job.key.repo,
              stop = waited.stop()] {
    const services::StopWaitingScope watching(stop);
    return services::run_streamed(
        program, args, std::filesystem::path(repo), "", [](const std::string&) {}, env);
  };
  // A fix (an install, a model pull) can take long: it holds no shared worker.
  const services::RunOutput out = co_await runtime::background(run, runtime::Lane::Long);
  finish_remedy(ws.runs, job.key, job.generation, job.node_id, job.run_id, out.ok, out.output);
  if (!out.ok) co_return;
  if (job.retry_after) {
    if (waits_for_fix(ws.runs.peek(), job)) {
      retry_node(ws, job.nodes, job.key, job.generation, job.node_id);
    }
  } else {
    cancel_run(ws, job.key, job.generation);
  }
}

void finish_remedy(const runtime::Signal<Runs>& runs, const RunKey& key, std::uint64_t generation,
                   const std::string& node_id, std::uint64_t run_id, bool ok,
                   const std::string& output) {
  if (!find_remedy(runs.peek(), key, generation, node_id, of_run(run_id))) return;
  runs.update([&](Runs& all) {
    Remedy* r = find_remedy(all, key, generation, node_id, of_run(run_id));
    r->running = false;
    r->ok = ok;
    r->output = ok && output.empty() ? std::string("done") : output;
  });
}

}  // namespace quenlith::ui
