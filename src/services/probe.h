#pragma once

// Everything the workspace shows about a repository without running a flow:
// branch, changed files, forge, pull requests with their checks, ahead and
// behind counts, release state.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "services/forge.h"
#include "services/release.h"

namespace quenlith::services {

using Json = nlohmann::json;

// The roll-up of a pull request's checks.
enum class ChecksState : std::uint8_t { Passing = 0, Failing = 1, Running = 2, Unknown = 3 };

// One pull request for the cards and the sidebar.
struct PrSummary {
  std::string number;  // decimal, above 0
  std::string title;
  std::string url;
  std::uint64_t changed_files = 0;  // counts are 0 on Azure DevOps
  std::uint64_t additions = 0;
  std::uint64_t deletions = 0;
  std::uint64_t commits = 0;
  ChecksState checks = ChecksState::Unknown;

  bool operator==(const PrSummary&) const = default;
};

struct RepoStatus {
  std::string branch;  // "" on a detached HEAD or when it cannot be read
  std::uint64_t changed_files = 0;
  // Why git could not read the repository (its HEAD or its status: a damaged
  // index, a repository git refuses as another user's, a folder moved away),
  // in git's words. Then changed_files says nothing, and nothing may be
  // taken as clean.
  std::optional<std::string> read_error;
  Forge forge = Forge::no_remote();
  // The open pull request whose source is the current branch. None is an
  // answer only when the forge gave one: see forge_pending and
  // current_pr_error.
  std::optional<PrSummary> current_pr;
  // git's facts alone, handed over before the forge is asked: nothing of the
  // pull requests is known yet.
  bool forge_pending = false;
  // Why the forge could not say which pull request is the current branch's
  // (it was not reached, it refused the login, it did not answer in time).
  std::optional<std::string> current_pr_error;
  std::vector<PrSummary> open_prs;  // in the order the forge listed them
  // Why the open pull requests could not be read; the only failure a probe
  // keeps, for the sidebar to show.
  std::optional<std::string> open_prs_error;
  std::uint64_t behind = 0;  // against the upstream; 0 without one
  std::uint64_t ahead = 0;
  std::uint64_t ahead_of_base = 0;
  ReleaseInfo release;

  bool operator==(const RepoStatus&) const = default;
};

// How long a probe waits for one answer of a forge (a stalled connection
// must not hold the probe, nor the workers of every window).
inline constexpr std::chrono::milliseconds kForgeTimeLimit{20000};

// How long a probe waits for one answer of git (a hook that hangs, a stalled
// mount). A slow repository is not a hung one: the status of 200,000 files
// from a cold disk, with a whole round of probes sharing the machine, takes
// tens of seconds, so the limit leaves it several times that.
inline constexpr std::chrono::milliseconds kGitTimeLimit{120000};

struct ProbeOptions {
  std::chrono::milliseconds forge_time_limit = kForgeTimeLimit;
  std::chrono::milliseconds git_time_limit = kGitTimeLimit;
};

// Probes one repository, its commands one after another, git's first and the
// forge's last. Never fails: a query that goes wrong leaves the neutral
// value; what git could not read (also a read that gave no answer within its
// limit) is said in read_error, and what the forge could not say in
// current_pr_error and open_prs_error.
RepoStatus probe_repo(const std::filesystem::path& repo, const ProbeOptions& options = {});

// While it lives, a probe on this thread hands what git said to `on_git` as
// soon as it is read, before it asks the forge, so that git's facts can be
// shown without waiting on the network.
class GitFactsFirst {
 public:
  explicit GitFactsFirst(std::function<void(const RepoStatus&)> on_git);
  ~GitFactsFirst();
  GitFactsFirst(const GitFactsFirst&) = delete;
  GitFactsFirst& operator=(const GitFactsFirst&) = delete;

 private:
  std::function<void(const RepoStatus&)> previous_;
};

// The changed files as the scan lists them: a new folder counts each file in
// it. Err with git's complaint when the status cannot be read.
Result<std::uint64_t> count_changed_files(const std::filesystem::path& repo);

// One element of gh's pull-request JSON; none without a usable "number".
std::optional<PrSummary> github_pr_summary(const Json& value);
// One element of az's pull-request list; none without a usable "pullRequestId".
std::optional<PrSummary> azure_pr_summary(const Json& value);
// Where one element of gh's "statusCheckRollup" stands. A check run reports
// "status" and "conclusion"; a commit status only "state".
enum class CheckStanding : std::uint8_t { Passed, Failed, Running };
CheckStanding check_standing(const Json& check);
// The roll-up of gh's "statusCheckRollup" member (Unknown when absent or empty).
ChecksState checks_rollup(const Json& rollup);
// True unless "state" is a string other than "open" in some letter case.
bool is_open_state(const Json& value);
// The first two white-space separated counts (behind, ahead); a missing or
// unreadable piece counts as 0 on its own.
std::pair<std::uint64_t, std::uint64_t> parse_two_counts(std::string_view text);

}  // namespace quenlith::services
