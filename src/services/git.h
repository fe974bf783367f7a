#pragma once

// Running the command-line tools (git, gh, az, sh, ssh) as child processes,
// and the git questions every flow asks about a repository.

#include <cstdint>
#include <filesystem>
#include <functional>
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

// Runs a tool with `repo` as its working folder and empty standard input.
// Ok: standard output as printed (lossy UTF-8, not trimmed). Err: "could not
// run `{program}`: {reason}" when it cannot start, else the trimmed complaint
// (standard error, or standard output when that is empty) followed by
// "\n\nwhile running: `{program} {args}`".
Result<std::string> run_cli(const fs::path& repo, const std::string& program,
                            const std::vector<std::string>& args);
Result<std::string> run_cli(const fs::path& repo, const Command& command);

// Both output streams whole and the exit code, whatever the code: for tools
// that report findings through their exit status (git diff --no-index).
// Err only when the program cannot be started.
struct Captured {
  int code = -1;  // -1 when the child did not exit normally
  std::string out;
  std::string err;
};
Result<Captured> run_captured(const fs::path& folder, const Command& command);

// Runs a program and hands each line of either output stream to on_line as it
// arrives, on the calling thread. `folder` is the working folder (the
// process's own when absent); a non-empty stdin_text is written with a final
// "\n" added when it lacks one. Blocks until the child has exited.
RunOutput run_streamed(const std::string& program, const std::vector<std::string>& args,
                       const std::optional<fs::path>& folder, const std::string& stdin_text,
                       const LineCallback& on_line);

inline constexpr std::size_t kOutputCap = 60000;

// At most 60,000 bytes, cut at a character boundary, with a note of the full
// size appended when cut.
std::string cap_output(std::string_view text);

// The arguments joined by spaces, each longer than 40 characters shortened to
// "{first 40}… ({n} chars)".
std::string display_command_line(const std::vector<std::string>& args);

// --- git queries -------------------------------------------------------------

struct DefaultBase {
  std::string branch;
  // "origin/HEAD", "origin/{} exists", "local {}, no remote ref" or "fallback default"
  std::string reason;
  bool operator==(const DefaultBase&) const = default;
};

// One line of `git status --porcelain`.
struct StatusEntry {
  std::string code;  // exactly the first two bytes
  std::string path;  // unquoted; for a rename or copy the new path
  // For a rename or copy, the original path (unquoted); empty otherwise.
  std::string orig_path;
  bool operator==(const StatusEntry&) const = default;
};

std::optional<std::string> origin_url(const fs::path& repo);
bool ref_exists(const fs::path& repo, const std::string& ref);
Result<std::string> current_branch(const fs::path& repo);
Result<std::vector<StatusEntry>> working_tree_status(const fs::path& repo);
Result<std::string> short_head_sha(const fs::path& repo);
DefaultBase default_base_branch(const fs::path& repo);

std::optional<StatusEntry> parse_status_line(std::string_view line);
// "new", "deleted", "renamed", "added" or "modified", from the code alone.
std::string change_kind_from_status(const StatusEntry& entry);
// main, master, trunk, develop, default (trimmed, lower-cased).
bool is_protected_branch(std::string_view branch);

}  // namespace quenlith::services
