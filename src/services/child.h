#pragma once

// A child process as the runners hold it: started with its pipes, its pipes
// pumped while it runs, waited for, or handed to the thread that reaps the
// children no one waits for any more. Internal to the runners.

#include <sys/types.h>

#include <cstddef>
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
PumpEnd pump(Child& child, std::string_view input, const OnData& on_data, const OnEnd& on_end,
             const StopWaiting* stop = nullptr);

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

}  // namespace quenlith::services::detail
