#pragma once

// A child process as the runners hold it: started with its pipes, its pipes
// pumped while it runs, waited for, or handed to the thread that reaps the
// children no one waits for any more. Internal to the runners.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/run_scopes.h"

namespace quenlith::services::detail {

namespace fs = std::filesystem;

// "{description} (os error {code})"
std::string system_error(int code);

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd = o.fd;
    o.fd = -1;
    return *this;
  }
  ~Fd() { reset(); }
  void reset();
  bool open() const { return fd >= 0; }
};

// A started child with its pipes. Pipes are close-on-exec in the parent so
// children started at the same time from other threads never inherit them.
struct Child {
  pid_t pid = -1;
  Fd in;   // parent's write end, or closed when stdin is empty
  Fd out;  // parent's read ends
  Fd err;
  Fd pidfd;
};

// Starts program with args in a session of its own, without git's
// repository-local variables; `env` ("NAME=value") over the application's
// own. With `die_with_us` it gets SIGKILL when the calling thread ends.
// Returns an error description on failure.
std::optional<std::string> spawn_child(const std::string& program,
                                       const std::vector<std::string>& args,
                                       const std::optional<fs::path>& folder, bool with_stdin,
                                       Child& child, const std::vector<std::string>& env,
                                       bool die_with_us);

// Waits for the child; returns its exit code, -1 when it did not exit
// normally, or nullopt when waiting failed.
std::optional<int> wait_child(pid_t pid);

// Whether the child has exited, without reaping it.
bool has_exited(const Child& c);

// Writes what the pipe takes of the rest of `input`; closes it once all is
// written or the child no longer reads.
void write_input(Fd& in, std::string_view input, std::size_t& written);

// Pumps the child's pipes until both output streams end, or until the child
// has exited and what it left in the pipes is read (a grandchild that keeps
// them open must not hold the caller). Standard input is written while the
// output is read. on_data(stream, bytes) gets every chunk in arrival order
// and returns false when nothing more of the child is wanted: that stream's
// pipe is closed (the child's next write to it fails) and pumping ends, as
// with a stop; on_end(stream) follows the last chunk of a stream, once, when
// it closes.
//
// With `stop`, pumping ends as soon as it is stopped, the child and its pipes
// left as they are for someone else to finish.
struct PumpEnd {
  bool stopped = false;
  std::size_t written = 0;  // bytes of the input written so far
};
using OnData = std::function<bool(int stream, std::string_view data)>;
using OnEnd = std::function<void(int stream)>;
// Looked at while the child runs, about every `every`: `look` returns false
// to end pumping, as a stop does.
struct Watch {
  std::chrono::milliseconds every;
  std::function<bool()> look;
};
PumpEnd pump(Child& child, std::string_view input, const OnData& on_data, const OnEnd& on_end,
             const StopWaiting* stop = nullptr, const Watch* watch = nullptr);

// Waits for a child whose pipes are done with (a script that sent its
// output to a file closes them at once) until it exits or `stop` is
// stopped: then `stopped`, and the child is left for someone else to reap.
struct Exit {
  bool stopped = false;
  std::optional<int> code;  // nullopt when waiting failed
};
Exit await_exit(const Child& child, const StopWaiting* stop);

// Lets go of a child whose caller stopped waiting: it is not killed, but
// its input is written to the end, what it prints is read and dropped, and
// it is reaped once it has exited.
void let_go(Child child, std::string input, std::size_t written);

// Ends the child and every process of its session's group (it leads one of
// its own), and reaps it. For a read that is safe to stop.
void end_child(const Child& child);

// How much of the last stretch of time the child's threads were running or
// ready to run, as a share of that stretch (0 to about 1 per thread): a
// child that waits (on a hook, a slow mount, the network) reads near 0.
class ProcessorUse {
 public:
  explicit ProcessorUse(pid_t pid);
  // The share since the last call (or since made); negative when it cannot
  // be read.
  double since_last();
  // Whether it waits for a process of its own (a shell for the command it
  // runs), whose use is not counted here; also when that cannot be told.
  bool waits_for_its_child() const;
  // Whether another process it started (its group: it leads a session of
  // its own) is running or ready to run right now. Reads every process's
  // state: asked only of a child that looks idle itself.
  bool its_group_runs() const;

 private:
  // Nanoseconds run and waited for a processor, summed over its threads.
  std::int64_t busy_ns() const;
  pid_t pid_;
  std::int64_t last_busy_ = 0;
  std::chrono::steady_clock::time_point last_at_;
};

}  // namespace quenlith::services::detail
