#pragma once

// Text from a command, held and shown under a bound: the cap of a streamed
// output, the end of a long complaint, a command line in a message.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quenlith::services {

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

// A text quoted in a message (a complaint, a reply): whole up to kOutputCap
// bytes; of a longer one only its end, after "[…{n} bytes dropped…]\n".
std::string message_end(std::string_view text);

// The arguments joined by spaces, each longer than 40 characters shortened to
// "{first 40}… ({n} chars)".
std::string display_command_line(const std::vector<std::string>& args);

namespace detail {

// "[…{bytes} bytes dropped…]"
std::string dropped_note(std::size_t bytes);
// At most `n` bytes from the end of `s`, starting on a character.
std::string_view end_part(std::string_view s, std::size_t n);
// Appends `data` to a window that keeps at least the last `n` bytes, without
// moving them on every append. One byte more is kept: a cut `n` bytes from
// the end must see whether it falls inside a character, however the reads
// happened to fall.
void keep_end(std::string& window, std::string_view data, std::size_t n);

}  // namespace detail

}  // namespace quenlith::services
