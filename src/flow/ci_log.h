#pragma once

// Excerpts of a failed CI job's log: the few cleaned lines around the first
// error, shown instead of the whole log. Pure text functions.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quenlith::flow {

// The job number of a check's page address ending in "/job/{digits}"; none
// when anything but digits follows the last "/job/".
std::optional<std::string> job_id_from_url(std::string_view address);

// One raw line of `gh run view --log-failed` as readable text: what follows
// gh's two tab-separated name columns (tabs in the log's text are kept),
// without its time stamp, byte-order marks and terminal
// control sequences. None for blank lines and group or warning markers.
// A kept line is not trimmed.
std::optional<std::string> clean_ci_log_line(std::string_view line);

// Removes ANSI escape sequences: ESC "[" ... final byte, and ESC with the
// one character after it.
std::string strip_ansi(std::string_view text);

// The cleaned lines from at most `before` lines ahead of the first
// "##[error]" line (the last line when there is none) up to it, joined by
// "\n", with every "##[error]" marker removed. Empty when no line is kept.
std::string ci_error_lines(std::string_view log, std::size_t before);

}  // namespace quenlith::flow
