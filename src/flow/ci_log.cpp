#include "flow/ci_log.h"

#include <vector>

#include "base/text.h"

namespace quenlith::flow {

namespace {

constexpr char kEsc = '\x1b';
constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kErrorMarker = "##[error]";
// GitHub's stamps look like 2024-05-01T10:00:00.0000000Z; shorter words that
// happen to end in "Z" are log text.
constexpr std::size_t kMinStampBytes = 20;

bool is_timestamp(std::string_view word) {
  return word.size() >= kMinStampBytes && word.back() == 'Z' &&
         word.find('T') != std::string_view::npos;
}

// Bytes in the UTF-8 sequence that starts with `lead` (1 for stray bytes).
std::size_t utf8_length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC2) return 2;
  return 1;
}

}  // namespace

std::optional<std::string> job_id_from_url(std::string_view address) {
  constexpr std::string_view kJob = "/job/";
  const std::size_t at = address.rfind(kJob);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = address.substr(at + kJob.size());
  if (rest.empty()) return std::nullopt;
  for (const char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return std::string(rest);
}

std::string strip_ansi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != kEsc) {
      out.push_back(text[i++]);
      continue;
    }
    ++i;  // the ESC itself
    if (i >= text.size()) break;
    if (text[i] == '[') {
      ++i;
      // Parameters and intermediates up to the final byte; an unterminated
      // sequence swallows the rest.
      while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i++]);
        if (c >= 0x40 && c <= 0x7E) break;
      }
    } else {
      i += utf8_length(static_cast<unsigned char>(text[i]));
    }
  }
  return out;
}

std::optional<std::string> clean_ci_log_line(std::string_view line) {
  // gh puts the job's and the step's names before each line, a tab after
  // each; a tab after those is the log's own.
  std::string_view part = line;
  for (int field = 0; field < 2; ++field) {
    const std::size_t tab = part.find('\t');
    if (tab == std::string_view::npos) break;
    part.remove_prefix(tab + 1);
  }
  if (const std::size_t space = part.find(' '); space != std::string_view::npos) {
    if (is_timestamp(part.substr(0, space))) part.remove_prefix(space + 1);
  }
  while (part.starts_with(kBom)) part.remove_prefix(kBom.size());

  std::string text = strip_ansi(part);
  const std::string_view trimmed = base::trim_view(text);
  if (trimmed.empty() || trimmed.starts_with("##[group]") || trimmed.starts_with("##[endgroup]") ||
      trimmed.starts_with("##[warning]")) {
    return std::nullopt;
  }
  return text;
}

std::string ci_error_lines(std::string_view log, std::size_t before) {
  std::vector<std::string> kept;
  for (const auto& raw : base::split_lines(log)) {
    if (auto line = clean_ci_log_line(raw)) kept.push_back(std::move(*line));
  }
  if (kept.empty()) return {};

  std::size_t first = kept.size() - 1;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (base::contains(kept[i], kErrorMarker)) {
      first = i;
      break;
    }
  }
  const std::size_t start = first > before ? first - before : 0;
  const std::vector<std::string> excerpt(kept.begin() + static_cast<std::ptrdiff_t>(start),
                                         kept.begin() + static_cast<std::ptrdiff_t>(first) + 1);
  return base::replace_all(base::join(excerpt, "\n"), kErrorMarker, "");
}

}  // namespace quenlith::flow
