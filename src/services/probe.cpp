#include "services/probe.h"

#include <sched.h>

#include <algorithm>
#include <thread>
#include <tuple>
#include <utility>

#include "base/text.h"
#include "services/commands.h"
#include "services/forge_json.h"
#include "services/git.h"
#include "services/process.h"

namespace quenlith::services {

using base::format;

namespace {

// Set while a GitFactsFirst lives on this thread.
thread_local std::function<void(const RepoStatus&)> on_git_facts;

// An unsigned decimal with an optional leading "+", after trimming; none for
// anything else, an overflow included.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  std::string_view t = base::trim_view(text);
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Byte length of the UTF-8 sequence that starts with `lead`.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 1;
}

// The pieces of `text` between runs of white space.
std::vector<std::string_view> split_white(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = std::string_view::npos;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t len =
        std::min(sequence_length(static_cast<unsigned char>(text[i])), text.size() - i);
    const bool white = base::is_blank(text.substr(i, len));
    if (white && start != std::string_view::npos) {
      pieces.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!white && start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) pieces.push_back(text.substr(start));
  return pieces;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// What github_pr_summary and is_open_state read of gh's answer, and
// azure_pr_summary of az's.
constexpr std::string_view kGitHubPrKeys[] = {
    "number",       "title",     "url",       "state",  "statusCheckRollup", "status", "conclusion",
    "changedFiles", "additions", "deletions", "commits"};
constexpr std::string_view kAzurePrKeys[] = {"pullRequestId", "title", "repository", "webUrl"};

// The forge's calls of one probe: each ends at the time limit, and once one
// has gone unanswered the rest are not asked (the connection is stalled).
struct ForgeCalls {
  std::chrono::milliseconds limit;
  std::optional<std::string> unanswered;

  Result<std::string> run(const std::filesystem::path& repo, Command command) {
    if (unanswered) return err(*unanswered);
    command.time_limit = limit;
    auto captured = run_captured(repo, command);
    const bool late = captured.ok() && captured->timed_out;
    auto r = cli_answer(std::move(captured), command);
    if (late) unanswered = r.error();
    return r;
  }
};

// gh's words when the branch has no pull request; any other failure says
// nothing about whether it has one.
constexpr std::string_view kNoPullRequest = "no pull requests found for branch";

// The open pull request of the current branch: none when the forge said so
// (or there is no branch to have one), Err when it could not say.
Result<std::optional<PrSummary>> current_pull_request(const std::filesystem::path& repo,
                                                      const Forge& forge, const std::string& branch,
                                                      ForgeCalls& calls) {
  const bool github = forge.kind == ForgeKind::GitHub;
  if (!github && forge.kind != ForgeKind::Azure) return std::optional<PrSummary>();
  // A detached HEAD, or one at a tag, has no branch, so no pull request can
  // be its own: asking az with an empty source branch could hand back
  // someone else's.
  if (branch.empty()) return std::optional<PrSummary>();
  if (github) {
    // gh picks the current branch itself.
    auto r = calls.run(repo, cmd::gh_pr_view_current());
    if (!r.ok()) {
      if (r.error().starts_with(kNoPullRequest)) return std::optional<PrSummary>();
      return err(r.error());
    }
    auto value = parse_json(*r, kGitHubPrKeys);
    if (!value.ok()) return err(format("could not read gh output: {}", value.error()));
    if (!is_open_state(*value)) return std::optional<PrSummary>();
    return github_pr_summary(*value);
  }
  // A branch named like "x=@/proc/self/environ" would make az send that file.
  if (az_reads_as_file(branch)) return std::optional<PrSummary>();
  auto r = calls.run(repo, cmd::az_pr_list_active_for_branch(branch));
  if (!r.ok()) return err(r.error());
  auto value = parse_json(*r, kAzurePrKeys);
  if (!value.ok()) return err(format("could not read az output: {}", value.error()));
  if (!value->is_array() || value->empty()) return std::optional<PrSummary>();
  return azure_pr_summary(value->front());
}

void read_open_prs(const std::filesystem::path& repo, const Forge& forge, RepoStatus& status,
                   ForgeCalls& calls) {
  const bool github = forge.kind == ForgeKind::GitHub;
  if (!github && forge.kind != ForgeKind::Azure) return;
  auto r = calls.run(repo, github ? cmd::gh_pr_list_open() : cmd::az_pr_list_active());
  if (!r.ok()) {
    status.open_prs_error = r.error();
    return;
  }
  auto value = parse_json(*r, github ? JsonKeys(kGitHubPrKeys) : JsonKeys(kAzurePrKeys));
  r = err("");  // the text is not needed past the parse
  if (!value.ok()) {
    status.open_prs_error =
        format("could not read {} output: {}", github ? "gh" : "az", value.error());
    return;
  }
  if (!value->is_array()) return;
  for (const auto& element : *value) {
    auto pr = github ? github_pr_summary(element) : azure_pr_summary(element);
    if (pr) status.open_prs.push_back(std::move(*pr));
  }
}

// The cores this process may run on (a container's or a task set's share),
// or all that are online when that cannot be read.
int usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return static_cast<int>(std::thread::hardware_concurrency());
}

std::uint64_t ahead_of_base(const std::filesystem::path& repo, const std::string& base) {
  // In full: a tag or a local branch named "origin/main" is not origin's main,
  // and a tag "main" is not the branch.
  for (const std::string& candidate : {"refs/remotes/origin/" + base, "refs/heads/" + base}) {
    auto r = run_cli(repo, cmd::git_rev_list_count(candidate + "..HEAD"));
    if (!r.ok()) continue;
    if (auto n = parse_unsigned(*r)) return *n;
  }
  return 0;
}

// The current branch; "" on a detached HEAD and on a HEAD that points
// outside refs/heads (at a tag, which `git status` reads like a branch but
// no commit may move): no branch is checked out either way.
Result<std::string> probed_branch(const std::filesystem::path& repo) {
  auto branch = current_branch(repo);
  if (branch.ok()) return branch;
  auto head = run_cli(repo, cmd::git_symbolic_ref_head());
  if (head.ok() && !base::trim_view(*head).starts_with("refs/heads/")) return std::string();
  return branch;
}

}  // namespace

CheckStanding check_standing(const Json& check) {
  const std::string status = json_text(check, "status");
  if (status == "QUEUED" || status == "PENDING" || status == "IN_PROGRESS" || status == "WAITING" ||
      status == "REQUESTED") {
    return CheckStanding::Running;
  }
  std::optional<std::string> outcome = json_string(check, "conclusion");
  if (!outcome) outcome = json_string(check, "state");
  if (!outcome) return CheckStanding::Failed;
  if (*outcome == "SUCCESS" || *outcome == "NEUTRAL" || *outcome == "SKIPPED") {
    return CheckStanding::Passed;
  }
  // A commit status that an external CI or a deployment has not settled yet.
  if (*outcome == "PENDING" || *outcome == "EXPECTED") return CheckStanding::Running;
  return CheckStanding::Failed;
}

ChecksState checks_rollup(const Json& rollup) {
  if (!rollup.is_array() || rollup.empty()) return ChecksState::Unknown;
  bool failing = false;
  bool running = false;
  for (const auto& check : rollup) {
    switch (check_standing(check)) {
      case CheckStanding::Failed:
        failing = true;
        break;
      case CheckStanding::Running:
        running = true;
        break;
      case CheckStanding::Passed:
        break;
    }
  }
  if (failing) return ChecksState::Failing;
  if (running) return ChecksState::Running;
  return ChecksState::Passing;
}

bool is_open_state(const Json& value) {
  const auto state = json_string(value, "state");
  return !state || equals_ignoring_ascii_case(*state, "open");
}

std::optional<PrSummary> github_pr_summary(const Json& value) {
  const auto number = json_pr_number(value, "number");
  if (!number) return std::nullopt;
  PrSummary pr;
  pr.number = std::to_string(*number);
  pr.title = json_text(value, "title");
  pr.url = json_text(value, "url");
  const Json* rollup = json_member(value, "statusCheckRollup");
  pr.checks = rollup ? checks_rollup(*rollup) : ChecksState::Unknown;
  pr.changed_files = json_count(value, "changedFiles");
  pr.additions = json_count(value, "additions");
  pr.deletions = json_count(value, "deletions");
  const Json* commits = json_member(value, "commits");
  pr.commits = commits && commits->is_array() ? commits->size() : 0;
  return pr;
}

std::optional<PrSummary> azure_pr_summary(const Json& value) {
  const auto id = json_pr_number(value, "pullRequestId");
  if (!id) return std::nullopt;
  PrSummary pr;
  pr.number = std::to_string(*id);
  pr.title = json_text(value, "title");
  const Json* repository = json_member(value, "repository");
  const std::string web_url = repository ? json_text(*repository, "webUrl") : std::string();
  pr.url = format("{}/pullrequest/{}", web_url, pr.number);
  return pr;
}

std::pair<std::uint64_t, std::uint64_t> parse_two_counts(std::string_view text) {
  const auto pieces = split_white(text);
  const auto count = [&](std::size_t i) -> std::uint64_t {
    if (i >= pieces.size()) return 0;
    return parse_unsigned(pieces[i]).value_or(0);
  };
  return {count(0), count(1)};
}

Result<std::uint64_t> count_changed_files(const std::filesystem::path& repo) {
  // The rows the scan will list, each new file on its own.
  const auto listed = working_tree_status(repo);
  if (!listed.ok()) return err(listed.error());
  return listed->size();
}

RepoStatus probe_repo(const std::filesystem::path& repo, const ProbeOptions& options) {
  // A round probes every repository of a folder at once. Its git commands
  // keep a processor busy rather than wait, and starting processes slows the
  // whole machine: they are held to half the cores, so that the window and
  // its page keep the other half. The forge's calls, which mostly wait on
  // the network, are not held.
  static ChildSlots git_slots("git", usable_cores() / 2);
  const ChildSlotsScope held(git_slots);
  // A read that never returns (a hook that hangs) must not hold the row, the
  // round, nor outlive the application.
  const ReadLimitScope git_reads("git", options.git_time_limit);
  RepoStatus status;
  std::error_code gone;
  if (!std::filesystem::is_directory(repo, gone)) {
    // Nothing can be read of a folder that is no longer there.
    status.read_error = format("{} is no longer there", repo.string());
    return status;
  }
  // A HEAD git cannot resolve, or a status it cannot read, leaves the
  // repository unknown, never clean.
  if (auto branch = probed_branch(repo); branch.ok()) {
    status.branch = std::move(*branch);
  } else {
    status.read_error = branch.error();
  }
  if (auto changed = count_changed_files(repo); changed.ok()) {
    status.changed_files = *changed;
  } else if (!status.read_error) {
    status.read_error = changed.error();
  }
  if (auto url = origin_url(repo)) status.forge = detect_forge(*url);

  if (auto r = run_cli(repo, cmd::git_rev_list_left_right_upstream()); r.ok()) {
    std::tie(status.behind, status.ahead) = parse_two_counts(*r);
  }

  // The detected default, not the base the user may have picked: the probe
  // answers what the repository itself says.
  const std::string base = default_base_branch(repo).branch;
  status.release = read_release_info(repo, base);
  status.ahead_of_base = ahead_of_base(repo, base);
  if (on_git_facts) {
    status.forge_pending =
        status.forge.kind == ForgeKind::GitHub || status.forge.kind == ForgeKind::Azure;
    on_git_facts(status);
    status.forge_pending = false;
  }

  ForgeCalls calls{options.forge_time_limit, std::nullopt};
  if (auto current = current_pull_request(repo, status.forge, status.branch, calls); current.ok()) {
    status.current_pr = std::move(*current);
  } else {
    status.current_pr_error = current.error();
  }
  read_open_prs(repo, status.forge, status, calls);
  // An unanswered call says so even where its answer is not kept as text.
  if (calls.unanswered && !status.open_prs_error) status.open_prs_error = calls.unanswered;
  return status;
}

GitFactsFirst::GitFactsFirst(std::function<void(const RepoStatus&)> on_git)
    : previous_(std::exchange(on_git_facts, std::move(on_git))) {}

GitFactsFirst::~GitFactsFirst() { on_git_facts = std::move(previous_); }

}  // namespace quenlith::services
