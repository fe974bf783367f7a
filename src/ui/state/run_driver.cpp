#include "ui/state/run_driver.h"

#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>

#include "base/text.h"
#include "flow/commit_steps.h"
#include "flow/diff_cut.h"
#include "flow/previews.h"
#include "flow/review.h"
#include "flow/scan_step.h"
#include "services/commands.h"
#include "services/git.h"
#include "services/notify.h"
#include "services/process.h"
#include "ui/state/commit_guard.h"
#include "ui/state/repo_probe.h"
#include "ui/state/run_state.h"

namespace quenlith::ui {

using flow::NodeStatus;
using flow::RunKey;
using flow::RunNode;
using flow::RunState;
using flow::StepKind;
namespace cmd = services::cmd;

namespace {

class FocusCheck final : public services::WindowFocus {
 public:
  explicit FocusCheck(const std::function<bool()>& fn) : fn_(fn) {}
  bool window_is_in_front() const override { return !fn_ || fn_(); }

 private:
  const std::function<bool()>& fn_;
};

class Notifier final : public services::DesktopNotifier {
 public:
  explicit Notifier(const std::function<void(const std::string&, const std::string&)>& fn)
      : fn_(fn) {}
  void show_desktop_notification(const std::string& title, const std::string& body) override {
    if (fn_) fn_(title, body);
  }

 private:
  const std::function<void(const std::string&, const std::string&)>& fn_;
};

// Stands in the log for lines that never reached it.
std::string dropped_lines_note(std::size_t lines) {
  return base::format("[\xE2\x80\xA6{} {} dropped\xE2\x80\xA6]", lines,
                      lines == 1 ? "line" : "lines");
}

// Lines a step prints on its worker, waiting for the interface thread. Only
// the first line of a burst posts a flush, so a step that prints thousands of
// lines costs a handful of writes of `runs`, not one per line. While the
// interface thread is held up, only the newest lines wait, as many bytes as
// the log keeps less room for the note that counts the older ones: that note
// goes to the log before them.
class OutputPump {
 public:
  static constexpr std::size_t kKeptBytes = kLiveOutputTail - 100;

  void push(const std::string& line) {
    std::lock_guard lock(mu_);
    if (closed_) return;
    bytes_ += line.size() + 1;
    lines_.push_back(line);
    while (bytes_ > kKeptBytes && lines_.size() > 1) {
      // A long line that the log would keep whole stays here too.
      const std::size_t first = lines_.front().size();
      const std::size_t over = bytes_ - kKeptBytes;
      if (over < first && first - over > kLiveOutputTail / 2 && first <= kLongestLiveLine) break;
      bytes_ -= first + 1;
      lines_.pop_front();
      ++dropped_;
    }
  }

  // What waits, in order, after the note of what was dropped since last time.
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    if (closed_) return out;
    out.reserve(lines_.size() + 1);
    if (dropped_ > 0) out.push_back(dropped_lines_note(dropped_));
    for (auto& l : lines_) out.push_back(std::move(l));
    lines_.clear();
    bytes_ = 0;
    dropped_ = 0;
    return out;
  }

  // The step ended: its outcome replaces what still waits.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    lines_.clear();
    bytes_ = 0;
    dropped_ = 0;
  }

 private:
  std::mutex mu_;
  std::deque<std::string> lines_;
  std::size_t bytes_ = 0;  // of the lines waiting, a line break each
  std::size_t dropped_ = 0;
  bool closed_ = false;
};

// The jobs each run waits for (a step, fixes, an approval's read), by its
// generation: a cancel lets go of their commands through this. Interface
// thread only.
using WaitedJobs = std::multimap<std::uint64_t, std::shared_ptr<services::StopWaiting>>;
WaitedJobs& jobs_waited_for() {
  // Never destroyed: a window's frames may end after the statics.
  static auto* jobs = new WaitedJobs;
  return *jobs;
}

}  // namespace

WaitedJob::WaitedJob(std::uint64_t generation)
    : generation_(generation), stop_(std::make_shared<services::StopWaiting>()) {
  jobs_waited_for().emplace(generation_, stop_);
}

WaitedJob::~WaitedJob() {
  stop_->stop();
  auto [from, to] = jobs_waited_for().equal_range(generation_);
  for (auto it = from; it != to; ++it) {
    if (it->second == stop_) {
      jobs_waited_for().erase(it);
      break;
    }
  }
}

namespace {

bool alive(const WorkspaceState& ws, const RunKey& key, std::uint64_t generation) {
  return find_run(ws.runs.peek(), key, generation) != nullptr;
}

// Writes into the record of this generation only; nothing when it is gone.
template <class F>
void write_run(const WorkspaceState& ws, const RunKey& key, std::uint64_t generation, F&& fn) {
  if (!alive(ws, key, generation)) return;
  ws.runs.update([&](Runs& all) { fn(*find_run(all, key, generation)); });
}

// The pane shows each node of the shown run as it starts, but never leaves
// a failure or a rejection by itself: what went wrong and its fixes stay in
// view until the user moves on.
void follow_node(const WorkspaceState& ws, const RunKey& key, const RunState& run,
                 const std::string& node_id) {
  if (ws.selected_repo.peek() != key.repo || ws.selected_flow.peek() != key.flow_id ||
      ws.selected_pr.peek() != key.pr) {
    return;
  }
  if (auto shown = run.nodes.find(ws.selected_node.peek()); shown != run.nodes.end()) {
    const NodeStatus status = shown->second.status;
    if (status == NodeStatus::Failed || status == NodeStatus::Rejected) return;
  }
  ws.selected_node.set(node_id);
}

// Steps after which the repository may be on another branch: the commit
// opens a topic branch, the merge and the sync go back to the base, and a
// script may check out anything.
bool may_move_head(StepKind kind) {
  return kind == StepKind::Commit || kind == StepKind::Merge || kind == StepKind::Sync ||
         kind == StepKind::RunScript;
}

// The executor, followed on the step's own worker by a reading of the
// branch into `slot` when the step may have moved the repository.
decltype(RunServices::run_step) then_read_branch(
    const RunServices& services, StepKind kind,
    const std::shared_ptr<std::optional<std::string>>& slot) {
  if (!may_move_head(kind) || !services.read_branch) return services.run_step;
  return [run_step = services.run_step, read_branch = services.read_branch, slot](
             const RunNode& node, const std::string& repo, const services::LlmConfig& llm,
             const RunState& state, const flow::OutputSink& sink) {
    flow::StepOutcome outcome = run_step(node, repo, llm, state, sink);
    *slot = read_branch(repo);
    return outcome;
  };
}

// A commit step runs only while the application is not quitting, and the
// quit waits for it once it runs.
decltype(RunServices::run_step) guarded_commit(decltype(RunServices::run_step) exec) {
  return [exec = std::move(exec)](const RunNode& node, const std::string& repo,
                                  const services::LlmConfig& llm, const RunState& state,
                                  const flow::OutputSink& sink) -> flow::StepOutcome {
    if (!enter_commit_step(repo)) return flow::outcome_from_message(kQuitBeforeCommit);
    struct Leave {
      const std::string& repo;
      ~Leave() { leave_commit_step(repo); }
    } leave{repo};
    return exec(node, repo, llm, state, sink);
  };
}

// The repository's branch as read after a step, into its probed status.
void show_branch(const WorkspaceState& ws, const std::string& repo, const std::string& branch) {
  const auto& statuses = ws.repo_status.peek();
  auto it = statuses.find(repo);
  if (it == statuses.end() || it->second.branch == branch) return;
  services::RepoStatus status = it->second;
  status.branch = branch;
  store_repo_status(ws, repo, std::move(status));
}

bool has_review_diff(StepKind kind) {
  return kind == StepKind::ScanChanges || kind == StepKind::PrDiff;
}

// What a step is given: the run as it is now, where only its own node keeps
// its file list. That is the only list a step reads, and the scan's can hold
// 50,000 files that would be copied on the interface thread for nothing.
RunState step_snapshot(const RunState& run, const std::string& node_id) {
  RunState s;
  s.vars = run.vars;
  s.decisions = run.decisions;
  s.started = run.started;
  s.generation = run.generation;
  for (const auto& [id, r] : run.nodes) {
    if (id == node_id) {
      s.nodes.emplace(id, r);
      continue;
    }
    flow::NodeRun& copy = s.nodes[id];
    copy.summary = r.summary;
    copy.detail = r.detail;
    copy.preview = r.preview;
    copy.review_diff = r.review_diff;
    copy.remedies = r.remedies;
    copy.status = r.status;
  }
  return s;
}

// What an approval's file list and diff are built from: the artifacts, and of
// each node's file list only the files left out, which are all it reads.
RunState gate_snapshot(const RunState& run) {
  RunState s;
  s.vars = run.vars;
  s.generation = run.generation;
  for (const auto& [id, r] : run.nodes) {
    auto& files = s.nodes[id].files;
    for (const auto& f : r.files) {
      if (!f.included) files.push_back(f);
    }
    s.nodes[id].left_out = r.left_out;
  }
  return s;
}

// What an approval shows beside its preview, read on a worker.
struct GateContent {
  std::vector<flow::FileItem> files;
  ShownDiff review;
  // The working tree's reading behind a scan's diff, for the scan itself.
  std::shared_ptr<const flow::WorkingDiff> working_diff;
  std::string preview;       // a commit's
  std::string topic_branch;  // the branch a commit's preview names
  // Why the step can only fail, whatever the user decides: then nothing is
  // asked of them.
  std::optional<std::string> refusal;
};

GateContent gate_content(const RunNode& node, const std::string& repo, const RunState& snap) {
  GateContent c;
  c.files = flow::commit_file_items(node, snap);
  switch (node.kind) {
    case StepKind::Commit: {
      // A row changed on disk since the scan (moved away, say) is shown as it is now.
      flow::show_rows_as_they_are(repo, c.files);
      // A new file whose diff the scan could not show is ticked here on its
      // size alone.
      flow::note_big_new_files(repo, c.files);
      // Chosen once: the preview and the step name the same branch, even
      // when a time of day moves it aside.
      RunState named = snap;
      if (flow::needs_topic_branch(snap)) {
        named.shown_topic_branch = flow::free_branch_name(repo, flow::run_var(snap, "branch_name"));
      }
      c.preview = flow::approval_preview(node, named, repo);
      c.topic_branch = std::move(named.shown_topic_branch);
      break;
    }
    case StepKind::ScanChanges: {
      // The scan refuses while git is in the middle of something, or
      // before the first commit: an approval could only end in that refusal.
      auto refusal = flow::scan_refusal(repo);
      if (refusal.ok() && *refusal) {
        c.refusal = std::move(**refusal);
        break;
      }
      c.working_diff = working_tree_reading(repo);
      if (c.working_diff) {
        c.review.diff = c.working_diff->text;
        c.review.cut = c.working_diff->cut;
      }
      break;
    }
    case StepKind::PrDiff:
      c.review =
          pr_review_diff(repo, flow::run_var(snap, "pr_base"), flow::run_var(snap, "pr_head"));
      break;
    default:
      break;
  }
  return c;
}

// Writes what came of a node into the run: its artifacts and status, or its
// failure with the fixes offered, which is also notified.
void record_outcome(const WorkspaceState& ws, const RunKey& key, std::uint64_t generation,
                    const RunNode& node, const std::vector<RunNode>& nodes,
                    flow::StepOutcome& outcome) {
  if (flow::is_done(outcome)) {
    // Moved in: the texts and file list of a big scan are not copied again.
    flow::StepDone& done = std::get<flow::StepDone>(outcome);
    write_run(ws, key, generation, [&](RunState& run) {
      for (auto& [name, value] : done.artifacts) run.vars[name] = std::move(value);
      flow::NodeRun& r = run.nodes[node.id];
      r.status = done.nothing_to_do ? NodeStatus::Skipped : NodeStatus::Done;
      r.summary = done.summary;
      r.detail = std::move(done.detail);
      r.diff_cut = std::move(done.diff_cut);
      if (!done.files.empty()) {
        // A retried step's new list leaves out again what the user left out.
        if (!r.left_out.empty()) {
          const std::unordered_set<std::string> out(r.left_out.begin(), r.left_out.end());
          for (auto& f : done.files) {
            if (out.contains(flow::file_row_key(f.path, f.kind))) f.included = false;
          }
          r.left_out.clear();
        }
        r.files = std::move(done.files);
      }
      if (done.nothing_to_do) block_dependants(run, nodes);
    });
    return;
  }
  const flow::StepFailed& failed = flow::failed_of(outcome);
  notify_node(ws.services, services::kNotifyFailed, key.repo, node.title, failed.error);
  write_run(ws, key, generation, [&](RunState& run) {
    flow::NodeRun& r = run.nodes[node.id];
    r.status = NodeStatus::Failed;
    r.summary = kFailedSummary;
    r.detail = failed.error;
    r.remedies = failed.remedies;
    block_dependants(run, nodes);
  });
}

}  // namespace

std::shared_ptr<const flow::WorkingDiff> working_tree_reading(const std::string& repo) {
  auto files = flow::working_tree_files(repo);
  if (!files.ok() || files->empty()) return nullptr;
  auto diff = flow::read_working_diff(repo, *files);
  if (!diff.ok()) return nullptr;
  return std::make_shared<const flow::WorkingDiff>(std::move(*diff));
}

ShownDiff pr_review_diff(const std::string& repo, const std::string& base,
                         const std::string& head) {
  // Both names come from the forge: one that git could take for an option
  // never reaches it.
  auto unusable = [](const std::string& ref) { return ref.empty() || ref.front() == '-'; };
  if (unusable(base) || unusable(head)) return {};
  (void)services::run_cli(repo, cmd::git_fetch_origin(base, head));
  // The diff of one commit, named by its sha rather than the branch: the step
  // takes that commit, whatever is pushed while the approval waits.
  auto sha = flow::fetched_pr_head(repo, head);
  if (!sha.ok() || sha->empty()) return {};
  const std::string range = flow::pr_diff_range(base, *sha);
  auto diff = services::run_cli_kept(repo, cmd::git_diff_unified(range));
  if (!diff.ok() || base::is_blank(diff->text)) return {};
  return {services::cap_output(*diff), *sha, flow::range_diff_cut(repo, range, *diff)};
}

std::string cancelled_commit_text(const flow::StepOutcome& outcome) {
  if (flow::is_done(outcome)) {
    const auto& done = std::get<flow::StepDone>(outcome);
    std::string sha;
    std::string branch;
    for (const auto& [name, value] : done.artifacts) {
      if (name == "commit_sha") sha = value;
      if (name == "work_branch") branch = value;
    }
    return base::format(kCommitWasUnderWayMade, sha, branch);
  }
  const std::string& error = flow::failed_of(outcome).error;
  if (error == flow::kCancelledBeforeCommit || error == kQuitBeforeCommit) return {};
  return base::format(kCommitWasUnderWayNotMade, error);
}

void stop_waiting_for_step(std::uint64_t generation) {
  auto [from, to] = jobs_waited_for().equal_range(generation);
  for (auto it = from; it != to; ++it) it->second->stop();
}

void notify_node(const RunServices& services, std::uint8_t kind, const std::string& repo,
                 const std::string& label, const std::string& detail) {
  FocusCheck focus(services.window_in_front);
  Notifier notifier(services.show_notification);
  services::notify_run(kind, repo, label, detail, focus, notifier);
}

runtime::Task<> drive_run(std::vector<RunNode> nodes, RunKey key, std::uint64_t generation,
                          WorkspaceState ws) {
  while (true) {
    // Read in place, not copied: a run can hold the file lists of a folder
    // of 50,000 new files. Valid until the next write of `runs`.
    const RunState* live = find_run(ws.runs.peek(), key, generation);
    if (!live) co_return;
    const std::optional<RunNode> next = next_ready_node(*live, nodes);
    if (!next) co_return;
    const RunNode node = *next;
    follow_node(ws, key, *live, node.id);

    // What a scan's approval read of the working tree, for the scan itself.
    std::shared_ptr<const flow::WorkingDiff> approved_reading;
    std::string shown_topic_branch;
    if (node.gated) {
      // A commit's preview names the branch the step will make, which reads
      // the refs: it is built on the worker below.
      std::string preview = node.kind == StepKind::Commit
                                ? std::string()
                                : flow::approval_preview(node, *live, key.repo);
      // A new folder's file list runs to tens of thousands of files: built on
      // a worker with the diff, so the window keeps answering.
      GateContent gate;
      if (has_review_diff(node.kind) || node.kind == StepKind::Commit) {
        // Named rather than a temporary inside co_await, which g++ 12
        // destroys twice when it has captures.
        const WaitedJob waited(generation);
        auto pre_read = [node, repo = key.repo, snap = gate_snapshot(*live), stop = waited.stop()] {
          const services::StopWaitingScope watching(stop);
          return gate_content(node, repo, snap);
        };
        // A read can hang (a slow mount, a fetch from a network that never
        // answers): it holds no shared worker, so hung reads never keep
        // another approval from appearing.
        gate = co_await runtime::background(pre_read, runtime::Lane::Long);
        if (!alive(ws, key, generation)) co_return;
        if (gate.refusal) {
          flow::StepOutcome refused = flow::outcome_from_message(*gate.refusal);
          record_outcome(ws, key, generation, node, nodes, refused);
          continue;
        }
        approved_reading = gate.working_diff;
        if (node.kind == StepKind::Commit) {
          preview = std::move(gate.preview);
          shown_topic_branch = std::move(gate.topic_branch);
        }
      }
      write_run(ws, key, generation, [&](RunState& run) {
        // A file left out in the scan's diff view while the list was built
        // stays left out.
        if (!gate.files.empty()) flow::carry_choices(gate.files, run);
        flow::NodeRun& r = run.nodes[node.id];
        // The list now holds what a retry kept left out.
        if (!gate.files.empty()) r.left_out.clear();
        r.preview = preview;
        r.files = std::move(gate.files);
        r.review_diff = std::move(gate.review.diff);
        r.review_cut = std::move(gate.review.cut);
        r.status = NodeStatus::Awaiting;
        // The commit whose diff is shown is the one the step will take;
        // without a diff shown, the step reads the head itself.
        if (node.kind == StepKind::PrDiff) {
          if (gate.review.head_sha.empty()) {
            run.vars.erase(flow::kShownPrHead);
          } else {
            run.vars[flow::kShownPrHead] = std::move(gate.review.head_sha);
          }
        }
      });
      notify_node(ws.services, services::kNotifyNeedsApproval, key.repo, node.title, "");

      std::optional<bool> decision;
      while (true) {
        const RunState* run = find_run(ws.runs.peek(), key, generation);
        if (!run) co_return;
        if (auto it = run->decisions.find(node.id); it != run->decisions.end()) {
          decision = it->second;
          break;
        }
        co_await runtime::sleep(kApprovalPoll);
      }
      if (!*decision) {
        write_run(ws, key, generation, [&](RunState& run) {
          flow::NodeRun& r = run.nodes[node.id];
          r.status = NodeStatus::Rejected;
          r.summary = kRejectedSummary;
          block_dependants(run, nodes);
        });
        continue;
      }
    }

    // Every worker of the long lane taken: the step waits for one, and says so
    // until it starts.
    const bool queued = runtime::lane_is_full(runtime::Lane::Long);
    write_run(ws, key, generation, [&](RunState& run) {
      set_node_status(run, node.id, NodeStatus::Running);
      if (queued) run.nodes[node.id].summary = kWaitingForSlotSummary;
    });
    std::function<void()> began = [] {};
    if (queued) {
      began = runtime::post_to_ui([runs = ws.runs, key, generation, id = node.id] {
        const RunState* run = find_run(runs.peek(), key, generation);
        if (!run) return;
        auto it = run->nodes.find(id);
        if (it == run->nodes.end() || it->second.summary != kWaitingForSlotSummary) return;
        runs.update([&](Runs& all) { find_run(all, key, generation)->nodes[id].summary.clear(); });
      });
    }
    const services::LlmConfig llm = ws.settings.peek();

    auto pump = std::make_shared<OutputPump>();
    // Paced: a fast step costs the page one update per interval, not per line.
    auto flush = runtime::paced_post_to_ui(
        kOutputFlushInterval, [pump, runs = ws.runs, key, generation, id = node.id] {
          append_node_outputs(runs, key, generation, id, pump->take());
        });
    flow::OutputSink sink = [pump, flush](const std::string& chunk) {
      pump->push(chunk);
      flush();
    };

    // The snapshot is taken after the approval, so the files ticked there
    // reach the step; a scan gets the reading its approval showed, which it
    // takes only while the tree still holds it.
    const WaitedJob waited(generation);
    RunState fresh = step_snapshot(*find_run(ws.runs.peek(), key, generation), node.id);
    fresh.working_diff = std::move(approved_reading);
    fresh.shown_topic_branch = std::move(shown_topic_branch);
    auto branch_after = std::make_shared<std::optional<std::string>>();
    auto exec = then_read_branch(ws.services, node.kind, branch_after);
    if (node.kind == StepKind::Commit) exec = guarded_commit(std::move(exec));
    auto step = [exec = std::move(exec), node, repo = key.repo, llm, fresh = std::move(fresh), sink,
                 stop = waited.stop(), began]() -> flow::StepOutcome {
      began();
      const services::StopWaitingScope watching(stop);
      try {
        return exec(node, repo, llm, fresh, sink);
      } catch (const std::exception& e) {
        return flow::outcome_from_message(e.what());
      }
    };
    // A step may wait for hours on its command: it holds no shared worker.
    flow::StepOutcome outcome = co_await runtime::background(step, runtime::Lane::Long);
    pump->close();  // lines still waiting: the outcome's detail replaces them
    // A run cancelled while its step ran: the outcome is dropped unseen,
    // but for a commit that had begun, which ran to its end and says what
    // it came to where the run was.
    if (!alive(ws, key, generation)) {
      if (node.kind == StepKind::Commit) {
        if (std::string text = cancelled_commit_text(outcome); !text.empty()) {
          ws.cancelled_commits.update([&](CancelledCommits& all) { all[key] = std::move(text); });
        }
      }
      co_return;
    }

    record_outcome(ws, key, generation, node, nodes, outcome);

    // The head shows the branch the repository is on now, not the one the
    // last probe saw before the run.
    if (*branch_after) show_branch(ws, key.repo, **branch_after);
  }
}

}  // namespace quenlith::ui
