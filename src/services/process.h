#pragma once

// Child processes: every tool the application runs (git, gh, az, sh, ssh,
// the user's scripts) is started through these runners, and every byte it
// prints is read under a bound. The pieces live apart: child.h (starting,
// pumping, reaping), run_scopes.h (what a thread's runners obey),
// streamed.h (line by line), capped_text.h (bounded text).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "services/capped_text.h"
#include "services/commands.h"
#include "services/run_scopes.h"
#include "services/streamed.h"

namespace quenlith::services {

namespace fs = std::filesystem;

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
// A command with a time limit (its own, or a ReadLimitScope's) is a read: it
// dies with the application, and end_reads ends it with all it started.
// Inside a StopWaitingScope, a stopped job starts no command, and the
// command it waits for is let go of: the runner returns at once (run_cli:
// an error), and the command runs to its end unread; a read with a time
// limit is ended instead, with all it started.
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
  // Ended at its time limit, with all it had started.
  bool timed_out = false;
  // The time limit it ran under: its own, or its thread's ReadLimitScope's.
  std::chrono::milliseconds time_limit{0};
};
Result<Captured> run_captured(const fs::path& folder, const Command& command,
                              std::size_t keep_out = std::string::npos,
                              std::size_t stop_out = std::string::npos);

// run_cli's reading of what run_captured gave: for a caller that must also
// know how the command ended (timed_out).
Result<std::string> cli_answer(Result<Captured>&& captured, const Command& command);

// Standard output handed to `on_out` as it arrives, none of it kept (`out`
// stays empty, `out_size` counts it); `on_out` returns false to stop reading,
// which closes the pipe and lets the child go (`code` -1). For output read
// piece by piece up to a bound.
Result<Captured> run_reading_out(const fs::path& folder, const Command& command,
                                 const std::function<bool(std::string_view)>& on_out);

// No gh or az answer is read past this size.
inline constexpr std::size_t kForgeAnswerCap = kAnswerStop;

// Whether `program` is found as an executable file in a folder of PATH, as
// a child started by name would find it.
bool on_path(const std::string& program);
// Where: the first such file, or none.
std::optional<fs::path> find_on_path(const std::string& program);

// run_cli for output that is shown, never parsed (a diff): standard output
// is held only as far as cap_output keeps it.
Result<KeptText> run_cli_kept(const fs::path& repo, const Command& command);

}  // namespace quenlith::services
