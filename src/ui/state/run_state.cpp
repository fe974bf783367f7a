#include "ui/state/run_state.h"

#include <atomic>

#include "flow/previews.h"

namespace quenlith::ui {

using flow::NodeRun;
using flow::NodeStatus;
using flow::RunKey;
using flow::RunNode;
using flow::RunState;

namespace {

bool is_pending(const RunState& run, const std::string& id) {
  auto it = run.nodes.find(id);
  return it == run.nodes.end() || it->second.status == NodeStatus::Pending;
}

// Skipped, failed, rejected and blocked nodes stop their dependants.
bool stops_dependants(NodeStatus s) { return s > NodeStatus::Done; }

void append_chunk(NodeRun& node, const std::string& chunk) {
  if (!node.detail.empty()) node.detail += '\n';
  node.detail += chunk;
}

// A long step's output would grow without end: keep the tail, as long as the
// finished step's capped output, from the start of a line when one begins in
// it. The line the cut falls in is dropped, unless most of the tail is that
// one line: a line the runner shortened runs to more than the whole tail, and
// dropping it would leave the log with only what followed it, its start and
// its note lost. It is then kept whole, until half a tail of output follows.
void keep_live_tail(std::string& detail) {
  if (detail.size() <= kLiveOutputTail) return;
  std::size_t cut = detail.size() - kLiveOutputTail;
  const std::size_t nl = detail.find('\n', cut);
  const std::size_t line_end = nl == std::string::npos ? detail.size() : nl;
  const std::size_t prev = detail.rfind('\n', cut - 1);
  const std::size_t line_start = prev == std::string::npos ? 0 : prev + 1;
  if (line_end - cut > kLiveOutputTail / 2 && line_end - line_start <= kLongestLiveLine) {
    cut = line_start;
  } else if (nl != std::string::npos) {
    cut = nl + 1;
  } else {
    while (cut < detail.size() && (static_cast<unsigned char>(detail[cut]) & 0xC0) == 0x80) ++cut;
  }
  detail.erase(0, cut);
}

}  // namespace

RunState initial_node_states(const std::vector<RunNode>& nodes) {
  RunState run;
  for (const auto& n : nodes) run.nodes[n.id] = NodeRun{};
  return run;
}

RunState run_snapshot(const runtime::Signal<Runs>& runs, const RunKey& key) {
  const Runs& all = runs.peek();
  auto it = all.find(key);
  return it == all.end() ? RunState{} : it->second;
}

std::optional<RunNode> next_ready_node(const RunState& run, const std::vector<RunNode>& nodes) {
  for (const auto& n : nodes) {
    if (!is_pending(run, n.id)) continue;
    bool ready = true;
    for (const auto& dep : n.deps) {
      auto it = run.nodes.find(dep);
      if (it == run.nodes.end() || it->second.status != NodeStatus::Done) {
        ready = false;
        break;
      }
    }
    if (ready) return n;
  }
  return std::nullopt;
}

void set_node_status(RunState& run, const std::string& node_id, NodeStatus status) {
  run.nodes[node_id].status = status;
}

void block_dependants(RunState& run, const std::vector<RunNode>& nodes) {
  if (run.nodes.empty()) return;
  bool changed = true;
  while (changed) {
    changed = false;
    for (const auto& n : nodes) {
      if (!is_pending(run, n.id)) continue;
      for (const auto& dep : n.deps) {
        auto it = run.nodes.find(dep);
        if (it != run.nodes.end() && stops_dependants(it->second.status)) {
          run.nodes[n.id].status = NodeStatus::Blocked;
          changed = true;
          break;
        }
      }
    }
  }
}

void reset_node(RunState& run, const std::string& node_id, const std::vector<RunNode>& nodes) {
  run.decisions.erase(node_id);
  if (auto it = run.nodes.find(node_id); it != run.nodes.end()) {
    NodeRun& r = it->second;
    r.status = NodeStatus::Pending;
    r.summary.clear();
    r.detail.clear();
    r.preview.clear();
    r.review_diff.clear();
    r.review_cut.reset();
    // The rows the user left out stay out at the next approval: a retry
    // must not tick again a file they chose not to commit.
    for (const auto& f : r.files) {
      if (!f.included) r.left_out.push_back(flow::file_row_key(f.path, f.kind));
    }
    r.files.clear();
  }
  for (const auto& n : nodes) {
    auto it = run.nodes.find(n.id);
    if (it != run.nodes.end() && it->second.status == NodeStatus::Blocked) {
      it->second.status = NodeStatus::Pending;
    }
  }
}

void append_node_output(const runtime::Signal<Runs>& runs, const RunKey& key,
                        const std::string& node_id, const std::string& chunk) {
  // A removed run is never brought back by late output.
  if (!runs.peek().contains(key)) return;
  runs.update([&](Runs& all) {
    NodeRun& node = all[key].nodes[node_id];
    append_chunk(node, chunk);
    keep_live_tail(node.detail);
  });
}

std::uint64_t next_run_generation() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1);
}

RunState* find_run(Runs& runs, const RunKey& key, std::uint64_t generation) {
  auto it = runs.find(key);
  if (it == runs.end() || it->second.generation != generation) return nullptr;
  return &it->second;
}

const RunState* find_run(const Runs& runs, const RunKey& key, std::uint64_t generation) {
  auto it = runs.find(key);
  if (it == runs.end() || it->second.generation != generation) return nullptr;
  return &it->second;
}

void append_node_outputs(const runtime::Signal<Runs>& runs, const RunKey& key,
                         std::uint64_t generation, const std::string& node_id,
                         const std::vector<std::string>& chunks) {
  if (chunks.empty() || !find_run(runs.peek(), key, generation)) return;
  runs.update([&](Runs& all) {
    NodeRun& node = all[key].nodes[node_id];
    for (const auto& c : chunks) append_chunk(node, c);
    keep_live_tail(node.detail);
  });
}

void clear_active_run(const runtime::Signal<ActiveRuns>& active_runs, const RunKey& key,
                      std::uint64_t generation) {
  auto it = active_runs.peek().find(key);
  if (it == active_runs.peek().end() || it->second != generation) return;
  active_runs.update([&](ActiveRuns& a) { a.erase(key); });
}

}  // namespace quenlith::ui
