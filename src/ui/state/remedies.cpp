#include "ui/state/remedies.h"

#include <filesystem>
#include <utility>

#include "services/git.h"
#include "ui/state/run_controls.h"
#include "ui/state/run_state.h"

namespace quenlith::ui {

using flow::Remedy;
using flow::RunKey;
using flow::RunNode;

namespace {

// The remedy at `position` of the node in the run of `generation`, or null.
template <class AllRuns>
auto find_remedy(AllRuns& all, const RunKey& key, std::uint64_t generation,
                 const std::string& node_id, std::size_t position) {
  auto* run = find_run(all, key, generation);
  decltype(&run->nodes.begin()->second.remedies.front()) found = nullptr;
  if (!run) return found;
  auto it = run->nodes.find(node_id);
  if (it == run->nodes.end() || position >= it->second.remedies.size()) return found;
  return &it->second.remedies[position];
}

}  // namespace

void start_remedy(const WorkspaceState& ws, const std::vector<RunNode>& nodes, const RunKey& key,
                  std::uint64_t generation, const std::string& node_id, std::size_t position) {
  const Remedy* remedy = find_remedy(ws.runs.peek(), key, generation, node_id, position);
  if (!remedy) return;
  RemedyJob job{key,          generation,          node_id, position, remedy->program,
                remedy->args, remedy->retry_after, nodes};
  mark_remedy_running(ws.runs, key, generation, node_id, position);
  ws.spawn(remedy_task(std::move(job), ws));
}

void mark_remedy_running(const runtime::Signal<Runs>& runs, const RunKey& key,
                         std::uint64_t generation, const std::string& node_id,
                         std::size_t position) {
  if (!find_remedy(runs.peek(), key, generation, node_id, position)) return;
  runs.update([&](Runs& all) {
    Remedy* r = find_remedy(all, key, generation, node_id, position);
    r->running = true;
    r->output.clear();
  });
}

runtime::Task<> remedy_task(RemedyJob job, WorkspaceState ws) {
  // The lines are not shown as they come: the whole output appears at the end.
  auto run = [program = job.program, args = job.args, repo = job.key.repo] {
    return services::run_streamed(program, args, std::filesystem::path(repo), "",
                                  [](const std::string&) {});
  };
  const services::RunOutput out = co_await runtime::background(run);
  finish_remedy(ws.runs, job.key, job.generation, job.node_id, job.position, out.ok, out.output);
  if (!out.ok) co_return;
  if (job.retry_after) {
    retry_node(ws, job.nodes, job.key, job.generation, job.node_id);
  } else {
    cancel_run(ws, job.key, job.generation);
  }
}

void finish_remedy(const runtime::Signal<Runs>& runs, const RunKey& key, std::uint64_t generation,
                   const std::string& node_id, std::size_t position, bool ok,
                   const std::string& output) {
  if (!find_remedy(runs.peek(), key, generation, node_id, position)) return;
  runs.update([&](Runs& all) {
    Remedy* r = find_remedy(all, key, generation, node_id, position);
    r->running = false;
    r->ok = ok;
    r->output = ok && output.empty() ? std::string("done") : output;
  });
}

}  // namespace quenlith::ui
