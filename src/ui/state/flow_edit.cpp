#include "ui/state/flow_edit.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <mutex>

#include "base/text.h"
#include "runtime/component.h"
#include "services/remote.h"
#include "ui/state/config_saves.h"

namespace quenlith::ui {

using flow::FlowDef;
using flow::NodeDef;

namespace {

using Change = std::function<void(std::vector<FlowDef>&)>;

// One change handed to the pool.
struct FlowOp {
  std::uint64_t seq = 0;
  Change change;  // none: only catch up with the file
  // Restoring the shipped flows, made only while no other window's save
  // has been taken in since `foreign` (what the dialog listed still holds).
  bool restore = false;
  std::uint64_t foreign = 0;
};

// What one round of the pool's work made of the changes handed over.
struct FlowOutcome {
  std::uint64_t upto = 0;  // the last change it took; 0: it took none
  // The flows after the changes, when the screen's own copy of them would
  // differ: another window's save taken in, a change taken back.
  std::optional<std::vector<FlowDef>> flows;
  std::uint64_t foreign = 0;  // other windows' saves taken in so far
  bool wrote = false;
  Result<void> saved;
  std::optional<std::string> refused;  // why the last change taken back was
  std::string copy_notice;             // where the file's old text was kept
  bool restore_refused = false;
};

}  // namespace

struct FlowSaves {
  runtime::Scheduler* scheduler = nullptr;

  // The interface thread's.
  bool hearing = true;
  std::uint64_t next_seq = 1;
  std::deque<FlowOp> unheard;  // handed over, their outcome not yet heard
  std::uint64_t foreign_heard = 0;

  // Handed over, not yet taken by a worker.
  std::mutex mutex;
  std::vector<FlowOp> queued;

  // The worker's, one round at a time: the flows as last saved or read, and
  // flows.toml as last read or written (its bytes, none when there was no
  // file; bytes that differ on disk are another window's save).
  std::mutex serial;
  std::vector<FlowDef> flows;
  std::optional<std::string> seen;
  bool ours = false;  // whether `seen` is text our own save wrote
  std::uint64_t foreign = 0;
  // How the last round's save went: a round that finds its changes taken
  // by an earlier one shares that one's outcome.
  Result<void> last_saved;
};

namespace {

std::shared_ptr<FlowSaves> new_flow_saves(runtime::Scheduler& scheduler, std::vector<FlowDef> flows,
                                          std::optional<std::string> seen) {
  auto saves = std::make_shared<FlowSaves>();
  saves->scheduler = &scheduler;
  saves->flows = std::move(flows);
  saves->seen = std::move(seen);
  return saves;
}

}  // namespace

SetupState use_setup_state() {
  SetupState s;
  // Filled by the first hook at mount only, when the last ones read it.
  std::string notice;
  std::optional<std::string> seen;
  s.flow_book = runtime::use_signal([&] {
    flow::FlowBookLoad loaded = flow::load_flow_book_noting();
    notice = std::move(loaded.notice);
    seen = std::move(loaded.text);
    return std::move(loaded.flows);
  });
  s.selected_flow = runtime::use_signal([&] {
    const auto& book = s.flow_book.peek();
    return book.empty() ? std::string() : book.front().id;
  });
  s.selected_step = runtime::use_signal(std::string());
  s.catalogue_open = runtime::use_signal(false);
  s.confirm_restore = runtime::use_signal(false);
  s.testing = runtime::use_signal(false);
  s.test_result = runtime::use_signal(std::optional<NodeTestResult>());
  s.ssh_identities = runtime::use_signal([] { return services::list_ssh_identities(); });
  // Read on the pool, as the widths start from the defaults.
  s.layout = runtime::use_signal(services::Layout{});
  s.sidebar_width = runtime::use_signal([&] { return s.layout.peek().sidebar; });
  s.editor_width = runtime::use_signal([&] { return s.layout.peek().middle; });
  s.dragging = runtime::use_signal(DragTarget::None);
  s.drag_origin = runtime::use_signal(std::pair<double, double>(0, 0));
  s.book_notice = runtime::use_signal([&] { return std::move(notice); });
  s.save_error = runtime::use_signal(std::optional<std::string>());
  s.copy_notice = runtime::use_signal(std::string());
  s.test_stop = runtime::use_signal(std::shared_ptr<services::StopWaiting>());
  s.saves = runtime::use_signal([&] {
    return new_flow_saves(runtime::use_scheduler(), s.flow_book.peek(), std::move(seen));
  });
  runtime::use_effect([s] { return [s] { stop_hearing_flow_saves(s); }; });
  runtime::use_task([s]() -> runtime::Task<> {
    co_await read_layout(s.layout, s.sidebar_width, s.editor_width);
  });
  return s;
}

void start_flow_saves(const SetupState& s, runtime::Scheduler& scheduler,
                      std::optional<std::string> seen) {
  s.saves.set(new_flow_saves(scheduler, s.flow_book.peek(), std::move(seen)));
}

void save_flow_editor_layout(const SetupState& s, const services::Layout& layout) {
  save_layout_on_pool(*s.saves.peek()->scheduler, layout);
}

void stop_hearing_flow_saves(const SetupState& s) {
  if (const std::shared_ptr<FlowSaves>& saves = s.saves.peek()) saves->hearing = false;
}

std::string kept_copy_notice(const std::filesystem::path& file, const std::filesystem::path& copy) {
  const std::optional<std::string> old = services::read_whole_file(copy);
  const std::optional<std::string> why =
      old ? flow::flow_book_refusal(*old) : std::optional<std::string>("it cannot be read");
  if (why) {
    return base::format(
        "Could not use {}: {}. It is kept as {}, and the flows shown here were saved in its place.",
        file.string(), *why, copy.string());
  }
  return base::format(
      "{} held text a save does not keep, such as comments. It is kept as {}, and its flows were "
      "saved without that text.",
      file.string(), copy.string());
}

namespace {

NodeDef* first_node(FlowDef& f, const std::string& id) {
  auto it =
      std::find_if(f.node.begin(), f.node.end(), [&](const NodeDef& n) { return n.id == id; });
  return it == f.node.end() ? nullptr : &*it;
}

// Makes `op` on `flows`, as the pool does and as the screen does again when
// it hears that the pool's flows differ from its own. False: a restore that
// is not made.
bool make(const FlowOp& op, std::vector<FlowDef>& flows, std::uint64_t foreign) {
  if (op.restore) {
    if (op.foreign != foreign) return false;
    flows = flow::shipped_flows();
  } else if (op.change) {
    op.change(flows);
  }
  return true;
}

// --- on a worker ---------------------------------------------------------------

// When flows.toml no longer holds what was last read or written, another
// window saved it: its flows replace ours, so that the changes about to be
// made keep that window's work. A file that is gone or does not read as
// flows leaves ours as they are (the save then keeps such a file's bytes
// beside it). True when the flows changed.
bool catch_up_with_file(FlowSaves& fs) {
  std::optional<std::string> now = services::read_whole_file(flow::flow_book_path());
  if (now == fs.seen) return false;
  std::optional<std::vector<FlowDef>> flows;
  if (now) {
    if (Result<std::vector<FlowDef>> read = flow::parse_flow_book(*now); read.ok()) {
      flows = std::move(read).value();
    }
  }
  fs.seen = std::move(now);
  fs.ours = false;
  if (!flows || *flows == fs.flows) return false;
  fs.flows = std::move(*flows);
  ++fs.foreign;
  return true;
}

// Takes every change handed over so far and puts them all onto flows.toml
// in one save, made on what the file holds now; serialises the flows once.
FlowOutcome save_handed_over(FlowSaves& fs) {
  const std::lock_guard serial(fs.serial);
  FlowOutcome out;
  {
    // An earlier round took them.
    const std::lock_guard guard(fs.mutex);
    if (fs.queued.empty()) {
      out.saved = fs.last_saved;
      return out;
    }
  }
  // Held from the reading to the rename; when it cannot be taken, the save
  // says why. What was handed over while it was awaited goes along.
  const Result<services::FolderLock> lock = services::lock_config("flows.toml");
  std::vector<FlowOp> ops;
  {
    const std::lock_guard guard(fs.mutex);
    ops.swap(fs.queued);
  }
  out.upto = ops.back().seq;
  bool differs = catch_up_with_file(fs);
  const bool writes =
      std::any_of(ops.begin(), ops.end(), [](const FlowOp& op) { return op.restore || op.change; });
  std::optional<std::vector<FlowDef>> before;
  if (writes) before = fs.flows;
  for (const FlowOp& op : ops) {
    if (!make(op, fs.flows, fs.foreign)) out.restore_refused = true;
  }
  differs = differs || out.restore_refused;
  if (writes) {
    Result<std::string> text = flow::serialize_flow_book(fs.flows);
    if (!text.ok()) {
      // A change the file could not hold is taken back: kept, it would fail
      // this save and every later one. Found one by one, which only this
      // rare case pays for.
      fs.flows = std::move(*before);
      text = flow::serialize_flow_book(fs.flows);
      for (const FlowOp& op : ops) {
        std::vector<FlowDef> trial = fs.flows;
        if (!make(op, trial, fs.foreign)) continue;
        Result<std::string> t = flow::serialize_flow_book(trial);
        if (!t.ok()) {
          out.refused = base::format("This change was not made: {}.", t.error());
          continue;
        }
        fs.flows = std::move(trial);
        text = std::move(t);
      }
      differs = true;
    }
    out.wrote = true;
    if (!text.ok()) {
      out.saved = services::save_failed(flow::flow_book_path(), text.error());
    } else if (!lock.ok()) {
      // Another copy holds the lock past the wait: the save fails now, saying
      // so, instead of waiting for it once more.
      out.saved = base::err(lock.error());
    } else {
      std::filesystem::path kept;
      // `seen` is the file as just read under the lock.
      out.saved = flow::save_flow_book_text(*text, &kept, fs.ours && fs.seen ? &*fs.seen : nullptr,
                                            &fs.seen);
      if (out.saved.ok()) {
        // What the save wrote, byte for byte.
        fs.seen = std::move(text).value();
        fs.ours = true;
        if (!kept.empty()) out.copy_notice = kept_copy_notice(flow::flow_book_path(), kept);
      }
    }
  }
  if (differs) out.flows = fs.flows;
  out.foreign = fs.foreign;
  fs.last_saved = out.saved;
  return out;
}

// --- on the interface thread ---------------------------------------------------

// The selection stays on the same ids; one whose flow or node is gone moves
// on as a deletion here would move it. True when the selected flow was gone.
bool keep_selection_in_reach(const SetupState& s) {
  const std::vector<FlowDef>& book = s.flow_book.peek();
  const FlowDef* selected = flow::find_flow(book, s.selected_flow.peek());
  if (!selected) {
    s.selected_flow.set(book.empty() ? std::string() : book.front().id);
    s.selected_step.set(std::string());
    return true;
  }
  if (std::none_of(selected->node.begin(), selected->node.end(),
                   [&](const NodeDef& n) { return n.id == s.selected_step.peek(); })) {
    s.selected_step.set(std::string());
  }
  return false;
}

void hear(const SetupState& s, FlowSaves& saves, FlowOutcome out) {
  if (!saves.hearing) return;
  while (!saves.unheard.empty() && saves.unheard.front().seq <= out.upto) saves.unheard.pop_front();
  saves.foreign_heard = out.foreign;
  // The flow shown, when another window's save removed it (restored the
  // shipped flows, say): it leaves the screen with a word, not silently.
  std::optional<std::string> gone;
  if (out.flows) {
    // The changes made since are made again on what the file now holds.
    std::vector<FlowDef> flows = std::move(*out.flows);
    for (const FlowOp& op : saves.unheard) make(op, flows, saves.foreign_heard);
    if (flows != s.flow_book.peek()) {
      std::optional<std::string> label;
      if (const FlowDef* shown = flow::find_flow(s.flow_book.peek(), s.selected_flow.peek())) {
        label = shown->label;
      }
      s.flow_book.set(std::move(flows));
      if (keep_selection_in_reach(s) && label) {
        gone = base::format(
            "Another window removed \"{}\" from flows.toml; changes made to it here were not kept.",
            *label);
      }
    }
  }
  // The dialog lists what another window's save brought; only a second
  // confirmation drops it.
  if (out.restore_refused) s.confirm_restore.set(true);
  if (!out.wrote) {
    if (gone) s.save_error.set(std::move(gone));
    return;
  }
  if (!out.saved.ok()) {
    s.save_error.set(out.saved.error());
    return;
  }
  if (!out.copy_notice.empty()) s.copy_notice.set(std::move(out.copy_notice));
  s.book_notice.set(std::string());
  s.save_error.set(out.refused ? std::move(out.refused) : std::move(gone));
}

// Hands `op` to the pool. The job runs to its end whatever becomes of the
// screen; its outcome is heard only while the screen is there.
void hand_over(const SetupState& s, FlowOp op) {
  const std::shared_ptr<FlowSaves> saves = s.saves.peek();
  op.seq = saves->next_seq++;
  saves->unheard.push_back(op);
  {
    const std::lock_guard guard(saves->mutex);
    saves->queued.push_back(std::move(op));
  }
  runtime::Scheduler* scheduler = saves->scheduler;
  // The screen's signals are let go on the interface thread only: the job
  // moves them on to what it posts there. One job saves every change handed
  // over by the time it runs, so a job still waiting stands for this one.
  auto screen = std::make_shared<SetupState>(s);
  change_config_on_pool(
      *scheduler, "flows.toml",
      [saves, screen, scheduler]() mutable {
        FlowOutcome out = save_handed_over(*saves);
        Result<void> saved = out.saved;
        scheduler->post([saves, screen = std::move(screen), out = std::move(out)]() mutable {
          if (out.upto != 0) hear(*screen, *saves, std::move(out));
        });
        return saved;
      },
      saves.get());
}

// Every change to the list: shown at once, then saved whole with the file as
// it is by then.
void change_flows(const SetupState& s, Change change) {
  s.flow_book.update([&](std::vector<FlowDef>& flows) { change(flows); });
  hand_over(s, FlowOp{.change = std::move(change)});
}

}  // namespace

void edit_flow(const SetupState& s, const std::string& flow_id, const FlowEdit& edit) {
  change_flows(s, [flow_id, edit](std::vector<FlowDef>& flows) {
    if (FlowDef* f = flow::find_flow(flows, flow_id)) edit(*f);
  });
}

void edit_selected_flow(const SetupState& s, const FlowEdit& edit) {
  edit_flow(s, s.selected_flow.peek(), edit);
}

void edit_flow_node(const SetupState& s, const std::string& flow_id, const std::string& node_id,
                    const std::function<void(NodeDef&)>& edit) {
  edit_flow(s, flow_id, [node_id, edit](FlowDef& f) {
    if (NodeDef* n = first_node(f, node_id)) edit(*n);
  });
}

void edit_node(const SetupState& s, const std::string& node_id,
               const std::function<void(NodeDef&)>& edit) {
  edit_flow_node(s, s.selected_flow.peek(), node_id, edit);
}

void select_flow(const SetupState& s, const std::string& flow_id) {
  s.selected_flow.set(flow_id);
  s.selected_step.set(std::string());
}

void select_step(const SetupState& s, const std::string& node_id) {
  s.selected_step.set(node_id);
  s.catalogue_open.set(false);
  s.test_result.set(std::nullopt);
}

void create_flow(const SetupState& s) {
  change_flows(s, [](std::vector<FlowDef>& flows) {
    flows.push_back(FlowDef{flow::unique_flow_id(flows, "new_flow"), "New flow", {}});
  });
  s.selected_flow.set(s.flow_book.peek().back().id);
  s.selected_step.set(std::string());
}

void duplicate_selected_flow(const SetupState& s) {
  const std::string current = s.selected_flow.peek();
  const std::size_t count = s.flow_book.peek().size();
  change_flows(s, [current](std::vector<FlowDef>& flows) { flow::duplicate_flow(flows, current); });
  // A copy is made at the end of the list, or none at all.
  const std::vector<FlowDef>& flows = s.flow_book.peek();
  if (flows.size() > count) {
    s.selected_flow.set(flows.back().id);
    s.selected_step.set(std::string());
  }
}

void delete_selected_flow(const SetupState& s) {
  const std::string current = s.selected_flow.peek();
  change_flows(s, [current](std::vector<FlowDef>& flows) {
    // Only the flow shown goes: a hand-edited file may hold another under
    // the same id, and that one is the user's too.
    auto it =
        std::find_if(flows.begin(), flows.end(), [&](const FlowDef& f) { return f.id == current; });
    if (it != flows.end()) flows.erase(it);
  });
  const auto& flows = s.flow_book.peek();
  s.selected_flow.set(flows.empty() ? std::string() : flows.front().id);
  s.selected_step.set(std::string());
}

void rename_flow(const SetupState& s, const std::string& label) {
  edit_selected_flow(s, [label](FlowDef& f) { f.label = label; });
}

void give_flow_own_id(const SetupState& s, const std::string& flow_id, std::size_t nth) {
  const std::string own = flow::unique_flow_id(s.flow_book.peek(), flow_id);
  change_flows(s, [flow_id, nth, own](std::vector<FlowDef>& flows) {
    std::size_t seen = 0;
    for (FlowDef& f : flows) {
      if (f.id != flow_id || seen++ != nth) continue;
      // Another window may have taken the id meanwhile.
      f.id = flow::find_flow(flows, own) ? flow::unique_flow_id(flows, flow_id) : own;
      return;
    }
  });
  if (flow::find_flow(s.flow_book.peek(), own)) select_flow(s, own);
}

void set_step_title(const SetupState& s, const std::string& node_id, const std::string& text) {
  edit_node(s, node_id, [text](NodeDef& n) { n.title = text; });
}

void set_step_subtitle(const SetupState& s, const std::string& node_id, const std::string& text) {
  edit_node(s, node_id, [text](NodeDef& n) { n.subtitle = text; });
}

void toggle_step_gate(const SetupState& s, const std::string& node_id, bool shown) {
  edit_node(s, node_id, [shown](NodeDef& n) { n.gated = !shown; });
}

void toggle_step_dep(const SetupState& s, const std::string& node_id, const std::string& other_id,
                     bool shown) {
  edit_flow(s, s.selected_flow.peek(), [node_id, other_id, shown](FlowDef& f) {
    NodeDef* n = first_node(f, node_id);
    if (!n) return;
    if (shown) {
      std::erase(n->deps, other_id);
      return;
    }
    // Already there (ticked in another window meanwhile): nothing to add.
    // Nor is a node that another window removed, or one that now makes a
    // loop.
    const bool there = std::find(n->deps.begin(), n->deps.end(), other_id) != n->deps.end();
    if (!there && first_node(f, other_id) && flow::can_depend_on(f, node_id, other_id)) {
      n->deps.push_back(other_id);
    }
  });
}

void set_step_param(const SetupState& s, const std::string& node_id, const std::string& name,
                    const std::string& text) {
  edit_node(s, node_id, [name, text](NodeDef& n) { n.config[name] = text; });
}

void add_step(const SetupState& s, const flow::StepSpec& spec) {
  const std::string after = s.selected_step.peek();
  const std::string flow_id = s.selected_flow.peek();
  const auto nodes = [&]() -> std::size_t {
    const FlowDef* f = flow::find_flow(s.flow_book.peek(), flow_id);
    return f ? f->node.size() : 0;
  };
  const std::size_t count = nodes();
  change_flows(s, [flow_id, after, step = std::string(spec.id)](std::vector<FlowDef>& flows) {
    FlowDef* f = flow::find_flow(flows, flow_id);
    if (!f) return;
    NodeDef node = flow::node_def_new(flow::unique_node_id(*f, step), step);
    node.deps = flow::deps_for_new_node(*f, after);
    f->node.push_back(std::move(node));
  });
  // The new node is the flow's last.
  const FlowDef* f = flow::find_flow(s.flow_book.peek(), flow_id);
  s.selected_step.set(f && nodes() > count ? f->node.back().id : std::string());
  s.catalogue_open.set(false);
  s.test_result.set(std::nullopt);
}

void remove_step(const SetupState& s, const std::string& node_id) {
  edit_selected_flow(s, [node_id](FlowDef& f) {
    // Only the node shown goes; while another holds the same id, the
    // dependencies on that id still name a node and stay.
    const auto same = [&](const NodeDef& n) { return n.id == node_id; };
    auto it = std::find_if(f.node.begin(), f.node.end(), same);
    if (it == f.node.end()) return;
    f.node.erase(it);
    if (std::none_of(f.node.begin(), f.node.end(), same)) {
      for (NodeDef& n : f.node) std::erase(n.deps, node_id);
    }
  });
  s.selected_step.set(std::string());
}

void ask_to_restore(const SetupState& s) {
  // The dialog lists what would be lost: the flows as the file holds them,
  // read on the pool.
  s.confirm_restore.set(true);
  hand_over(s, FlowOp{});
}

void restore_shipped_flows(const SetupState& s) {
  // When another window saved flows since the dialog listed what would be
  // lost, the pool does not restore: the dialog opens again on them, and
  // only a second confirmation drops them.
  std::vector<FlowDef> shipped = flow::shipped_flows();
  s.selected_flow.set(shipped.front().id);
  s.selected_step.set(std::string());
  s.flow_book.set(std::move(shipped));
  s.confirm_restore.set(false);
  hand_over(s, FlowOp{.restore = true, .foreign = s.saves.peek()->foreign_heard});
}

bool shown_approval(const NodeDef& node) {
  if (node.gated) return *node.gated;
  if (const flow::StepSpec* spec = flow::step_kind_by_id(node.step)) return spec->gated;
  return false;
}

}  // namespace quenlith::ui
