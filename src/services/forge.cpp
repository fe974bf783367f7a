#include "services/forge.h"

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

}  // namespace

Forge detect_forge(std::string_view origin_url) {
  const std::string_view trimmed = base::trim_view(origin_url);
  if (trimmed.empty()) return Forge::no_remote();
  const std::string url = base::to_lower(trimmed);
  if (base::contains(url, kGitHubHost)) return Forge::github();
  if (base::contains(url, kAzureHost) || base::contains(url, kAzureOldHost)) return Forge::azure();
  return Forge::unsupported(host_of(url));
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
  const auto id = json_int64(*parsed, "pullRequestId");
  if (!id) return std::nullopt;
  const Json* repository = json_member(*parsed, "repository");
  if (!repository) return std::nullopt;
  const auto web_url = json_string(*repository, "webUrl");
  if (!web_url) return std::nullopt;
  return format("{}/pullrequest/{}", *web_url, *id);
}

Result<std::string> open_pull_request(const Forge& forge, const std::filesystem::path& repo,
                                      const std::string& base, const std::string& head,
                                      const std::string& title, const std::string& body) {
  switch (forge.kind) {
    case ForgeKind::GitHub: {
      auto r = run_cli(repo, cmd::gh_pr_create(base, head, title, body));
      if (!r.ok()) return r;
      for (const auto& line : base::split_lines(r.value())) {
        if (line.starts_with("https://")) return line;
      }
      return base::trim(r.value());
    }
    case ForgeKind::Azure: {
      auto r = run_cli(repo, cmd::az_pr_create(head, base, title, body));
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
  return err("no `origin` remote to open a pull request against");
}

}  // namespace quenlith::services
