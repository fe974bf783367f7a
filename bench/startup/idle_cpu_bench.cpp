// An idle window's processor time side by side: the application's Workspace
// window over a folder of six repositories, four of whose sidebar dots pulse
// (three with uncommitted changes or a commit to push, one due for a
// release), measured as it is and again with every animation of the page
// switched off, in turns within each iteration. Nothing is clicked or typed
// while it is measured.
//
// The application runs as the browser-level tests start it: a private X
// server (Xvfb, started here) and no OpenGL (QT_XCB_GL_INTEGRATION=none), so
// the web engine draws in software; a private session bus (dbus-run-session);
// fresh HOME and XDG folders. Its time is that of the whole process tree
// (the bus daemon and the web engine's helpers included), user and system,
// read from /proc; the X server's is counted apart.
//
//   build/bench/idle_cpu_bench
// Counters, in percent of one core: pulsing and still (the application),
// x_pulsing and x_still (the X server). The aim: pulsing at most 10.

#include <benchmark/benchmark.h>
#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app_session.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quenlith::bench::evaluate;
using quenlith::bench::free_port;
using quenlith::bench::Launch;
using quenlith::bench::page_path;

constexpr const char* kTitle = "Quenlith 0.1.15";
constexpr const char* kFolder = "six";
constexpr auto kWindow = 5s;  // one measurement

// user + system time of a process, in clock ticks, and its parent; false when
// it is gone.
bool read_stat(pid_t pid, unsigned long long& ticks, pid_t& parent) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return false;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  std::vector<std::string> fields;
  while (rest >> field) fields.push_back(field);
  if (fields.size() < 13) return false;
  parent = static_cast<pid_t>(std::stol(fields[1]));
  ticks = std::stoull(fields[11]) + std::stoull(fields[12]);
  return true;
}

// Seconds of processor time used so far by `root` and every process below it.
double tree_seconds(pid_t root) {
  std::map<pid_t, std::pair<pid_t, unsigned long long>> all;  // pid -> parent, ticks
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* e = ::readdir(proc)) {
      char* end = nullptr;
      const long pid = std::strtol(e->d_name, &end, 10);
      if (*end != '\0' || pid <= 0) continue;
      unsigned long long ticks = 0;
      pid_t parent = 0;
      if (read_stat(static_cast<pid_t>(pid), ticks, parent)) {
        all[static_cast<pid_t>(pid)] = {parent, ticks};
      }
    }
    ::closedir(proc);
  }
  unsigned long long sum = 0;
  for (const auto& [pid, entry] : all) {
    for (pid_t p = pid; p > 1;) {
      if (p == root) {
        sum += entry.second;
        break;
      }
      auto it = all.find(p);
      if (it == all.end()) break;
      p = it->second.first;
    }
  }
  return static_cast<double>(sum) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Runs a program to its end; false when it fails.
bool run(const std::vector<std::string>& argv, const fs::path& cwd,
         const std::vector<std::string>& env) {
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  std::vector<std::string> vars = env;
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addchdir_np(&files, cwd.c_str());
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int started = posix_spawnp(&pid, argp[0], &files, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&files);
  if (started != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// The folder of six repositories, each with a bare origin beside the folder:
// two with uncommitted changes, one with a commit not pushed, one due for a
// release (all four pulse in the sidebar) and two clean.
void make_repositories(const fs::path& dir) {
  const fs::path home = dir / "home";
  write(home / ".gitconfig",
        "[user]\n\tname = Bench\n\temail = bench@example.com\n[init]\n\tdefaultBranch = main\n"
        "[commit]\n\tgpgsign = false\n");
  const std::vector<std::string> env = {"HOME=" + home.string(), "GIT_CONFIG_NOSYSTEM=1",
                                        "PATH=" + std::string(std::getenv("PATH"))};
  const auto git = [&](const fs::path& cwd, std::vector<std::string> args) {
    args.insert(args.begin(), "git");
    if (!run(args, cwd, env)) throw std::runtime_error("git failed in " + cwd.string());
  };
  const fs::path folder = dir / "work" / kFolder;
  const char* names[] = {"api", "cli", "docs", "lib", "site", "web"};
  for (const char* name : names) {
    const fs::path repo = folder / name;
    const fs::path origin = dir / "origins" / (std::string(name) + ".git");
    fs::create_directories(repo);
    fs::create_directories(origin);
    git(origin, {"init", "-q", "--bare"});
    git(repo, {"init", "-q"});
    write(repo / "README.md", std::string("# ") + name + "\n");
    if (std::string(name) == "lib") write(repo / "scripts" / "release.sh", "#!/bin/sh\n");
    git(repo, {"add", "-A"});
    git(repo, {"commit", "-qm", "first"});
    git(repo, {"tag", "v1.0"});
    git(repo, {"remote", "add", "origin", origin.string()});
    git(repo, {"push", "-q", "-u", "origin", "main"});
    git(repo, {"remote", "set-head", "origin", "main"});
  }
  write(folder / "api" / "new.txt", "not committed\n");
  write(folder / "cli" / "README.md", "# cli, edited\n");
  write(folder / "web" / "page.txt", "committed, not pushed\n");
  git(folder / "web", {"add", "page.txt"});
  git(folder / "web", {"commit", "-qm", "feat: page"});
  write(folder / "lib" / "CHANGES", "since the release\n");
  git(folder / "lib", {"add", "CHANGES"});
  git(folder / "lib", {"commit", "-qm", "feat: changes (#3)"});
  git(folder / "lib", {"push", "-q"});
  write(dir / "data" / "quenlith" / "repos.json",
        nlohmann::json{{"recent", {folder.string()}}}.dump(2));
}

// A private X server on a free display; its pid, or -1.
pid_t start_x_server(std::string& display) {
  for (int n = 91; n < 140; ++n) {
    if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) ||
        fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) {
      continue;
    }
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    const pid_t pid = quenlith::bench::spawn_group(
        {"Xvfb", ":" + std::to_string(n), "-screen", "0", "1400x1000x24", "-nolisten", "tcp"}, env);
    if (pid <= 0) return -1;
    for (int i = 0; i < 200; ++i) {
      if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n))) {
        display = ":" + std::to_string(n);
        return pid;
      }
      std::this_thread::sleep_for(50ms);
    }
    quenlith::bench::end_group(pid);
  }
  return -1;
}

// The page's value of `expression`, once the page answers.
nlohmann::json ask(int port, const std::string& path, const std::string& expression) {
  for (int tries = 0; tries < 50; ++tries) {
    try {
      return evaluate(port, path, expression);
    } catch (const std::exception&) {
      std::this_thread::sleep_for(100ms);
    }
  }
  throw std::runtime_error("the page does not answer");
}

// Waits until `test` holds, up to `limit`.
template <class Test>
void wait_until(const char* what, std::chrono::seconds limit, Test test) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (test()) return;
    std::this_thread::sleep_for(100ms);
  }
  throw std::runtime_error(std::string("timed out waiting for ") + what);
}

// The application with its Workspace window open over the six repositories,
// their probes done and the dots settled; ended with the object.
class IdleWindow {
 public:
  IdleWindow() : port_(free_port()) {
    x_server_ = start_x_server(display_);
    if (x_server_ <= 0) throw std::runtime_error("cannot start Xvfb");
    launch_ =
        std::make_unique<Launch>(QN_APP, port_,
                                 quenlith::bench::LaunchOptions{
                                     .wrapper = {"dbus-run-session", "--"},
                                     .extra_env = {"DISPLAY=" + display_, "GIT_CONFIG_NOSYSTEM=1"},
                                     .prepare = make_repositories});
    std::string welcome;
    wait_until("the Welcome window", 60s,
               [&] { return !(welcome = page_path(port_, kTitle)).empty(); });
    wait_until("the recent folder", 30s, [&] {
      return ask(port_, welcome, "!!document.querySelector('.repo-row')") == true;
    });
    ask(port_, welcome, "document.querySelector('.repo-row').click()");
    const std::string title = std::string(kTitle) + " \xE2\x80\x94 " + kFolder;
    wait_until("the Workspace window", 60s,
               [&] { return !(path_ = page_path(port_, title)).empty(); });
    wait_until("four pulsing dots", 90s, [&] {
      return ask(port_, path_,
                 "document.querySelectorAll('.sidebar-row .dot-awaiting, .sidebar-row "
                 ".dot-running').length") == 4;
    });
    std::this_thread::sleep_for(3s);  // the last renders and the theme's first poll
  }

  ~IdleWindow() {
    launch_.reset();
    quenlith::bench::end_group(x_server_);
  }

  // Every animation of the page off, or back as the stylesheet has them.
  void animations(bool on) {
    ask(port_, path_,
        on ? "(function(){var s=document.getElementById('bench-still');if(s)s.remove();})()"
           : "(function(){var s=document.createElement('style');s.id='bench-still';"
             "s.textContent='*,*::before,*::after{animation:none!important}';"
             "document.head.appendChild(s);})()");
    std::this_thread::sleep_for(1s);
  }

  // Percent of one core used by the application's tree and by the X server
  // over one window of time.
  std::pair<double, double> measure() {
    const double app0 = tree_seconds(launch_->pid()), x0 = tree_seconds(x_server_);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kWindow);
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return {100 * (tree_seconds(launch_->pid()) - app0) / secs,
            100 * (tree_seconds(x_server_) - x0) / secs};
  }

 private:
  int port_;
  std::string display_;
  pid_t x_server_ = -1;
  std::unique_ptr<Launch> launch_;
  std::string path_;
};

void IdleWindow_Cpu(benchmark::State& state) {
  std::unique_ptr<IdleWindow> window;
  try {
    window = std::make_unique<IdleWindow>();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  // Sums over the iterations, reported as their means.
  auto& counters = state.counters;
  for (const char* name : {"pulsing", "still", "x_pulsing", "x_still"}) {
    counters[name] = benchmark::Counter(0, benchmark::Counter::kAvgIterations);
  }
  for (auto _ : state) {
    const auto [app_pulsing, x_pulsing] = window->measure();
    window->animations(false);
    const auto [app_still, x_still] = window->measure();
    window->animations(true);
    state.SetIterationTime(2 * std::chrono::duration<double>(kWindow).count());
    counters["pulsing"].value += app_pulsing;
    counters["x_pulsing"].value += x_pulsing;
    counters["still"].value += app_still;
    counters["x_still"].value += x_still;
  }
}

BENCHMARK(IdleWindow_Cpu)->UseManualTime()->Iterations(4)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
