#pragma once

// Commands whose output is watched line by line as it comes (a script, a
// command over ssh, a fix).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quenlith::services {

// The result of a streamed command: success, and the merged output of both
// streams in arrival order, trimmed and capped by cap_output.
struct RunOutput {
  bool ok = false;
  std::string output;
  bool operator==(const RunOutput&) const = default;
};

using LineCallback = std::function<void(const std::string& line)>;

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
                       const std::optional<std::filesystem::path>& folder,
                       const std::string& stdin_text, const LineCallback& on_line,
                       const std::vector<std::string>& env = {});

}  // namespace quenlith::services
