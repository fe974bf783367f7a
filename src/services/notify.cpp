#include "services/notify.h"

#include "base/text.h"
#include "services/repo_scan.h"

namespace quenlith::services {

namespace {

constexpr std::size_t kDetailChars = 120;

std::string detail_line(const std::string& detail) {
  for (const auto& line : base::split_lines(detail)) {
    if (base::is_blank(line)) continue;
    std::string first = base::trim(line);
    if (base::char_count(first) > kDetailChars) {
      first = base::take_chars(first, kDetailChars) + "\xE2\x80\xA6";
    }
    return first;
  }
  return {};
}

}  // namespace

NotificationText notification_text(std::uint8_t kind, const std::string& repo_name,
                                   const std::string& label, const std::string& detail) {
  const std::string line = detail_line(detail);
  if (kind == kNotifyFailed) {
    return NotificationText{base::format("{} failed", repo_name),
                            line.empty() ? base::format("{} did not finish", label)
                                         : base::format("{}: {}", label, line)};
  }
  // An approval normally carries no detail; when it does, it follows the dash.
  return NotificationText{
      base::format("{} needs you", repo_name),
      line.empty() ? base::format("{} is waiting for approval", label)
                   : base::format("{} is waiting for approval \xE2\x80\x94 {}", label, line)};
}

void notify_run(std::uint8_t kind, const std::filesystem::path& repo, const std::string& label,
                const std::string& detail, const WindowFocus& window, DesktopNotifier& notifier) {
  if (kind != kNotifyNeedsApproval && kind != kNotifyFailed) return;
  if (window.window_is_in_front()) return;
  const NotificationText text = notification_text(kind, path_display_name(repo), label, detail);
  notifier.show_desktop_notification(text.title, text.body);
}

}  // namespace quenlith::services
