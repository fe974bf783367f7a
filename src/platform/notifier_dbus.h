#pragma once

// Desktop notifications through the freedesktop Notifications service on the
// session bus.

#include <string>

#include "base/result.h"
#include "services/notify.h"

class QThreadPool;

namespace quenlith::platform {

class DbusNotifier final : public services::DesktopNotifier {
 public:
  // Each notification is sent from a thread of `pool` (the global pool when
  // null), so a slow or hanging service never holds up the caller.
  explicit DbusNotifier(QThreadPool* pool = nullptr);

  // Returns at once. A failure writes "desktop notification failed: {}" and
  // a line break to standard error; nothing else learns of it.
  void show_desktop_notification(const std::string& title, const std::string& body) override;

 private:
  QThreadPool* pool_;
};

// Blocking: one notification with a heading and a text and nothing else of
// our own (no application name, icon, time-out or actions). The error is
// the bus's description of the failure.
Result<void> send_desktop_notification(const std::string& title, const std::string& body);

}  // namespace quenlith::platform
