#pragma once

// Which service hosts a repository's `origin` remote, the forge's texts, and
// opening a pull request through the forge's command-line tool.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "services/commands.h"

namespace quenlith::services {

enum class ForgeKind : std::uint8_t { GitHub, Azure, Unsupported, NoRemote };

// The forge of the origin remote. `host` is only set for Unsupported (lower
// case, may be empty); build values with the named constructors so equal
// forges compare equal.
struct Forge {
  ForgeKind kind = ForgeKind::NoRemote;
  std::string host;

  static Forge github() { return {ForgeKind::GitHub, {}}; }
  static Forge azure() { return {ForgeKind::Azure, {}}; }
  static Forge unsupported(std::string host) { return {ForgeKind::Unsupported, std::move(host)}; }
  static Forge no_remote() { return {ForgeKind::NoRemote, {}}; }

  bool operator==(const Forge&) const = default;
};

// From the origin URL as origin_url() gives it ("" without a remote).
Forge detect_forge(std::string_view origin_url);

// The host gh knows an origin on GitHub by: lower case, without a user or a
// port, any host under github.com taken as github.com (as gh takes it); empty
// when the address names no host (a local path).
std::string github_host(std::string_view origin_url);

// "GitHub", "Azure DevOps", "unsupported ({host})" ("unsupported" without a
// host), "no remote".
std::string forge_display_name(const Forge& forge);
// "github", "azure", "unsupported:{host}", "none": how a run carries its
// forge from step to step.
std::string forge_key(const Forge& forge);
// The inverse of forge_key. Any unknown text becomes Unsupported with that
// text (every leading "unsupported:" removed) as its host.
Forge parse_forge_key(std::string_view key);

// azure-cli puts the contents of a file in place of an argument that starts
// with "@" or holds "=@" ("~" expanded): true for such a text. A title or a
// branch name like that would send the file to the forge.
bool az_reads_as_file(std::string_view text);
// Why such a text does not go to az: `what` it is, the text, and `fix`, what
// the user can do about it.
std::string az_file_refusal(std::string_view what, std::string_view text, std::string_view fix);

// Why open_pull_request would refuse these texts before running anything:
// on Azure DevOps, a title or branch name that az would read as a file.
std::optional<std::string> pull_request_refusal(const Forge& forge, const std::string& base,
                                                const std::string& head, const std::string& title);

// The command open_pull_request runs on GitHub or Azure DevOps, body (cut to
// what the forge takes) on standard input; none on any other forge.
std::optional<Command> pull_request_command(const Forge& forge, const std::string& base,
                                            const std::string& head, const std::string& title,
                                            const std::string& body);

// Opens a pull request from `head` (already pushed) into `base` with gh or az,
// run in `repo`, and returns its web address. A tool that succeeds without
// printing an address gives its trimmed output. The body goes to the tool on
// standard input; one longer than the forge takes is cut after a whole line
// with a note of how many lines are left out. On Azure DevOps a title or
// branch name that az would read as a file is refused before anything runs.
Result<std::string> open_pull_request(const Forge& forge, const std::filesystem::path& repo,
                                      const std::string& base, const std::string& head,
                                      const std::string& title, const std::string& body);

// "{repository.webUrl}/pullrequest/{pullRequestId}" from az's answer to
// `repos pr create`, when both members are usable.
std::optional<std::string> azure_pr_url_from_json(std::string_view output);

}  // namespace quenlith::services
