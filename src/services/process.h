#pragma once

// Child processes: every tool the application runs (git, gh, az, sh, ssh,
// the user's scripts) is started here, and every byte it prints is read
// here, under a bound.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "services/commands.h"

namespace quenlith::services {

namespace fs = std::filesystem;

// The result of a streamed command: success, and the merged output of both
// streams in arrival order, trimmed and capped by cap_output.
struct RunOutput {
  bool ok = false;
  std::string output;
  bool operator==(const RunOutput&) const = default;
};

using LineCallback = std::function<void(const std::string& line)>;

// Puts /dev/null on any of descriptors 0, 1 and 2 that the process was
// started without. Called first thing in main: otherwise the first pipes made
// for a child take those numbers, and whatever the process writes to its own
// standard output or error (a library's warning) lands in a child's input,
// such as the list of paths a commit stages.
void take_standard_descriptors();

// Runs a tool with `repo` as its working folder and the command's input (none
// for the program-and-arguments form) on standard input.
// Ok: standard output as printed (lossy UTF-8, not trimmed). Err: "could not
// run `{program}`: {reason}" when it cannot start, else the trimmed complaint
// (standard error, or standard output when that is empty) followed by
// "\n\nwhile running: `{program} {args}`".
// Of a long complaint, from either stream, only its end is shown, after a
// note of what was dropped (message_end). The command says what is read of
// standard output (Command::reads): an answer larger than its stop is an
// error, and the command is let go; of a complaint only the end is held,
// and a success returns that end.
//
// Every runner here starts its child in a session of its own, without the
// application's terminal, and without git's repository-local variables.
// Inside a StopWaitingScope, a stopped job starts no command, and the
// command it waits for is let go of: the runner returns at once (run_cli:
// an error), and the command runs to its end unread.
Result<std::string> run_cli(const fs::path& repo, const std::string& program,
                            const std::vector<std::string>& args);
Result<std::string> run_cli(const fs::path& repo, const Command& command);
// run_cli with standard output exactly as printed: for names read with -z,
// which must reach git again byte for byte.
Result<std::string> run_cli_raw(const fs::path& repo, const Command& command);

// Standard output and the exit code, whatever the code: for tools that
// report findings through their exit status (git diff --no-index). Err only
// when the program cannot be started.
// With `keep_out`, at most that many bytes of standard output are held (the
// rest is read and counted, never stored). With `stop_out`, reading stops
// once more than that many bytes have come: the pipe is closed (the child's
// next write fails), `out_stopped` is set and the child is let go of, not
// waited for (`code` -1). Held whole, an answer never runs past the
// command's own `answer_stop`; a command that reads a complaint holds
// nothing of standard output but its end (in `out_end`).
struct Captured {
  int code = -1;  // -1 when the child did not exit normally
  std::string out;
  // The end of standard error, at most kOutputCap bytes: what a message shows.
  std::string err;
  // The end of standard output, at most kOutputCap bytes, when `keep_out`
  // held less than all of it.
  std::string out_end;
  std::size_t out_size = 0;  // bytes printed on standard output, kept or not
  std::size_t err_size = 0;  // the same for standard error
  bool out_stopped = false;
};
Result<Captured> run_captured(const fs::path& folder, const Command& command,
                              std::size_t keep_out = std::string::npos,
                              std::size_t stop_out = std::string::npos);

// Standard output handed to `on_out` as it arrives, none of it kept (`out`
// stays empty, `out_size` counts it); `on_out` returns false to stop reading,
// which closes the pipe and lets the child go (`code` -1). For output read
// piece by piece up to a bound.
Result<Captured> run_reading_out(const fs::path& folder, const Command& command,
                                 const std::function<bool(std::string_view)>& on_out);

// No gh or az answer is read past this size.
inline constexpr std::size_t kForgeAnswerCap = kAnswerStop;

// Lets the one who waits for a job's streamed command say that its result is
// no longer wanted (its run was cancelled, its window closed). Shared between
// the job and whoever may stop wanting; stop() may be called from any thread.
class StopWaiting {
 public:
  StopWaiting();
  ~StopWaiting();
  StopWaiting(const StopWaiting&) = delete;
  StopWaiting& operator=(const StopWaiting&) = delete;
  void stop();
  bool stopped() const;
  // Readable once stopped; -1 when the system gave no descriptor.
  int fd() const { return fd_; }

 private:
  std::atomic<bool> stopped_{false};
  int fd_ = -1;
};

// While it lives, every runner on this thread watches `stop`.
class StopWaitingScope {
 public:
  explicit StopWaitingScope(std::shared_ptr<StopWaiting> stop);
  ~StopWaitingScope();
  StopWaitingScope(const StopWaitingScope&) = delete;
  StopWaitingScope& operator=(const StopWaitingScope&) = delete;

 private:
  std::shared_ptr<StopWaiting> previous_;
};

// Work that must end as it began (a commit, and putting back what it changed
// when git refuses): while it lives, the runners on this thread wait for each
// command to its end, even once the job is no longer waited for, since
// letting go midway would leave the repository half changed. And each
// command started meanwhile dies with this thread (so with the process,
// however it ends): a commit we can no longer finish is not made behind the
// user's back. It still starts in a session of its own, so Ctrl-C in the
// terminal, which a quit lets the commit outlast, does not reach it.
class WaitToTheEnd {
 public:
  WaitToTheEnd();
  ~WaitToTheEnd();
  WaitToTheEnd(const WaitToTheEnd&) = delete;
  WaitToTheEnd& operator=(const WaitToTheEnd&) = delete;
  // Whether the job was already no longer waited for: then the work should
  // not begin at all.
  bool stopped_before() const { return stopped_before_; }

 private:
  std::shared_ptr<StopWaiting> previous_;
  bool stopped_before_ = false;
  bool dies_with_us_before_ = false;
};

// While it lives, `on_start` hears the process id of each command the
// runners start on this thread, right after it started: the commit records
// the child that runs the user's hooks, so that a start after a death can
// tell whether it still runs.
class SpawnWatch {
 public:
  explicit SpawnWatch(std::function<void(int pid)> on_start);
  ~SpawnWatch();
  SpawnWatch(const SpawnWatch&) = delete;
  SpawnWatch& operator=(const SpawnWatch&) = delete;

 private:
  std::function<void(int)> previous_;
};

// How many children of one program the process runs at once, across the
// threads that are inside a ChildSlotsScope for it: each such command waits
// for a free slot before it starts and gives it back once it has ended (or
// been let go of). Commands of other programs, and threads outside a scope,
// are not held.
class ChildSlots {
 public:
  ChildSlots(std::string program, int slots);
  ChildSlots(const ChildSlots&) = delete;
  ChildSlots& operator=(const ChildSlots&) = delete;
  const std::string& program() const { return program_; }
  void take();
  void give_back();

 private:
  const std::string program_;
  std::mutex mutex_;
  std::condition_variable freed_;
  int free_;
};

class ChildSlotsScope {
 public:
  explicit ChildSlotsScope(ChildSlots& slots);
  ~ChildSlotsScope();
  ChildSlotsScope(const ChildSlotsScope&) = delete;
  ChildSlotsScope& operator=(const ChildSlotsScope&) = delete;

 private:
  ChildSlots* previous_;
};

// For tests that end the process at a chosen point: called, from any
// thread, before each command run_cli and its kin start, once it has
// started, and once it has ended; and at each step of ours between commands
// that changes what a later start finds (`Step`, the step's name as the
// command's program). Null (the default) for none.
enum class CommandPoint : unsigned char { Before, Started, Ended, Step };
using CommandPointHook = void (*)(CommandPoint, const Command&);
void set_command_point_hook(CommandPointHook hook);
void at_step(const char* what);

// Runs a program and hands each line of either output stream to on_line as it
// arrives, on the calling thread. A line longer than kOutputCap bytes comes
// as its start and its end around a note of what was dropped; the output
// counts all of it. `folder` is the working folder (the
// process's own when absent); a non-empty stdin_text is written with a final
// "\n" added when it lacks one. Blocks until the child has exited, or until
// the StopWaiting of this thread's scope is stopped (also once both pipes
// have closed): then it returns at once,
// ok false with what came so far, and the child is not killed. It runs to its
// end, its input written in full, while one thread of the whole process reads
// and drops what it prints and reaps it.
// `env` ("NAME=value") is set for the child only, over the application's
// own environment.
RunOutput run_streamed(const std::string& program, const std::vector<std::string>& args,
                       const std::optional<fs::path>& folder, const std::string& stdin_text,
                       const LineCallback& on_line, const std::vector<std::string>& env = {});

// Whether `program` is found as an executable file in a folder of PATH, as
// a child started by name would find it.
bool on_path(const std::string& program);
// Where: the first such file, or none.
std::optional<fs::path> find_on_path(const std::string& program);

inline constexpr std::size_t kOutputCap = 60000;
// What must be at hand to cut at the cap: one character past it.
inline constexpr std::size_t kOutputKept = kOutputCap + 4;

// At most 60,000 bytes, cut at a character boundary, with a note of the full
// size appended when cut.
std::string cap_output(std::string_view text);

// The start of a text that is only shown, and the size of the whole: what
// cap_output needs, without holding a huge output in memory.
struct KeptText {
  std::string text;  // at most kOutputKept bytes
  std::size_t size = 0;
  // Counts `whole_size` bytes, of which `start` is the beginning.
  void append(std::string_view start, std::size_t whole_size);
  // The same for a command's output held by run_captured's `keep_out`: raw
  // bytes, made valid UTF-8 here.
  void append_output(std::string_view raw_start, std::size_t raw_size);
};
// cap_output of the whole text that `kept` began.
std::string cap_output(const KeptText& kept);

// run_cli for output that is shown, never parsed (a diff): standard output
// is held only as far as cap_output keeps it.
Result<KeptText> run_cli_kept(const fs::path& repo, const Command& command);

// A text quoted in a message (a complaint, a reply): whole up to kOutputCap
// bytes; of a longer one only its end, after "[…{n} bytes dropped…]\n".
std::string message_end(std::string_view text);

// The arguments joined by spaces, each longer than 40 characters shortened to
// "{first 40}… ({n} chars)".
std::string display_command_line(const std::vector<std::string>& args);

}  // namespace quenlith::services
