#include "services/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include "base/text.h"

extern char** environ;

namespace quenlith::services {

using base::format;

namespace {

void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

std::string system_error(int code) { return format("{} (os error {})", std::strerror(code), code); }

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd = o.fd;
    o.fd = -1;
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  bool open() const { return fd >= 0; }
};

bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end = Fd(fds[0]);
  write_end = Fd(fds[1]);
  return true;
}

// A started child with its pipes. Pipes are close-on-exec in the parent so
// children started at the same time from other threads never inherit them.
struct Child {
  pid_t pid = -1;
  Fd in;   // parent's write end, or closed when stdin is empty
  Fd out;  // parent's read ends
  Fd err;
  Fd pidfd;
};

// The argument vector ends each argument at its first NUL, so the child
// would get a shorter text than the one we were given (a commit subject cut
// short): such a command is not started at all. The message shows where.
std::optional<std::string> nul_in_command_line(const std::string& program,
                                               const std::vector<std::string>& args) {
  const auto has_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  if (!has_nul(program) && std::none_of(args.begin(), args.end(), has_nul)) return std::nullopt;
  std::vector<std::string> shown;
  shown.reserve(args.size());
  std::size_t first = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (has_nul(args[i]) && first == 0) first = i + 1;
    shown.push_back(base::replace_all(args[i], std::string_view("\0", 1), "\\0"));
  }
  const std::string which =
      first == 0 ? std::string("the program name") : format("argument {}", first);
  return format("{} holds a NUL character, which a command line cannot carry: `{}`", which,
                display_command_line(shown));
}

// git's repository-local variables (`git rev-parse --local-env-vars`). Set
// in the shell that started the application (a hook, a dotfiles setup), they
// would point every git child at that other repository, whichever folder it
// runs in.
bool is_repository_local(std::string_view name) {
  static constexpr std::string_view kLocal[] = {
      "GIT_ALTERNATE_OBJECT_DIRECTORIES",
      "GIT_CONFIG",
      "GIT_CONFIG_PARAMETERS",
      "GIT_CONFIG_COUNT",
      "GIT_OBJECT_DIRECTORY",
      "GIT_DIR",
      "GIT_WORK_TREE",
      "GIT_IMPLICIT_WORK_TREE",
      "GIT_GRAFT_FILE",
      "GIT_INDEX_FILE",
      "GIT_NO_REPLACE_OBJECTS",
      "GIT_REPLACE_REF_BASE",
      "GIT_PREFIX",
      "GIT_INTERNAL_SUPER_PREFIX",
      "GIT_SHALLOW_FILE",
      "GIT_COMMON_DIR",
  };
  return std::find(std::begin(kLocal), std::end(kLocal), name) != std::end(kLocal);
}

// Set while a WaitToTheEnd lives on this thread: its commands die with it.
thread_local bool dies_with_us = false;

// The nice value of the calling thread (Linux keeps one per thread).
int this_threads_nice() {
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  return errno == 0 ? nice : 0;
}

// What posix_spawnp does, done by hand for what it cannot do:
// - with `die_with_us`, the child gets SIGKILL when the thread that started
//   it ends, and with it the process, however it ends (SIGKILL, a crash).
//   The thread waits for the child to its end, so only the process's death
//   ends it first.
// - a child of a thread that gives way (a nice value above 0) keeps giving
//   way in the session of its own it starts: where the kernel shares the
//   processor between sessions first (autogroups), each new session would
//   otherwise weigh as much as the whole application, and a round of probes
//   would starve the window.
// Between vfork and exec only system calls run; every signal is blocked
// meanwhile, so no handler of ours runs in the child's borrowed memory.
int spawn_by_hand(pid_t* pid, const fs::path& file, const int (&fds)[3], const char* dir,
                  char* const argv[], char* const envp[], bool die_with_us, int nice) {
  char nice_text[16] = {};
  const int nice_length = nice > 0 ? std::snprintf(nice_text, sizeof nice_text, "%d", nice) : 0;
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t parent = ::getpid();
  volatile int failed = 0;
  const pid_t child = ::vfork();
  if (child == 0) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
      struct sigaction was {};
      if (::sigaction(sig, nullptr, &was) != 0) continue;
      if (was.sa_handler != SIG_DFL && (was.sa_handler != SIG_IGN || sig == SIGPIPE)) {
        ::sigaction(sig, &dfl, nullptr);
      }
    }
    ::setsid();
    if (nice_length > 0) {
      // Absent where sessions are not weighed apart: nothing to do then.
      const int group = ::open("/proc/self/autogroup", O_WRONLY | O_CLOEXEC);
      if (group >= 0) {
        (void)!::write(group, nice_text, static_cast<std::size_t>(nice_length));
        ::close(group);
      }
    }
    if (die_with_us && (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)) {
      failed = errno ? errno : ESRCH;
      ::_exit(127);
    }
    for (int target = 0; target < 3; ++target) {
      const int rc =
          fds[target] == target ? ::fcntl(target, F_SETFD, 0) : ::dup2(fds[target], target);
      if (rc < 0) {
        failed = errno;
        ::_exit(127);
      }
    }
    // Nothing else of ours goes with it: before exec closes the rest, this
    // thread already runs on, and a lock we hold (the commit's record) must
    // end with us, not with the child.
    (void)::syscall(SYS_close_range, 3u, ~0u, 0u);
    if (dir && ::chdir(dir) != 0) {
      failed = errno;
      ::_exit(127);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(file.c_str(), argv, envp);
    failed = errno;
    ::_exit(127);
  }
  const int vfork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (child < 0) return vfork_errno;
  if (failed != 0) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return failed;
  }
  *pid = child;
  return 0;
}

// Starts program with args. Returns an error description on failure.
std::optional<std::string> spawn_child(const std::string& program,
                                       const std::vector<std::string>& args,
                                       const std::optional<fs::path>& folder, bool with_stdin,
                                       Child& child, const std::vector<std::string>& env = {}) {
  ignore_sigpipe_once();
  if (auto bad = nul_in_command_line(program, args)) return bad;
  if (folder) {
    // The throwing overload would let a looping link or an over-long path
    // escape as an exception.
    std::error_code ec;
    if (!fs::is_directory(*folder, ec)) return system_error(ec ? ec.value() : ENOTDIR);
  }
  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  if ((with_stdin && !make_pipe(in_r, in_w)) || !make_pipe(out_r, out_w) ||
      !make_pipe(err_r, err_w)) {
    return system_error(errno);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (with_stdin) {
    posix_spawn_file_actions_adddup2(&actions, in_r.fd, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out_w.fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_w.fd, STDERR_FILENO);
  if (folder) posix_spawn_file_actions_addchdir_np(&actions, folder->c_str());

  // The child gets default signal handling and an empty mask, whatever the
  // application (or the thread that starts it) has set. It starts a session
  // of its own, without the terminal the application may have been started
  // from: a prompt on /dev/tty (ssh, sudo) fails at once and says so, where
  // it would wait unseen in that terminal.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // The application's environment without git's repository-local variables,
  // with the command's own pairs in place of any of the same name.
  std::vector<char*> envp;
  const auto dropped = [&](std::string_view entry) {
    const std::string_view name = entry.substr(0, entry.find('='));
    return is_repository_local(name) ||
           std::any_of(env.begin(), env.end(), [&](const std::string& e) {
             return std::string_view(e).substr(0, e.find('=')) == name;
           });
  };
  for (char** e = environ; *e; ++e) {
    if (!dropped(*e)) envp.push_back(*e);
  }
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = 0;
  const int nice = this_threads_nice();
  if (dies_with_us || nice > 0) {
    // Found here, as posix_spawnp would: the child may not search.
    const auto file = program.find('/') == std::string::npos ? find_on_path(program)
                                                             : std::optional<fs::path>(program);
    Fd null_in;
    if (!with_stdin) null_in = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const int fds[3] = {with_stdin ? in_r.fd : null_in.fd, out_w.fd, err_w.fd};
    if (!file) {
      rc = ENOENT;
    } else if (fds[0] < 0) {
      rc = errno;
    } else {
      rc = spawn_by_hand(&pid, *file, fds, folder ? folder->c_str() : nullptr, argv.data(),
                         envp.data(), dies_with_us, nice);
    }
  } else {
    rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return system_error(rc);

  child.pid = pid;
  child.in = std::move(in_w);
  child.out = std::move(out_r);
  child.err = std::move(err_r);
  const int pfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pfd >= 0) child.pidfd = Fd(pfd);
  return std::nullopt;
}

// Waits for the child; returns its exit code, -1 when it did not exit
// normally, or nullopt when waiting failed.
std::optional<int> wait_child(pid_t pid) {
  int status = 0;
  while (true) {
    const pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) break;
    if (r < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

// Writes what the pipe takes of the rest of `input`; closes it once all is
// written or the child no longer reads.
void write_input(Fd& in, std::string_view input, std::size_t& written) {
  const ssize_t w = ::write(in.fd, input.data() + written, input.size() - written);
  if (w > 0) written += static_cast<std::size_t>(w);
  if ((w < 0 && errno != EAGAIN && errno != EINTR) || written >= input.size()) in.reset();
}

// Pumps the child's pipes until both output streams end, or until the child
// has exited and what it left in the pipes is read (a grandchild that keeps
// them open must not hold the caller). Standard input is written while the
// output is read. on_data(stream, bytes) gets every chunk in arrival order
// and returns false when nothing more of the child is wanted: that stream's
// pipe is closed (the child's next write to it fails) and pumping ends, as
// with a stop; on_end(stream) follows the last chunk of a stream, once, when
// it closes.
//
// With `stop`, pumping ends as soon as it is stopped, the child and its pipes
// left as they are for someone else to finish.
struct PumpEnd {
  bool stopped = false;
  std::size_t written = 0;  // bytes of the input written so far
};

template <class OnData, class OnEnd>
PumpEnd pump(Child& child, std::string_view input, OnData on_data, OnEnd on_end,
             const StopWaiting* stop = nullptr) {
  for (Fd* fd : {&child.in, &child.out, &child.err}) {
    if (fd->open()) ::fcntl(fd->fd, F_SETFL, O_NONBLOCK);
  }
  std::size_t written = 0;
  bool exited = false;
  bool unwanted = false;
  std::array<char, 8192> buf;
  if (stop && stop->stopped()) return PumpEnd{true, written};

  const auto close_stream = [&](Fd& fd, int stream) {
    fd.reset();
    on_end(stream);
  };
  const auto drain = [&](Fd& fd, int stream) {
    // Reads what is there now; closes at end of stream.
    while (fd.open()) {
      const ssize_t n = ::read(fd.fd, buf.data(), buf.size());
      if (n > 0) {
        if (!on_data(stream, std::string_view(buf.data(), static_cast<std::size_t>(n)))) {
          close_stream(fd, stream);
          unwanted = true;
          return;
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      close_stream(fd, stream);  // end of stream or read error
    }
  };

  while (child.out.open() || child.err.open()) {
    std::array<pollfd, 5> fds{};
    std::array<int, 5> role{};
    nfds_t n = 0;
    if (child.out.open()) {
      fds[n] = {child.out.fd, POLLIN, 0};
      role[n++] = 1;
    }
    if (child.err.open()) {
      fds[n] = {child.err.fd, POLLIN, 0};
      role[n++] = 2;
    }
    if (child.in.open()) {
      fds[n] = {child.in.fd, POLLOUT, 0};
      role[n++] = 0;
    }
    if (child.pidfd.open() && !exited) {
      fds[n] = {child.pidfd.fd, POLLIN, 0};
      role[n++] = 3;
    }
    if (stop && stop->fd() >= 0) {
      fds[n] = {stop->fd(), POLLIN, 0};
      role[n++] = 4;
    }
    const bool must_look = !child.pidfd.open() || (stop && stop->fd() < 0);
    const int rc = ::poll(fds.data(), n, must_look ? 50 : -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      switch (role[i]) {
        case 0: {
          if (fds[i].revents & (POLLERR | POLLHUP)) {
            child.in.reset();
            break;
          }
          write_input(child.in, input, written);
          break;
        }
        case 1:
          drain(child.out, 1);
          break;
        case 2:
          drain(child.err, 2);
          break;
        case 3:
          exited = true;
          break;
        case 4:
          break;
      }
    }
    if (unwanted || (stop && stop->stopped())) return PumpEnd{true, written};
    if (!child.pidfd.open() && !exited) {
      // No pidfd on this kernel: look without reaping.
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == child.pid) {
        exited = true;
      }
    }
    if (exited) {
      // The child is gone: take what it left in the pipes and stop.
      child.in.reset();
      for (Fd* fd : {&child.out, &child.err}) {
        if (!fd->open()) continue;
        const int stream = fd == &child.out ? 1 : 2;
        drain(*fd, stream);
        if (fd->open()) close_stream(*fd, stream);
      }
    }
  }
  child.in.reset();
  if (child.out.open()) close_stream(child.out, 1);
  if (child.err.open()) close_stream(child.err, 2);
  return PumpEnd{unwanted, written};
}

// Whether the child has exited, without reaping it.
bool has_exited(const Child& c) {
  if (c.pidfd.open()) {
    pollfd p{c.pidfd.fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(c.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == c.pid;
}

// Children whose caller stopped waiting. They are not killed: one thread for
// the whole process writes the rest of their input, reads and drops what
// they print, and reaps each once it has exited. It ends when none is left.
// Each costs its pipes and a few bytes here, no thread of its own.
class Orphans {
 public:
  static Orphans& get() {
    // Never destroyed: the thread may outlive every static.
    static Orphans* orphans = new Orphans;
    return *orphans;
  }

  void adopt(Child child, std::string input, std::size_t written) {
    for (Fd* fd : {&child.in, &child.out, &child.err}) {
      if (fd->open()) ::fcntl(fd->fd, F_SETFL, O_NONBLOCK);
    }
    bool start = false;
    {
      std::lock_guard lock(mu_);
      arriving_.push_back(Orphan{std::move(child), std::move(input), written});
      start = !running_;
      running_ = true;
    }
    if (wake_.open()) {
      const std::uint64_t one = 1;
      (void)!::write(wake_.fd, &one, sizeof one);
    }
    if (!start) return;
    try {
      std::thread([this] { watch(); }).detach();
    } catch (const std::system_error&) {
      // No thread now: the next child let go of tries again.
      std::lock_guard lock(mu_);
      running_ = false;
    }
  }

 private:
  struct Orphan {
    Child child;
    std::string input;
    std::size_t written = 0;
  };

  Orphans() {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd >= 0) wake_ = Fd(fd);
  }

  // Reads what is there and drops it; closes the pipe at its end.
  static void drop_output(Fd& fd, std::array<char, 8192>& buf) {
    while (fd.open()) {
      const ssize_t n = ::read(fd.fd, buf.data(), buf.size());
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      fd.reset();
    }
  }

  void watch() {
    std::vector<Orphan> kids;
    std::array<char, 8192> buf;
    std::vector<pollfd> fds;
    while (true) {
      {
        std::lock_guard lock(mu_);
        for (auto& o : arriving_) kids.push_back(std::move(o));
        arriving_.clear();
        if (kids.empty()) {
          running_ = false;
          return;
        }
      }
      fds.clear();
      if (wake_.open()) fds.push_back({wake_.fd, POLLIN, 0});
      bool must_look = !wake_.open();
      for (auto& o : kids) {
        if (o.child.out.open()) fds.push_back({o.child.out.fd, POLLIN, 0});
        if (o.child.err.open()) fds.push_back({o.child.err.fd, POLLIN, 0});
        if (o.child.in.open()) fds.push_back({o.child.in.fd, POLLOUT, 0});
        if (o.child.pidfd.open()) {
          fds.push_back({o.child.pidfd.fd, POLLIN, 0});
        } else {
          must_look = true;
        }
      }
      if (::poll(fds.data(), fds.size(), must_look ? 50 : -1) < 0 && errno != EINTR) {
        // Nothing sensible to wait on: look again a little later.
        ::usleep(50000);
      }
      if (wake_.open()) {
        std::uint64_t count = 0;
        (void)!::read(wake_.fd, &count, sizeof count);
      }
      for (auto& o : kids) {
        Child& c = o.child;
        if (c.in.open()) write_input(c.in, o.input, o.written);
        drop_output(c.out, buf);
        drop_output(c.err, buf);
      }
      // The exited are reaped; what they left in the pipes was read above.
      std::erase_if(kids, [](Orphan& o) {
        const Child& c = o.child;
        if (!has_exited(c)) return false;
        int status = 0;
        while (::waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
        }
        return true;
      });
    }
  }

  std::mutex mu_;
  std::vector<Orphan> arriving_;
  bool running_ = false;
  Fd wake_;
};

// The stop of the job this thread runs for, if any (see StopWaitingScope).
thread_local std::shared_ptr<StopWaiting> waiting_stop;
thread_local std::function<void(int)> spawn_watch;
// The slots this thread's commands of their program wait for, if any (see
// ChildSlotsScope).
thread_local ChildSlots* child_slots = nullptr;

// A slot of `slots` held for as long as it lives, when `program` is theirs.
class HeldSlot {
 public:
  HeldSlot(ChildSlots* slots, const std::string& program)
      : slots_(slots && slots->program() == program ? slots : nullptr) {
    if (slots_) slots_->take();
  }
  ~HeldSlot() {
    if (slots_) slots_->give_back();
  }
  HeldSlot(const HeldSlot&) = delete;
  HeldSlot& operator=(const HeldSlot&) = delete;

 private:
  ChildSlots* slots_;
};

std::atomic<CommandPointHook> command_point_hook{nullptr};

void at_point(CommandPoint point, const Command& command) {
  if (const CommandPointHook hook = command_point_hook.load(std::memory_order_relaxed)) {
    hook(point, command);
  }
}

// Waits for a child whose pipes are done with (a script that sent its
// output to a file closes them at once) until it exits or `stop` is
// stopped: then `stopped`, and the child is left for someone else to reap.
struct Exit {
  bool stopped = false;
  std::optional<int> code;  // nullopt when waiting failed
};

Exit await_exit(const Child& child, const StopWaiting* stop) {
  while (stop && !stop->stopped() && !has_exited(child)) {
    std::array<pollfd, 2> fds{};
    nfds_t n = 0;
    if (child.pidfd.open()) fds[n++] = {child.pidfd.fd, POLLIN, 0};
    if (stop->fd() >= 0) fds[n++] = {stop->fd(), POLLIN, 0};
    const bool must_look = !child.pidfd.open() || stop->fd() < 0;
    if (::poll(fds.data(), n, must_look ? 50 : -1) < 0 && errno != EINTR) break;
  }
  if (stop && stop->stopped()) return Exit{true, std::nullopt};
  return Exit{false, wait_child(child.pid)};
}

std::string let_go_message(const Command& command) {
  return format("stopped waiting for `{} {}`: it runs to its end unread", command.program,
                display_command_line(command.args));
}

std::string dropped_note(std::size_t bytes) {
  return format("[\xE2\x80\xA6{} bytes dropped\xE2\x80\xA6]", bytes);
}

// At most `n` bytes from the end of `s`, starting on a character.
std::string_view end_part(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s;
  std::size_t cut = s.size() - n;
  while (cut < s.size() && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) ++cut;
  return s.substr(cut);
}

// Appends `data` to a window that keeps at least the last `n` bytes, without
// moving them on every append. One byte more is kept: a cut `n` bytes from
// the end must see whether it falls inside a character, however the reads
// happened to fall.
void keep_end(std::string& window, std::string_view data, std::size_t n) {
  window.append(data);
  if (window.size() > 2 * n) window.erase(0, window.size() - n - 1);
}

// Text from a tool as one piece, converted only when it is not UTF-8
// already: an answer can be tens of megabytes.
std::string utf8_text(std::string&& bytes) {
  if (base::is_valid_utf8(bytes)) return std::move(bytes);
  return base::lossy_utf8(bytes);
}

// A complaint of `whole_size` bytes, of which `end` is the end, as a message
// shows it: trimmed, after a note of what was dropped.
std::string complaint_end(std::string_view end, std::size_t whole_size) {
  std::string message = base::trim(base::lossy_utf8(end));
  if (whole_size > end.size()) {
    message = format("{}\n{}", dropped_note(whole_size - end.size()), message);
  }
  return message;
}

// run_cli's reading of a finished command: standard output on success, the
// complaint and the command line otherwise.
Result<std::string> cli_result(Result<Captured>&& r, const Command& command, bool raw = false) {
  const std::string& program = command.program;
  const std::vector<std::string>& args = command.args;
  if (!r.ok()) return err(r.error());
  if (r->out_stopped) {
    return err(format("could not read the answer of `{} {}`: it is larger than {} MB", program,
                      display_command_line(args), command.answer_stop >> 20));
  }
  if (r->code == 0) {
    // Of a complaint only its end was held, which is all a success can give.
    std::string& out = r->out.size() == r->out_size ? r->out : r->out_end;
    return raw ? std::move(out) : utf8_text(std::move(out));
  }
  std::string message = complaint_end(r->err, r->err_size);
  // Else standard output: cut the same way, the white space around it left
  // out, also where only its start and its end were kept.
  const std::string_view start = r->out;
  const std::string_view end = start.size() == r->out_size ? start : std::string_view(r->out_end);
  const std::string_view last = base::trim_view(end);
  if (message.empty() && !last.empty()) {
    const std::string_view first = base::trim_view(start);
    // Of a complaint nothing of the start was held: no white space is known.
    const auto lead =
        start.empty() ? std::size_t{0} : static_cast<std::size_t>(first.data() - start.data());
    const std::size_t trail =
        static_cast<std::size_t>(end.data() + end.size() - last.data()) - last.size();
    message = complaint_end(end_part(last, kOutputCap), r->out_size - lead - trail);
  }
  return err(format("{}\n\nwhile running: `{} {}`", message, program, display_command_line(args)));
}

}  // namespace

void take_standard_descriptors() {
  for (int fd = 0; fd < 3; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number, which is this one: those below are taken.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened > fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

Result<std::string> run_cli(const fs::path& repo, const std::string& program,
                            const std::vector<std::string>& args) {
  return run_cli(repo, Command{program, args});
}

Result<std::string> run_cli(const fs::path& repo, const Command& command) {
  return cli_result(run_captured(repo, command), command);
}

std::string message_end(std::string_view text) {
  const std::string_view end = end_part(text, kOutputCap);
  if (end.size() == text.size()) return std::string(text);
  return format("{}\n{}", dropped_note(text.size() - end.size()), end);
}

Result<std::string> run_cli_raw(const fs::path& repo, const Command& command) {
  return cli_result(run_captured(repo, command), command, true);
}

Result<KeptText> run_cli_kept(const fs::path& repo, const Command& command) {
  auto r = run_captured(repo, command, kOutputKept);
  if (!r.ok() || r->code != 0 || r->out_stopped) {
    return err(cli_result(std::move(r), command).error());
  }
  KeptText kept;
  kept.append_output(r->out, r->out_size);
  return kept;
}

namespace {

// run_captured's reading: standard output handed to `on_out` as it arrives,
// none of it kept; `on_out` returns false to stop reading.
//
// A job no longer waited for (see StopWaitingScope) starts nothing more, and
// lets go of the command it waits for: that one runs to its end, unread.
template <class OnOut>
Result<Captured> run_reading(const fs::path& folder, const Command& command, OnOut on_out) {
  const StopWaiting* stop = waiting_stop.get();
  if (stop && stop->stopped()) return err(let_go_message(command));
  const HeldSlot slot(child_slots, command.program);
  Child child;
  at_point(CommandPoint::Before, command);
  if (auto e = spawn_child(command.program, command.args, folder, !command.input.empty(), child,
                           command.env)) {
    return err(format("could not run `{}`: {}", command.program, *e));
  }
  if (spawn_watch) spawn_watch(child.pid);
  at_point(CommandPoint::Started, command);
  Captured c;
  const PumpEnd end = pump(
      child, command.input,
      [&](int stream, std::string_view data) {
        if (stream == 2) {
          c.err_size += data.size();
          keep_end(c.err, data, kOutputCap);
          return true;
        }
        c.out_size += data.size();
        return on_out(data);
      },
      [](int) {}, stop);
  c.err = std::string(end_part(c.err, kOutputCap));
  const Exit exit = end.stopped ? Exit{true, std::nullopt} : await_exit(child, stop);
  if (exit.stopped) {
    Orphans::get().adopt(std::move(child), command.input, end.written);
    if (stop && stop->stopped()) return err(let_go_message(command));
    // The caller stopped reading: whatever the command does now is not
    // waited for either.
    return c;
  }
  at_point(CommandPoint::Ended, command);
  if (!exit.code) {
    return err(format("could not run `{}`: {}", command.program, system_error(errno)));
  }
  c.code = *exit.code;
  return c;
}

}  // namespace

Result<Captured> run_reading_out(const fs::path& folder, const Command& command,
                                 const std::function<bool(std::string_view)>& on_out) {
  return run_reading(folder, command, on_out);
}

Result<Captured> run_captured(const fs::path& folder, const Command& command, std::size_t keep_out,
                              std::size_t stop_out) {
  // The command says what its caller reads: of a complaint only the end is
  // held; an answer held whole is refused past its stop, whatever the
  // program. Every reader of a command comes through here.
  if (command.reads == Command::Reads::Complaint) {
    keep_out = 0;
  } else if (keep_out == std::string::npos) {
    stop_out = std::min(stop_out, command.answer_stop);
  }
  std::string out;
  std::string out_end;
  std::size_t seen = 0;
  bool stopped = false;
  auto r = run_reading(folder, command, [&](std::string_view data) {
    seen += data.size();
    if (seen > stop_out) {
      stopped = true;
      std::string().swap(out);
      std::string().swap(out_end);
      return false;
    }
    if (out.size() < keep_out) {
      // A long answer gets room for all it may be at once, so it is never
      // copied as it grows; only what is written is touched.
      if (stop_out < keep_out && stop_out <= kAnswerStop &&
          out.size() + data.size() > (std::size_t{1} << 20) && out.capacity() < stop_out) {
        out.reserve(stop_out);
      }
      out.append(data.substr(0, keep_out - out.size()));
    }
    // Where not all is kept, a failure's message still needs the end.
    if (keep_out != std::string::npos) keep_end(out_end, data, kOutputCap);
    return true;
  });
  if (!r.ok()) return r;
  r->out = std::move(out);
  if (r->out.size() < seen) r->out_end = std::string(end_part(out_end, kOutputCap));
  r->out_stopped = stopped;
  return r;
}

namespace {

// A line as the collector of run_streamed needs it once it has ended: its
// start, its size, and where its white space lies.
struct LineShape {
  std::string_view start;  // at least kOutputKept bytes of the line, or all of it
  std::string_view body;   // the same from the first character that is not white space
  std::size_t size = 0;
  std::size_t lead = 0;   // bytes of white space before `body`
  std::size_t trail = 0;  // bytes of white space at the end
  bool blank = true;      // white space only (or empty)
};

// One output stream cut into lines as bytes arrive. A line is held only as
// far as it is used, however long it runs without a "\n" (a progress bar
// redrawn with "\r", binary data): its start, its end, and the shape that
// the collected output needs.
class StreamLines {
 public:
  // on_line gets lines of up to this many bytes whole; of a longer one its
  // first and last kLineKept / 2 bytes around a note of what was dropped.
  static constexpr std::size_t kLineKept = kOutputCap;

  template <class Emit>
  void feed(std::string_view data, Emit emit) {
    while (!data.empty()) {
      const std::size_t nl = data.find('\n');
      if (nl == std::string_view::npos) {
        add_raw(data, false);
        return;
      }
      add_raw(data.substr(0, nl), true);
      end_line(emit);
      data.remove_prefix(nl + 1);
    }
  }

  // The stream has ended: a last line without "\n" is delivered as it is.
  template <class Emit>
  void finish(Emit emit) {
    if (!carry_.empty()) add_bytes(std::exchange(carry_, {}));
    if (shape_.size > 0) end_line(emit);
  }

 private:
  // Bytes of the current line. Converted to text only up to what is
  // complete: an unfinished character, or a "\r" that a "\n" may follow, is
  // carried to the next call.
  void add_raw(std::string_view raw, bool line_ends) {
    std::string joined;
    if (!carry_.empty()) {
      joined = std::exchange(carry_, {});
      joined.append(raw);
      raw = joined;
    }
    if (line_ends) {
      if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    } else {
      const std::size_t keep = raw.size() - unfinished_end(raw);
      carry_.assign(raw.substr(keep));
      raw = raw.substr(0, keep);
    }
    if (!raw.empty()) add_bytes(raw);
  }

  // A line that is not valid UTF-8 is converted, never dropped: stopping
  // would lose the rest of the output.
  void add_bytes(std::string_view raw) {
    if (base::is_valid_utf8(raw)) {
      add_text(raw);
    } else {
      add_text(base::lossy_utf8(raw));
    }
  }

  // How many bytes at the end of `b` may still be completed by what comes
  // next: a "\r", or the start of a character that lacks its last bytes.
  static std::size_t unfinished_end(std::string_view b) {
    if (b.empty()) return 0;
    if (b.back() == '\r') return 1;
    for (std::size_t back = 1; back <= std::min<std::size_t>(4, b.size()); ++back) {
      const auto c = static_cast<unsigned char>(b[b.size() - back]);
      if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
      const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      return need > back ? back : 0;
    }
    return 0;
  }

  void add_text(std::string_view text) {
    const std::string_view t = base::trim_view(text);
    if (shape_.blank && !t.empty()) {
      shape_.blank = false;
      shape_.lead = shape_.size + static_cast<std::size_t>(t.data() - text.data());
    }
    if (t.empty()) {
      shape_.trail += text.size();
    } else {
      shape_.trail = static_cast<std::size_t>(text.data() + text.size() - (t.data() + t.size()));
    }
    if (!shape_.blank && shape_.lead > 0 && body_.size() < kOutputKept) {
      // Only a line that starts with white space needs its body apart.
      const std::size_t from = shape_.lead > shape_.size ? shape_.lead - shape_.size : 0;
      const std::string_view rest = text.substr(std::min(from, text.size()));
      body_.append(rest.substr(0, kOutputKept - body_.size()));
    }
    if (start_.size() < kOutputKept) start_.append(text.substr(0, kOutputKept - start_.size()));
    // Past the start only the end is kept.
    const std::size_t before = shape_.size;
    shape_.size += text.size();
    if (shape_.size > kOutputKept) {
      const std::size_t beyond_from = before >= kOutputKept ? 0 : kOutputKept - before;
      keep_end(end_, text.substr(beyond_from), kLineKept / 2);
    }
  }

  template <class Emit>
  void end_line(Emit emit) {
    shape_.start = start_;
    shape_.body = shape_.lead > 0 ? std::string_view(body_) : std::string_view(start_);
    if (shape_.size <= kLineKept) {
      emit(start_, shape_);
    } else {
      const std::string_view head = base::cut_at_char_boundary(start_, kLineKept / 2);
      const std::string last = line_end();
      const std::string_view tail = end_part(last, kLineKept / 2);
      emit(format("{}{}{}", head, dropped_note(shape_.size - head.size() - tail.size()), tail),
           shape_);
    }
    start_.clear();
    body_.clear();
    end_.clear();
    shape_ = LineShape{};
  }

  // The last kLineKept / 2 bytes of the line, or more.
  std::string line_end() const {
    if (end_.size() >= kLineKept / 2) return end_;
    const std::size_t from_start = kLineKept / 2 - end_.size();
    return start_.substr(start_.size() - from_start) + end_;
  }

  std::string carry_;
  std::string start_;
  std::string body_;
  std::string end_;  // bytes past the start, only their end
  LineShape shape_;
};

// The lines of a command joined with "\n", kept only as far as
// cap_output(trim(all of them)) needs: the start after the leading white
// space, the size, and how much white space the end has.
class TrimmedCollector {
 public:
  void add_line(const LineShape& line) {
    if (!started_) {
      if (line.blank) return;
      started_ = true;
      kept_.append(line.body, line.size - line.lead);
      trailing_ = line.trail;
      return;
    }
    kept_.append("\n", 1);
    kept_.append(line.start, line.size);
    trailing_ = line.blank ? trailing_ + 1 + line.size : line.trail;
  }
  std::string capped() const {
    KeptText whole = kept_;
    whole.size -= trailing_;
    return cap_output(whole);
  }

 private:
  KeptText kept_;
  std::size_t trailing_ = 0;
  bool started_ = false;
};

}  // namespace

StopWaiting::StopWaiting() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd >= 0) fd_ = fd;
}

StopWaiting::~StopWaiting() {
  if (fd_ >= 0) ::close(fd_);
}

void StopWaiting::stop() {
  if (stopped_.exchange(true)) return;
  if (fd_ >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }
}

bool StopWaiting::stopped() const { return stopped_.load(); }

StopWaitingScope::StopWaitingScope(std::shared_ptr<StopWaiting> stop)
    : previous_(std::exchange(waiting_stop, std::move(stop))) {}

StopWaitingScope::~StopWaitingScope() { waiting_stop = std::move(previous_); }

ChildSlots::ChildSlots(std::string program, int slots)
    : program_(std::move(program)), free_(std::max(1, slots)) {}

void ChildSlots::take() {
  std::unique_lock lock(mutex_);
  freed_.wait(lock, [this] { return free_ > 0; });
  --free_;
}

void ChildSlots::give_back() {
  {
    const std::lock_guard lock(mutex_);
    ++free_;
  }
  freed_.notify_one();
}

ChildSlotsScope::ChildSlotsScope(ChildSlots& slots)
    : previous_(std::exchange(child_slots, &slots)) {}

ChildSlotsScope::~ChildSlotsScope() { child_slots = previous_; }

SpawnWatch::SpawnWatch(std::function<void(int)> on_start)
    : previous_(std::exchange(spawn_watch, std::move(on_start))) {}

SpawnWatch::~SpawnWatch() { spawn_watch = std::move(previous_); }

void set_command_point_hook(CommandPointHook hook) { command_point_hook.store(hook); }

WaitToTheEnd::WaitToTheEnd()
    : previous_(std::exchange(waiting_stop, nullptr)),
      stopped_before_(previous_ && previous_->stopped()),
      dies_with_us_before_(std::exchange(dies_with_us, true)) {}

WaitToTheEnd::~WaitToTheEnd() {
  waiting_stop = std::move(previous_);
  dies_with_us = dies_with_us_before_;
}

void at_step(const char* what) { at_point(CommandPoint::Step, Command{what, {}}); }

RunOutput run_streamed(const std::string& program, const std::vector<std::string>& args,
                       const std::optional<fs::path>& folder, const std::string& stdin_text,
                       const LineCallback& on_line, const std::vector<std::string>& env) {
  const StopWaiting* stop = waiting_stop.get();
  if (stop && stop->stopped()) return RunOutput{false, let_go_message(Command{program, args})};
  Child child;
  if (auto e = spawn_child(program, args, folder, !stdin_text.empty(), child, env)) {
    return RunOutput{false, format("could not run `{}`: {}", program, *e)};
  }
  std::string input = stdin_text;
  if (!input.empty() && input.back() != '\n') input.push_back('\n');

  TrimmedCollector collected;
  const auto deliver = [&](const std::string& line, const LineShape& shape) {
    if (on_line) on_line(line);
    collected.add_line(shape);
  };
  StreamLines out_lines, err_lines;
  // A last line without "\n" belongs where its stream ended, not after
  // whatever the other stream printed later.
  const PumpEnd end = pump(
      child, input,
      [&](int stream, std::string_view data) {
        (stream == 1 ? out_lines : err_lines).feed(data, deliver);
        return true;
      },
      [&](int stream) { (stream == 1 ? out_lines : err_lines).finish(deliver); }, stop);
  // Both pipes may close long before the child ends (a script that sends its
  // output to a file): the wait for its exit is let go of too.
  const Exit exit = end.stopped ? Exit{true, std::nullopt} : await_exit(child, stop);
  if (exit.stopped) {
    Orphans::get().adopt(std::move(child), std::move(input), end.written);
    return RunOutput{false, collected.capped()};
  }
  return RunOutput{exit.code && *exit.code == 0, collected.capped()};
}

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

bool on_path(const std::string& program) { return find_on_path(program).has_value(); }

std::optional<fs::path> find_on_path(const std::string& program) {
  if (program.empty() || program.find('/') != std::string::npos) return std::nullopt;
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = path;
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // An empty entry is the current folder, which a child started in another
    // folder would not search the same way.
    if (!dir.empty()) {
      const fs::path file = fs::path(dir) / program;
      struct stat st {};
      if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(file.c_str(), X_OK) == 0) {
        return file;
      }
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

void KeptText::append(std::string_view start, std::size_t whole_size) {
  if (text.size() < kOutputKept) text.append(start.substr(0, kOutputKept - text.size()));
  size += whole_size;
}

void KeptText::append_output(std::string_view raw_start, std::size_t raw_size) {
  const std::string start = base::lossy_utf8(raw_start);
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

}  // namespace quenlith::services
