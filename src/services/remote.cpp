/*
 * Builds and runs ssh commands. ssh_argv assembles the options, the host and the remote bash call.
 * run_over_ssh refuses option-like hosts before anything starts, streams every line live, and
 * drops bash's job-control lines only from the returned text. home_folder serves both the identity
 * expansion and the key listing under ~/.ssh, which pairs each private key with its .pub file.
 */
#include "services/remote.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <utility>

#include "base/text.h"

namespace quenlith::services {

namespace {

// Only a leading "~/" is expanded; a lone "~" or "~user/..." passes through as typed, and with no
// home folder the identity is left unchanged.
std::string expand_identity(const std::string& identity) {
  if (identity.size() >= 2 && base::starts_with(identity, "~/")) {
    if (auto home = home_folder()) return base::lossy_utf8((*home / identity.substr(2)).native());
  }
  return identity;
}

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);  // follows links
}

}  // namespace

std::optional<fs::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  // sysconf gives -1 when the system sets no bound, so 16384 bytes is used instead; a buffer that
  // is still too small makes getpwuid_r fail, which ends in nullopt with no retry.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir) {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

std::vector<std::string> ssh_argv(const std::string& host, const std::string& port,
                                  const std::string& identity, const std::string& command) {
  // A server that falls silent once connected (even before the keys are
  // exchanged) is dropped after three unanswered probes ten seconds apart,
  // instead of holding the step for good.
  std::vector<std::string> args{"-o", "BatchMode=yes",          "-o", "ConnectTimeout=10",
                                "-o", "ServerAliveInterval=10", "-o", "ServerAliveCountMax=3"};
  // A blank port or identity adds no option, leaving ssh to its own configuration; a port of "
  // 2222 " becomes "-p" "2222".
  if (std::string p = base::trim(port); !p.empty()) {
    args.push_back("-p");
    args.push_back(std::move(p));
  }
  if (std::string id = base::trim(identity); !id.empty()) {
    args.push_back("-i");
    args.push_back(expand_identity(id));
  }
  args.push_back(base::trim(host));
  // The whole remote command is a single argument because ssh joins its trailing arguments into
  // one string for the remote shell, and the quoting keeps c whole as bash's -c script.
  if (std::string c = base::trim(command); !c.empty()) {
    args.push_back("bash -ic " + base::shell_quote(c));
  }
  return args;
}

std::optional<std::string> ssh_host_refusal(std::string_view host) {
  const std::string_view trimmed = base::trim_view(host);
  if (!trimmed.starts_with('-')) return std::nullopt;
  return base::format(
      "Refusing the host `{}`: a host starting with \"-\" would be read by ssh as an option.",
      trimmed);
}

bool drop_shell_noise_lines(std::string_view line) {
  return base::contains(line, "cannot set terminal process group") ||
         line == "bash: no job control in this shell";
}

std::string strip_shell_noise(std::string_view output) {
  std::vector<std::string> kept;
  for (auto& line : base::split_lines(output)) {
    if (!drop_shell_noise_lines(line)) kept.push_back(std::move(line));
  }
  return base::join(kept, "\n");
}

RunOutput run_over_ssh(const std::string& host, const std::string& port,
                       const std::string& identity, const std::string& command,
                       const std::string& stdin_text, const LineCallback& on_line) {
  // Checked on the untrimmed host, but ssh_host_refusal trims it just as ssh_argv does, so the
  // refused text is exactly what would reach ssh.
  if (auto refusal = ssh_host_refusal(host)) return RunOutput{false, std::move(*refusal)};
  RunOutput run = run_streamed("ssh", ssh_argv(host, port, identity, command), std::nullopt,
                               stdin_text, on_line);
  // on_line has already seen every line, noise included; only this returned copy loses the noise
  // lines.
  return RunOutput{run.ok, strip_shell_noise(run.output)};
}

std::vector<std::string> list_ssh_identities() {
  std::optional<fs::path> home = home_folder();
  if (!home) return {};
  const fs::path dir = *home / ".ssh";
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return {};

  struct Key {
    std::string name;
    fs::file_time_type modified;
  };
  std::vector<Key> keys;
  // A failed step ends the listing but keeps the keys found so far.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    if (!is_regular(path)) continue;
    const std::string raw = path.filename().string();
    std::string name = base::lossy_utf8(raw);
    if (base::ends_with(name, ".pub")) continue;
    // The .pub files themselves were skipped above, so each key pair yields exactly one entry.
    if (!is_regular(dir / (raw + ".pub"))) continue;
    std::error_code time_ec;
    fs::file_time_type modified = fs::last_write_time(path, time_ec);
    if (time_ec) continue;
    keys.push_back({std::move(name), modified});
  }
  // The stable sort keeps the directory order among keys with equal times.
  std::stable_sort(keys.begin(), keys.end(),
                   [](const Key& a, const Key& b) { return a.modified > b.modified; });
  std::vector<std::string> out;
  out.reserve(keys.size());
  // expand_identity turns this tilde form back into a full path when the entry is passed to
  // ssh_argv.
  for (const Key& k : keys) out.push_back("~/.ssh/" + k.name);
  return out;
}

}  // namespace quenlith::services
