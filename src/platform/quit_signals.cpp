#include "platform/quit_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <utility>

namespace quenlith::platform {

namespace {

int pipe_ends[2] = {-1, -1};

extern "C" void on_quit_signal(int sig) {
  // Async-signal-safe: one write; a full pipe already holds a quit request.
  const int saved = errno;
  const char byte = static_cast<char>(sig);
  [[maybe_unused]] const ssize_t n = ::write(pipe_ends[1], &byte, 1);
  errno = saved;
}

}  // namespace

void catch_quit_signals() {
  if (pipe_ends[0] >= 0) return;
  if (::pipe2(pipe_ends, O_CLOEXEC | O_NONBLOCK) != 0) return;  // the defaults stay
  struct sigaction sa = {};
  sa.sa_handler = on_quit_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) ::sigaction(sig, &sa, nullptr);
}

QuitSignals::QuitSignals(std::function<void()> on_signal) : on_signal_(std::move(on_signal)) {
  if (pipe_ends[0] < 0) return;
  // A signal that came while the application started is read as soon as
  // the loop runs: the pipe is still readable then.
  notifier_ = new QSocketNotifier(pipe_ends[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] {
    char buf[64];
    bool any = false;
    while (::read(pipe_ends[0], buf, sizeof buf) > 0) any = true;
    if (any && on_signal_) on_signal_();
  });
}

QuitSignals::~QuitSignals() = default;

}  // namespace quenlith::platform
