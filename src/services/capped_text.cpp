/*
 * Bounds command text for display. cap_output keeps the first kOutputCap bytes and adds a size
 * note, message_end keeps the last bytes after a dropped note, and display_command_line shortens
 * long arguments. KeptText stores only the start of a streamed output and its running size, which
 * cap_sized turns into the same capped result.
 */
#include "services/capped_text.h"

#include "base/text.h"

namespace quenlith::services {

using base::format;

namespace detail {

std::string dropped_note(std::size_t bytes) {
  return format("[\xE2\x80\xA6{} bytes dropped\xE2\x80\xA6]", bytes);
}

std::string_view end_part(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s;
  // The cut moves forward past continuation bytes (10xxxxxx), so the result starts on a character.
  // With n = 4 and a 10-byte text, a cut at 6 that lands inside a character moves to 7, leaving 3
  // bytes.
  std::size_t cut = s.size() - n;
  while (cut < s.size() && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) ++cut;
  return s.substr(cut);
}

void keep_end(std::string& window, std::string_view data, std::size_t n) {
  window.append(data);
  // Trimming only once the window passes 2n avoids moving bytes on every append. With n = 100 the
  // window grows to 201 bytes and then drops to the last 101.
  if (window.size() > 2 * n) window.erase(0, window.size() - n - 1);
}

}  // namespace detail

namespace {

// `start` is the beginning of a text of `size` bytes, at least kOutputKept
// of them when the text is longer than the cap.
std::string cap_sized(std::string_view start, std::size_t size) {
  if (size <= kOutputCap) return std::string(start.substr(0, size));
  const std::string_view kept = base::cut_at_char_boundary(start, kOutputCap);
  return format("{}\n\n[\xE2\x80\xA6truncated at {} of {} bytes\xE2\x80\xA6]", kept, kOutputCap,
                size);
}

}  // namespace

std::string cap_output(std::string_view text) { return cap_sized(text, text.size()); }

void KeptText::append(std::string_view start, std::size_t whole_size) {
  // Only the first kOutputKept bytes are stored, but every byte is counted, so the note still
  // gives the true size.
  if (text.size() < kOutputKept) text.append(start.substr(0, kOutputKept - text.size()));
  size += whole_size;
}

void KeptText::append_output(std::string_view raw_start, std::size_t raw_size) {
  const std::string start = base::lossy_utf8(raw_start);
  // Conversion can change the length of the held start, so the total is shifted by the difference.
  // Raw 100 bytes whose first 10 become 12 count as 102.
  append(start, raw_size - raw_start.size() + start.size());
}

std::string cap_output(const KeptText& kept) { return cap_sized(kept.text, kept.size); }

std::string display_command_line(const std::vector<std::string>& args) {
  std::vector<std::string> shown;
  shown.reserve(args.size());
  for (const auto& a : args) {
    const std::size_t n = base::char_count(a);
    if (n > 40) {
      shown.push_back(format("{}\xE2\x80\xA6 ({} chars)", base::take_chars(a, 40), n));
    } else {
      shown.push_back(a);
    }
  }
  return base::join(shown, " ");
}

std::string message_end(std::string_view text) {
  const std::string_view end = detail::end_part(text, kOutputCap);
  if (end.size() == text.size()) return std::string(text);
  return format("{}\n{}", detail::dropped_note(text.size() - end.size()), end);
}

}  // namespace quenlith::services
