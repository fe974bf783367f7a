#pragma once

// SIGTERM, SIGHUP and SIGINT ask the application to quit rather than end it
// on the spot: a commit under way must end first. The handler only writes
// the signal to a pipe; the interface thread reads it.

#include <QObject>
#include <functional>

class QSocketNotifier;

namespace quenlith::platform {

// Installs the handlers; call first thing in main, so that a signal while
// the web engine starts asks to quit too. A signal that comes before a
// QuitSignals exists waits in the pipe.
void catch_quit_signals();

// Calls `on_signal` on the interface thread for each of those signals.
// Made on the interface thread, after the application object.
class QuitSignals final : public QObject {
 public:
  explicit QuitSignals(std::function<void()> on_signal);
  ~QuitSignals() override;

 private:
  std::function<void()> on_signal_;
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace quenlith::platform
