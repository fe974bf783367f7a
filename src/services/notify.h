#pragma once

// Desktop notifications for a run that waits for approval or fails while its
// window is not in front. The window check and the notifier are interfaces:
// the desktop shell and the platform layer provide the real ones.

#include <cstdint>
#include <filesystem>
#include <string>

namespace quenlith::services {

// Asks the desktop shell about the window that runs the flow.
class WindowFocus {
 public:
  virtual ~WindowFocus() = default;
  // Visible, not minimised, and the focused window. Another window of the
  // application being in front does not count. Main thread only.
  virtual bool window_is_in_front() const = 0;
};

// Hands a notification to the desktop.
class DesktopNotifier {
 public:
  virtual ~DesktopNotifier() = default;
  // Returns at once: the notification is shown from a background thread, and
  // a failure only writes "desktop notification failed: {}" to standard error.
  virtual void show_desktop_notification(const std::string& title, const std::string& body) = 0;
};

// Node statuses that raise a notification.
inline constexpr std::uint8_t kNotifyNeedsApproval = 2;
inline constexpr std::uint8_t kNotifyFailed = 5;

struct NotificationText {
  std::string title;
  std::string body;
  bool operator==(const NotificationText&) const = default;
};

// The texts for a node of `repo_name` titled `label`; detail is the error of a
// failed node. Only its first non-blank line is used, trimmed and cut to 120
// characters plus "…".
NotificationText notification_text(std::uint8_t kind, const std::string& repo_name,
                                   const std::string& label, const std::string& detail);

// Raises a notification when `kind` is "needs approval" or "failed" and the
// window is not in front; anything else does nothing. Quick: the notifier
// shows it in the background.
void notify_run(std::uint8_t kind, const std::filesystem::path& repo, const std::string& label,
                const std::string& detail, const WindowFocus& window, DesktopNotifier& notifier);

}  // namespace quenlith::services
