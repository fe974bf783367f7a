#pragma once

// What a step hands back, and what a run looks like to the steps: the
// records shared by the executor, the step bodies and the run driver.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quenlith::flow {

// One changed file offered at an approval or produced by the scan.
struct FileItem {
  std::string path;   // repository-relative; the key the checkbox toggles
  std::string label;  // the text shown
  std::string kind;   // "new", "modified", "added", "deleted" or "renamed"
  bool included = true;
  // A rename's original path: its deletion goes with this row. Empty otherwise.
  std::string orig_path;
  // A new file too big to show: its size ("300.0 MB"), shown in its row since
  // its diff is not. Empty otherwise.
  std::string size;
  // Whether the diff shown before (the scan's, cut at its limit) left this
  // file's diff out or cut it short, in the row's words: "diff not shown",
  // "diff cut off". Empty when it was shown whole.
  std::string unseen = {};
  // What the approval showed of the row's content, as the scan records it
  // (kShownContent): what the commit must take, or stop. Empty when nothing
  // was recorded.
  std::string shown = {};
  bool operator==(const FileItem&) const = default;
};

// A fix offered on a failed step: a command the user can run.
struct Remedy {
  std::string label;
  std::string command;  // program, a space, the arguments joined by spaces
  std::string program;
  std::vector<std::string> args;
  std::string output;
  bool running = false;
  bool ok = false;
  bool retry_after = true;  // false: a successful fix ends the run instead
  // Which run of the fix is under way or ran last (0: never run), so that a
  // result lands on the remedy that ran and on no other in its place.
  std::uint64_t run_id = 0;
  // "NAME=value" pairs set for the program only, over the application's own
  // environment: what it needs to act where the step looked (a server's
  // address).
  std::vector<std::string> env = {};
  bool operator==(const Remedy&) const = default;
};

Remedy remedy_new(const std::string& label, const std::string& program,
                  const std::vector<std::string>& args);
// remedy_new with `env` for the program; the command shown starts with it, as
// a shell line would.
Remedy remedy_with_env(const std::string& label, const std::vector<std::string>& env,
                       const std::string& program, const std::vector<std::string>& args);

using Artifacts = std::vector<std::pair<std::string, std::string>>;

// What a diff cut at the output cap leaves out: how much of it is shown,
// the file the cut falls in, and every file that is not shown at all.
struct DiffCut {
  std::uint64_t shown = 0;  // bytes
  std::uint64_t total = 0;  // bytes read: the whole diff but for the files below
  // New files whose diff was never read (the reading stops at the cap), and
  // their sizes on disk added up: what `total` leaves out.
  std::uint64_t unread_files = 0;
  std::uint64_t unread_bytes = 0;
  std::string cut_file;                // empty when the cut falls between two files
  std::vector<std::string> not_shown;  // in the diff's order
  bool operator==(const DiffCut&) const = default;
};

struct StepDone {
  std::string summary;
  std::string detail;
  Artifacts artifacts;
  std::vector<FileItem> files;
  bool nothing_to_do = false;
  // What the diff it hands on (`diff`, `pr_diff`) leaves out; none when whole.
  std::shared_ptr<const DiffCut> diff_cut = {};
  bool operator==(const StepDone&) const = default;
};

struct StepFailed {
  std::string error;
  std::vector<Remedy> remedies;
  bool operator==(const StepFailed&) const = default;
};

using StepOutcome = std::variant<StepDone, StepFailed>;

inline bool is_done(const StepOutcome& o) { return std::holds_alternative<StepDone>(o); }
inline const StepDone& done_of(const StepOutcome& o) { return std::get<StepDone>(o); }
inline const StepFailed& failed_of(const StepOutcome& o) { return std::get<StepFailed>(o); }

// Failed with the message and no remedies.
StepOutcome outcome_from_message(const std::string& message);

// --- a run's records -----------------------------------------------------------

enum class NodeStatus : std::uint8_t {
  Pending = 0,
  Running = 1,
  Awaiting = 2,
  Done = 3,
  Skipped = 4,
  Failed = 5,
  Rejected = 6,
  Blocked = 7,
};

// "pending", "running", "needs approval", ... as cards and the detail pane print them.
const char* node_status_label(NodeStatus s);
// The word used in class names: the label, except "awaiting".
const char* node_status_word(NodeStatus s);

struct NodeRun {
  std::string summary;
  std::string detail;
  std::string preview;
  std::string review_diff;
  // What the review diff leaves out; none when it is whole. Shared: the
  // names of a cut folder of new files run to 50,000.
  std::shared_ptr<const DiffCut> review_cut = {};
  // What the diff the step handed on leaves out; none when it is whole.
  std::shared_ptr<const DiffCut> diff_cut = {};
  std::vector<FileItem> files;
  // The rows the user left out before the node was retried, as
  // file_row_key: its next approval leaves them out again.
  std::vector<std::string> left_out = {};
  std::vector<Remedy> remedies;
  NodeStatus status = NodeStatus::Pending;
  bool operator==(const NodeRun&) const = default;
};

struct RunKey {
  std::string repo;
  std::string flow_id;
  std::string pr;  // empty when no pull request was chosen
  auto operator<=>(const RunKey&) const = default;
  bool operator==(const RunKey&) const = default;
};

struct WorkingDiff;

struct RunState {
  std::map<std::string, NodeRun> nodes;
  std::map<std::string, std::string> vars;
  std::map<std::string, bool> decisions;
  bool started = false;
  // Which start of the run this record belongs to; a driver or task of an
  // earlier start under the same key must not touch it.
  std::uint64_t generation = 0;
  // The working tree's diff as the scan's approval read it, handed to the
  // scan step, which takes it while the tree still holds what it rests on.
  std::shared_ptr<const WorkingDiff> working_diff = {};
  // The topic branch the commit's approval named, for the commit itself,
  // which makes that one while it is still free.
  std::string shown_topic_branch = {};
  bool operator==(const RunState&) const = default;
};

// One line (or chunk) of a running command's output.
using OutputSink = std::function<void(const std::string& chunk)>;

// The stored value of an artifact, or the empty text.
std::string run_var(const RunState& state, const std::string& name);

}  // namespace quenlith::flow
