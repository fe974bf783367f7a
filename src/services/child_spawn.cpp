#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/text.h"
#include "services/child.h"
#include "services/process.h"

extern char** environ;

namespace quenlith::services::detail {

using base::format;

namespace {

void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end = Fd(fds[0]);
  write_end = Fd(fds[1]);
  return true;
}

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

}  // namespace

std::string system_error(int code) { return format("{} (os error {})", std::strerror(code), code); }

void Fd::reset() {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::optional<std::string> spawn_child(const std::string& program,
                                       const std::vector<std::string>& args,
                                       const std::optional<fs::path>& folder, bool with_stdin,
                                       Child& child, const std::vector<std::string>& env,
                                       bool die_with_us) {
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
  if (die_with_us || nice > 0) {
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
                         envp.data(), die_with_us, nice);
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

bool has_exited(const Child& c) {
  if (c.pidfd.open()) {
    pollfd p{c.pidfd.fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(c.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == c.pid;
}

}  // namespace quenlith::services::detail
