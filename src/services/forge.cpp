#include "services/forge.h"

#include <algorithm>

#include "base/text.h"
#include "services/commands.h"
#include "services/forge_json.h"
#include "services/git.h"

namespace quenlith::services {

using base::format;

namespace {

constexpr std::string_view kGitHubHost = "github.com";
constexpr std::string_view kAzureHost = "dev.azure.com";
constexpr std::string_view kAzureOldHost = "visualstudio.com";
constexpr std::string_view kUnsupportedPrefix = "unsupported:";

// The host of an address the forge rule does not know: after "://" and any
// "user@", up to the first ":" or "/".
std::string host_of(std::string_view url) {
  if (const auto at = url.find("://"); at != std::string_view::npos) url.remove_prefix(at + 3);
  if (const auto at = url.find('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  return std::string(url.substr(0, url.find_first_of(":/")));
}

// The longest description each forge takes, in UTF-16 code units (how it
// counts): GitHub refuses a longer body, Azure DevOps a longer description.
constexpr std::size_t kGitHubBodyLimit = 65536;
constexpr std::size_t kAzureDescriptionLimit = 4000;

// Each byte that starts a UTF-8 character counts one unit, and a four-byte start (0xF0 and up)
// counts two, as a surrogate pair; continuation bytes count nothing. "é" is 2 bytes and 1 unit.
std::size_t utf16_length(std::string_view s) {
  std::size_t n = 0;
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if ((b & 0xC0) != 0x80) n += b >= 0xF0 ? 2 : 1;
  }
  return n;
}

// Newlines plus one for a last line that has none: "a\nb" is 2 lines, "a\n" is 1.
std::size_t count_lines(std::string_view s) {
  if (s.empty()) return 0;
  return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')) + (s.back() != '\n');
}

// A body the forge takes: as it is when it fits, else its start, cut after a
// whole line where one ends in the second half, with a note of what is left
// out. A branch with thousands of commits still gets its pull request.
std::string fit_body(const std::string& body, std::size_t limit, const Forge& forge) {
  if (utf16_length(body) <= limit) return body;
  const std::size_t lines = count_lines(body);
  const auto note = [&](std::size_t left_out) {
    return format("\n\n[\xE2\x80\xA6{} more line{} not shown: {} takes at most {} characters]",
                  left_out, left_out == 1 ? "" : "s", forge_display_name(forge), limit);
  };
  // No note is longer than the one that counts every line.
  const std::size_t room = limit - utf16_length(note(lines));
  std::size_t cut = 0;
  // Stops at the start byte of the first character that would pass room, so cut never falls inside
  // a UTF-8 sequence.
  for (std::size_t units = 0; cut < body.size(); ++cut) {
    const auto b = static_cast<unsigned char>(body[cut]);
    if ((b & 0xC0) == 0x80) continue;
    units += b >= 0xF0 ? 2 : 1;
    if (units > room) break;
  }
  // The cut is inside the body: it is longer than the room.
  std::string_view kept = std::string_view(body).substr(0, cut);
  // When the next byte is a newline, kept already ends on a whole line.
  bool line_ends = body[cut] == '\n';
  if (!line_ends) {
    const std::size_t nl = kept.rfind('\n');
    // Backs up to the last newline only if that loses at most half: with cut at 100, a newline at
    // 60 keeps 60 bytes, but one at 30 keeps all 100 with a partial last line.
    if (nl != std::string_view::npos && nl >= cut / 2) {
      kept = kept.substr(0, nl);
      line_ends = true;
    }
  }
  // Lines kept whole are the newlines inside kept, plus the line kept ends on. If kept holds 4
  // newlines and ends a line, 5 lines are whole and a 10-line body reports 5 more.
  const auto whole =
      static_cast<std::size_t>(std::count(kept.begin(), kept.end(), '\n')) + (line_ends ? 1 : 0);
  return format("{}{}", kept, note(lines - whole));
}

}  // namespace

Forge detect_forge(std::string_view origin_url) {
  const std::string_view trimmed = base::trim_view(origin_url);
  if (trimmed.empty()) return Forge::no_remote();
  const std::string url = base::to_lower(trimmed);
  // Matched anywhere in the lower-cased text, GitHub first.
  if (base::contains(url, kGitHubHost)) return Forge::github();
  if (base::contains(url, kAzureHost) || base::contains(url, kAzureOldHost)) return Forge::azure();
  // A local path has no host, so it gives Unsupported with an empty host.
  return Forge::unsupported(host_of(url));
}

std::string github_host(std::string_view origin_url) {
  const std::string url = base::to_lower(base::trim_view(origin_url));
  std::string_view rest = url;
  // Without "://", only the "[user@]host:path" form has a host. It needs a colon before any slash,
  // so "./a:b" counts as a path.
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
  } else if (const auto colon = rest.find(':');
             colon == std::string_view::npos || rest.find('/') < colon) {
    return {};  // a path, not "[user@]host:path"
  }
  rest = rest.substr(0, rest.find('/'));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string host(rest.substr(0, rest.find(':')));
  if (host.ends_with(format(".{}", kGitHubHost))) host = kGitHubHost;
  return host;
}

std::string forge_display_name(const Forge& forge) {
  switch (forge.kind) {
    case ForgeKind::GitHub:
      return "GitHub";
    case ForgeKind::Azure:
      return "Azure DevOps";
    case ForgeKind::Unsupported:
      // An origin that is a local path has no host to name.
      if (forge.host.empty()) return "unsupported";
      return format("unsupported ({})", forge.host);
    case ForgeKind::NoRemote:
      break;
  }
  return "no remote";
}

std::string forge_key(const Forge& forge) {
  switch (forge.kind) {
    case ForgeKind::GitHub:
      return "github";
    case ForgeKind::Azure:
      return "azure";
    case ForgeKind::Unsupported:
      // An empty host gives "unsupported:", which parse_forge_key reads back as an empty host.
      return format("unsupported:{}", forge.host);
    case ForgeKind::NoRemote:
      break;
  }
  return "none";
}

Forge parse_forge_key(std::string_view key) {
  if (key == "none") return Forge::no_remote();
  if (key == "azure") return Forge::azure();
  if (key == "github") return Forge::github();
  while (key.starts_with(kUnsupportedPrefix)) key.remove_prefix(kUnsupportedPrefix.size());
  return Forge::unsupported(std::string(key));
}

std::optional<std::string> azure_pr_url_from_json(std::string_view output) {
  static constexpr std::string_view kKeys[] = {"pullRequestId", "repository", "webUrl"};
  auto parsed = parse_json(output, kKeys);
  if (!parsed.ok()) return std::nullopt;
  // Any missing or unusable member gives none, and open_pull_request then returns the trimmed
  // output instead. With id 7, the address is the webUrl followed by "/pullrequest/7".
  const auto id = json_pr_number(*parsed, "pullRequestId");
  if (!id) return std::nullopt;
  const Json* repository = json_member(*parsed, "repository");
  if (!repository) return std::nullopt;
  const auto web_url = json_string(*repository, "webUrl");
  if (!web_url) return std::nullopt;
  return format("{}/pullrequest/{}", *web_url, *id);
}

bool az_reads_as_file(std::string_view text) {
  // True for "@notes" or "x=@y"; "a@b" passes.
  return text.starts_with('@') || base::contains(text, "=@");
}

std::string az_file_refusal(std::string_view what, std::string_view text, std::string_view fix) {
  return format(
      "Refusing to hand {} `{}` to az: az reads a text that starts with \"@\" or holds \"=@\" "
      "as the name of a file, and would send that file's contents instead. {}",
      what, text, fix);
}

std::optional<std::string> pull_request_refusal(const Forge& forge, const std::string& base,
                                                const std::string& head, const std::string& title) {
  if (forge.kind != ForgeKind::Azure) return std::nullopt;
  // The description goes on standard input; these go as arguments.
  if (az_reads_as_file(title)) {
    // Checked in the order title, head, base; only the first such text is reported.
    return az_file_refusal("the title", title, "Edit the title, then try again.");
  }
  if (az_reads_as_file(head)) {
    return az_file_refusal("the branch name", head, "Rename the branch, then try again.");
  }
  if (az_reads_as_file(base)) {
    return az_file_refusal("the base branch name", base,
                           "Choose another base branch, then try again.");
  }
  return std::nullopt;
}

std::optional<Command> pull_request_command(const Forge& forge, const std::string& base,
                                            const std::string& head, const std::string& title,
                                            const std::string& body) {
  switch (forge.kind) {
    case ForgeKind::GitHub:
      // gh_pr_create takes base before head and az_pr_create takes head before base; each body is
      // cut to its own forge's limit.
      return cmd::gh_pr_create(base, head, title, fit_body(body, kGitHubBodyLimit, forge));
    case ForgeKind::Azure:
      return cmd::az_pr_create(head, base, title, fit_body(body, kAzureDescriptionLimit, forge));
    case ForgeKind::Unsupported:
    case ForgeKind::NoRemote:
      break;
  }
  return std::nullopt;
}

Result<std::string> open_pull_request(const Forge& forge, const std::filesystem::path& repo,
                                      const std::string& base, const std::string& head,
                                      const std::string& title, const std::string& body) {
  switch (forge.kind) {
    case ForgeKind::GitHub: {
      // pull_request_command gives a command for GitHub and Azure, so its result is used without a
      // check.
      auto r = run_cli(repo, *pull_request_command(forge, base, head, title, body));
      if (!r.ok()) return r;
      for (const auto& line : base::split_lines(r.value())) {
        if (line.starts_with("https://")) return line;
      }
      return base::trim(r.value());
    }
    case ForgeKind::Azure: {
      if (auto refused = pull_request_refusal(forge, base, head, title)) return err(*refused);
      auto r = run_cli(repo, *pull_request_command(forge, base, head, title, body));
      if (!r.ok()) return r;
      if (auto url = azure_pr_url_from_json(r.value())) return *url;
      return base::trim(r.value());
    }
    case ForgeKind::Unsupported:
      return err(
          format("cannot open a pull request on {}. The branch is pushed \xE2\x80\x94 open it "
                 "by hand.",
                 forge.host));
    case ForgeKind::NoRemote:
      break;
  }
  // Reached for NoRemote.
  return err("no `origin` remote to open a pull request against");
}

}  // namespace quenlith::services
