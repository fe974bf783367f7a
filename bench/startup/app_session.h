#pragma once

// What the benchmarks that launch a program with a web view share: a fresh
// HOME and XDG folders per launch, the program in a process group of its own,
// and a minimal client of its DevTools port (the page list, and one
// Runtime.evaluate over a raw WebSocket). Only the C++ and POSIX libraries.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace quenlith::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// A connected socket to 127.0.0.1:port, or -1.
inline int dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval wait{5, 0};  // a page that does not answer fails the reading, not the bench
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  return fd;
}

inline int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

inline void send_all(int fd, const std::string& s) {
  for (std::size_t sent = 0; sent < s.size();) {
    ssize_t n = ::send(fd, s.data() + sent, s.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    sent += static_cast<std::size_t>(n);
  }
}

inline std::string recv_exact(int fd, std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t got = 0; got < n;) {
    ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) throw std::runtime_error("connection closed");
    got += static_cast<std::size_t>(r);
  }
  return out;
}

// The DevTools page list; empty while the port is not up.
inline nlohmann::json page_list(int port) {
  int fd = dial(port);
  if (fd < 0) return nlohmann::json::array();
  std::string reply;
  try {
    send_all(fd, "GET /json/list HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
    while (reply.find("\r\n\r\n") == std::string::npos) reply += recv_exact(fd, 1);
    const auto at = reply.find("Content-Length:");
    const std::size_t length =
        at == std::string::npos ? 0 : std::strtoul(reply.c_str() + at + 15, nullptr, 10);
    reply = recv_exact(fd, length);
  } catch (const std::exception&) {
    reply.clear();
  }
  ::close(fd);
  auto j = nlohmann::json::parse(reply, nullptr, false);
  return j.is_array() ? j : nlohmann::json::array();
}

// One Runtime.evaluate over the page's WebSocket; the value it returns.
inline nlohmann::json evaluate(int port, const std::string& ws_path,
                               const std::string& expression) {
  int fd = dial(port);
  if (fd < 0) throw std::runtime_error("no DevTools port");
  send_all(fd,
           "GET " + ws_path +
               " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  std::string head;
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    head += recv_exact(fd, 1);
  }
  const std::string msg =
      nlohmann::json{{"id", 1},
                     {"method", "Runtime.evaluate"},
                     {"params", {{"expression", expression}, {"returnByValue", true}}}}
          .dump();
  // A client frame: final text frame, masked with a zero key.
  std::string frame = "\x81";
  if (msg.size() < 126) {
    frame += static_cast<char>(0x80 | msg.size());
  } else {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>((msg.size() >> 8) & 0xFF);
    frame += static_cast<char>(msg.size() & 0xFF);
  }
  frame += std::string(4, '\0') + msg;
  send_all(fd, frame);
  for (;;) {
    const std::string h = recv_exact(fd, 2);
    std::size_t len = static_cast<unsigned char>(h[1]) & 0x7F;
    if (len == 126) {
      const std::string l = recv_exact(fd, 2);
      len = (static_cast<unsigned char>(l[0]) << 8) | static_cast<unsigned char>(l[1]);
    } else if (len == 127) {
      const std::string l = recv_exact(fd, 8);
      len = 0;
      for (char c : l) len = (len << 8) | static_cast<unsigned char>(c);
    }
    const std::string payload = recv_exact(fd, len);
    auto j = nlohmann::json::parse(payload, nullptr, false);
    if (j.is_object() && j.value("id", 0) == 1) {
      ::close(fd);
      return j["result"]["result"].value("value", nlohmann::json());
    }
  }
}

// Starts `argv` with `env` in a process group of its own, output dropped; -1
// when it cannot start.
inline pid_t spawn_group(const std::vector<std::string>& argv,
                         const std::vector<std::string>& env) {
  std::vector<std::string> args = argv, vars = env;
  std::vector<char*> argp, envp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argp[0], &files, &attr, argp.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  return pid;
}

// Ends a process group started by spawn_group: politely, then for good.
inline void end_group(pid_t pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// How a program is launched: `prepare` may fill its folders before it
// starts; `extra_env` is added to its environment, and `wrapper` goes before
// it on its command line.
struct LaunchOptions {
  std::vector<std::string> wrapper;
  std::vector<std::string> extra_env;
  std::function<void(const fs::path& dir)> prepare;
};

// One launch of a program, with its DevTools port open, in a fresh HOME and
// XDG folders under a folder of its own, ended with the object.
class Launch {
 public:
  Launch(const std::string& binary, int port) : Launch(binary, port, LaunchOptions{}) {}
  Launch(const std::string& binary, int port, const LaunchOptions& options) {
    dir_ = fs::temp_directory_path() /
           ("qn-launch-" + std::to_string(::getpid()) + "-" + std::to_string(port));
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string v = *e;
      if (v.rfind("HOME=", 0) == 0 || v.rfind("XDG_", 0) == 0 || v.rfind("QT", 0) == 0) continue;
      env.push_back(v);
    }
    for (const char* sub : {"home", "data", "cache", "config", "runtime", "work"}) {
      fs::create_directories(dir_ / sub);
      fs::permissions(dir_ / sub, fs::perms::owner_all);
    }
    env.push_back("HOME=" + (dir_ / "home").string());
    env.push_back("XDG_DATA_HOME=" + (dir_ / "data").string());
    env.push_back("XDG_CACHE_HOME=" + (dir_ / "cache").string());
    env.push_back("XDG_CONFIG_HOME=" + (dir_ / "config").string());
    env.push_back("XDG_RUNTIME_DIR=" + (dir_ / "runtime").string());
    env.push_back("QTWEBENGINE_DISABLE_SANDBOX=1");
    env.push_back("QT_XCB_GL_INTEGRATION=none");
    env.push_back("QTWEBENGINE_REMOTE_DEBUGGING=127.0.0.1:" + std::to_string(port));
    env.insert(env.end(), options.extra_env.begin(), options.extra_env.end());
    if (options.prepare) options.prepare(dir_);

    std::vector<std::string> argv = options.wrapper;
    argv.push_back(binary);
    started_ = Clock::now();
    pid_ = spawn_group(argv, env);
    if (pid_ <= 0) throw std::runtime_error("cannot start " + binary);
  }

  ~Launch() {
    end_group(pid_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  Launch(const Launch&) = delete;
  Launch& operator=(const Launch&) = delete;

  Clock::time_point started() const { return started_; }
  pid_t pid() const { return pid_; }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
  pid_t pid_ = 0;
  Clock::time_point started_;
};

// The DevTools WebSocket path of the first page whose title is `title`
// (any page when empty); empty when there is none yet.
inline std::string page_path(int port, const std::string& title = "") {
  for (const auto& page : page_list(port)) {
    if (page.value("type", "") != "page") continue;
    if (!title.empty() && page.value("title", "") != title) continue;
    const std::string url = page.value("webSocketDebuggerUrl", "");
    const auto path = url.find("/devtools/");
    if (path != std::string::npos) return url.substr(path);
  }
  return {};
}

}  // namespace quenlith::bench
