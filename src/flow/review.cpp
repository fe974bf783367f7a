#include "flow/review.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/text.h"
#include "flow/analyse.h"
#include "flow/ci_log.h"
#include "flow/diff_cut.h"
#include "flow/executor.h"
#include "flow/scan_step.h"
#include "flow/scratch_dir.h"
#include "services/commands.h"
#include "services/forge.h"
#include "services/forge_json.h"
#include "services/git.h"
#include "services/probe.h"
#include "services/store.h"

namespace quenlith::flow {

namespace cmd = services::cmd;
using base::format;
using services::ForgeKind;
using services::Json;
using services::json_string;
using services::json_text;

namespace {

constexpr std::string_view kRefsHeads = "refs/heads/";
constexpr const char* kAbandonComment =
    "Closing \xE2\x80\x94 conflicts with the base branch and this run is being abandoned rather "
    "than resolved.";

StepOutcome fail(std::string message) { return StepFailed{std::move(message), {}}; }

// Once: a branch may itself be named "refs/heads/main", which is not main.
std::string strip_refs_heads(std::string ref) {
  std::string_view v = ref;
  if (v.starts_with(kRefsHeads)) v.remove_prefix(kRefsHeads.size());
  return std::string(v);
}

// A pull request's number as decimal text; none unless it is a whole JSON
// number above 0 (a negative one would reach gh as an option).
std::optional<std::string> number_text(const Json& value, std::string_view key) {
  const auto n = services::json_pr_number(value, key);
  if (!n) return std::nullopt;
  return std::to_string(*n);
}

// A number chosen outside the forge's answer goes to gh and az as an
// argument: only digits, and not 0.
bool is_pr_number(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos &&
         text.find_first_not_of('0') != std::string_view::npos;
}

// A commit's full name as GitHub gives it; it reaches git as a revision.
bool is_full_sha(std::string_view text) {
  return (text.size() == 40 || text.size() == 64) &&
         text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The base and head names come from the forge, so whoever opened the pull
// request chooses them; git reads a leading "-" as an option
// (--upload-pack=... runs a program), and an empty name is never meant.
std::optional<std::string> unusable_branch(std::string_view role, const std::string& name) {
  if (name.empty()) return format("The pull request has no {} branch name.", role);
  if (name.starts_with('-')) {
    return format(
        "Refusing the {} branch name `{}`: a name starting with \"-\" would be read by git as an "
        "option.",
        role, name);
  }
  return std::nullopt;
}

// What each step reads of the forge's answer; the rest is read past.
constexpr std::string_view kGitHubFoundKeys[] = {"number",  "state",      "baseRefName",
                                                 "title",   "url",        "headRefName",
                                                 "isDraft", "headRefOid", "isCrossRepository"};
constexpr std::string_view kAzureFoundKeys[] = {"pullRequestId", "title",      "targetRefName",
                                                "sourceRefName", "repository", "webUrl"};
constexpr std::string_view kChecksKeys[] = {
    "statusCheckRollup", "name",      "context",          "status",    "conclusion", "state",
    "detailsUrl",        "targetUrl", "mergeStateStatus", "mergeable", "headRefOid"};
// With the members of the completion options az knows, which the completion
// hands back as they are.
constexpr std::string_view kAzureHeadKeys[] = {"status",
                                               "mergeStatus",
                                               "mergeFailureMessage",
                                               "lastMergeSourceCommit",
                                               "commitId",
                                               "targetRefName",
                                               "repository",
                                               "project",
                                               "id",
                                               "completionOptions",
                                               "autoCompleteIgnoreConfigIds",
                                               "bypassPolicy",
                                               "bypassReason",
                                               "deleteSourceBranch",
                                               "mergeCommitMessage",
                                               "mergeStrategy",
                                               "squashMerge",
                                               "transitionWorkItems",
                                               "triggeredByAutoComplete"};
constexpr std::string_view kGitHubMergeKeys[] = {
    "baseRefName", "state", "mergeCommit", "oid", "headRefOid", "mergeable", "mergeStateStatus"};
constexpr std::string_view kGitHubWaitKeys[] = {"data", "repository", "pullRequest",
                                                "isInMergeQueue", "autoMergeRequest"};

std::string short_sha(const std::string& sha) { return sha.substr(0, 7); }

// Where the pull request's branch stands against the commit the user
// reviewed; `now` empty when the forge did not say.
std::string moved_head_text(const std::string& head, const std::string& now,
                            const std::string& reviewed) {
  const std::string branch = head.empty() ? std::string("Its branch") : format("`{}`", head);
  if (now.empty()) {
    return format("{} no longer ends at the reviewed commit {}.", branch, short_sha(reviewed));
  }
  return format("{} now ends at {}, not at the reviewed commit {}.", branch, short_sha(now),
                short_sha(reviewed));
}

// A merge that the moved head refused, or that would take unseen commits:
// retrying it can only fail again, the review has to be run again.
std::string not_merged_head_moved(std::string_view not_done, const std::string& head,
                                  const std::string& now, const std::string& reviewed) {
  return format(
      "{}: the pull request changed since you reviewed it. {} Run the review again (cancel this "
      "run and start it anew) to see the new commits before merging.",
      not_done, moved_head_text(head, now, reviewed));
}

// A merge into a base other than the one the diff was taken against would
// bring in commits nobody reviewed, and sync would bring the wrong branch up
// to date.
std::string not_merged_base_moved(std::string_view not_done, const std::string& now,
                                  const std::string& reviewed) {
  return format(
      "{}: its base branch is now `{}`, not `{}`, which the review compared it with. Run the "
      "review again (cancel this run and start it anew) to see what it would bring into `{}`.",
      not_done, now, reviewed, now);
}

// The reviewed base, when the merge cannot go on without it.
std::optional<std::string> base_unknown(const std::string& n, const std::string& reviewed_base) {
  if (!reviewed_base.empty()) return std::nullopt;
  return format(
      "The reviewed base branch of pull request #{} is not known, so it was not merged. Find the "
      "pull request first, then retry.",
      n);
}

StepOutcome find_pr_github(const std::string& repo, const std::string& branch,
                           const std::string& sel) {
  auto out = services::run_cli(repo, cmd::gh_pr_view_find(sel));
  if (!out.ok()) {
    const std::string& e = out.error();
    if (base::contains(e, "no pull requests found") || base::contains(e, "no open pull requests")) {
      if (sel.empty()) {
        return fail(format("No open pull request for `{}`. Run the commit flow first.", branch));
      }
      return fail(format("Pull request #{} is not open.", sel));
    }
    return fail(e);
  }
  auto parsed = services::parse_json(out.value(), kGitHubFoundKeys);
  if (!parsed.ok()) return fail(format("could not read the gh response: {}", parsed.error()));
  const Json& pr = parsed.value();

  const auto found = number_text(pr, "number");
  if (!found) {
    return fail("could not read the gh response: it holds no pull request number above 0");
  }
  const std::string& number = *found;
  if (!services::is_open_state(pr)) {
    const std::string text = format(
        "Pull request #{} for `{}` is {}. Nothing to review \xE2\x80\x94 switch to {} and pull.",
        number, branch, json_string(pr, "state").value_or("not open"),
        json_string(pr, "baseRefName").value_or("the base branch"));
    StepDone done;
    done.summary = text;
    done.detail = text;
    done.nothing_to_do = true;
    return done;
  }

  const std::string title = json_text(pr, "title");
  const std::string url = json_text(pr, "url");
  const std::string base = json_string(pr, "baseRefName").value_or("master");
  const std::string head = json_string(pr, "headRefName").value_or(branch);
  const Json* draft = services::json_member(pr, "isDraft");
  const bool is_draft = draft && draft->is_boolean() && draft->get<bool>();

  StepDone done;
  done.summary = format("#{} {}", number, title);
  done.detail = format("#{}  {}\n{}\n\n{} \xE2\x86\x92 {}{}", number, title, url, head, base,
                       is_draft ? "\n\nThis is a draft." : "");
  done.artifacts = {{"pr_number", number},
                    {"pr_title", title},
                    {"pr_url", url},
                    {"pr_base", base},
                    {"pr_head", head}};
  const Json* fork = services::json_member(pr, "isCrossRepository");
  if (fork && fork->is_boolean() && fork->get<bool>()) {
    done.artifacts.push_back({kPrHeadRef, format("refs/pull/{}/head", number)});
    done.artifacts.push_back({kPrHeadOid, json_text(pr, "headRefOid")});
  }
  return done;
}

StepOutcome find_pr_azure(const std::string& repo, const std::string& branch,
                          const std::string& sel) {
  Json pr;
  std::string head;
  if (!sel.empty()) {
    auto out = services::run_cli(repo, cmd::az_pr_show(sel));
    if (!out.ok()) return fail(out.error());
    auto parsed = services::parse_json(out.value(), kAzureFoundKeys);
    if (!parsed.ok()) return fail(format("could not read az output: {}", parsed.error()));
    pr = std::move(parsed.value());
    head = strip_refs_heads(json_string(pr, "sourceRefName").value_or(branch));
  } else {
    if (services::az_reads_as_file(branch)) {
      return fail(
          services::az_file_refusal("the branch name", branch, "Rename the branch, then retry."));
    }
    auto out = services::run_cli(repo, cmd::az_pr_list_active_for_branch(branch));
    if (!out.ok()) return fail(out.error());
    auto parsed = services::parse_json(out.value(), kAzureFoundKeys);
    if (!parsed.ok()) return fail(format("could not read az output: {}", parsed.error()));
    if (!parsed.value().is_array() || parsed.value().empty()) {
      return fail(format("No active pull request for `{}`.", branch));
    }
    pr = parsed.value().front();
    head = branch;
  }

  const auto found = number_text(pr, "pullRequestId");
  if (!found) return fail("could not read az output: it holds no pull request id above 0");
  const std::string& id = *found;
  const std::string title = json_text(pr, "title");
  const std::string base =
      strip_refs_heads(json_string(pr, "targetRefName").value_or("refs/heads/main"));
  std::string web_url;
  if (const Json* repository = services::json_member(pr, "repository")) {
    web_url = json_text(*repository, "webUrl");
  }
  const std::string url = format("{}/pullrequest/{}", web_url, id);

  StepDone done;
  done.summary = format("!{} {}", id, title);
  done.detail = format("!{}  {}\n{}\n\n{} \xE2\x86\x92 {}", id, title, url, head, base);
  done.artifacts = {{"pr_number", id},
                    {"pr_title", title},
                    {"pr_url", url},
                    {"pr_base", base},
                    {"pr_head", head}};
  return done;
}

struct FailedCheck {
  std::string name;
  std::string address;
};

// The excerpt block of one failing check in checks_detail.
std::string failed_check_block(const std::string& repo, const FailedCheck& check) {
  std::string block =
      format("\n\xE2\x94\x80\xE2\x94\x80 {} \xE2\x94\x80\xE2\x94\x80\n", check.name);
  if (const auto job = job_id_from_url(check.address)) {
    const services::Command log = cmd::gh_run_view_log_failed(*job);
    // A gh failure is used as it is: its message simply has no error marker
    // and becomes the excerpt.
    const services::RunOutput out = services::run_streamed(
        log.program, log.args, services::fs::path(repo), "", [](const std::string&) {});
    const std::string excerpt = ci_error_lines(out.output, kExcerptLinesBefore);
    block += base::is_blank(excerpt) ? std::string("(could not read the log)") : excerpt;
    block += "\n";
  } else {
    block += "(no job log for this check)\n";
  }
  if (!check.address.empty()) block += check.address + "\n";
  return block;
}

}  // namespace

StepOutcome run_find_pr(const std::string& repo, const RunState& state) {
  const services::Forge forge = services::parse_forge_key(run_var(state, "forge"));
  auto branch = services::current_branch(repo);
  if (!branch.ok()) return fail(branch.error());
  const std::string sel = base::trim(run_var(state, "selected_pr_number"));
  if (!sel.empty() && !is_pr_number(sel)) {
    return fail(format("`{}` is not a pull request number.", sel));
  }

  switch (forge.kind) {
    case ForgeKind::GitHub:
      return find_pr_github(repo, branch.value(), sel);
    case ForgeKind::Azure:
      return find_pr_azure(repo, branch.value(), sel);
    case ForgeKind::Unsupported:
    case ForgeKind::NoRemote:
      break;
  }
  return fail(format("Cannot look up pull requests on {}.", services::forge_display_name(forge)));
}

namespace {

// The checks of pull request `number` on GitHub, read with the commit they
// are of (the artifact kChecksHead).
StepOutcome read_checks(const std::string& repo, const std::string& number) {
  auto out = services::run_cli(repo, cmd::gh_pr_view_checks(number));
  if (!out.ok()) return fail(out.error());
  auto parsed = services::parse_json(out.value(), kChecksKeys);
  if (!parsed.ok()) return fail(format("could not read the gh response: {}", parsed.error()));
  const Json& pr = parsed.value();

  std::uint32_t passing = 0, failing = 0, pending = 0;
  std::vector<std::string> lines;
  std::vector<FailedCheck> failed;
  if (const Json* rollup = services::json_member(pr, "statusCheckRollup");
      rollup && rollup->is_array()) {
    for (const Json& c : *rollup) {
      const std::string name =
          json_string(c, "name").value_or(json_string(c, "context").value_or("check"));
      std::string_view word;
      switch (services::check_standing(c)) {
        case services::CheckStanding::Running:
          ++pending;
          word = "pending";
          break;
        case services::CheckStanding::Passed:
          ++passing;
          word = "pass";
          break;
        case services::CheckStanding::Failed:
          ++failing;
          word = "fail";
          // A check run links its page as detailsUrl, a status context as targetUrl.
          failed.push_back(
              {name, json_string(c, "detailsUrl").value_or(json_text(c, "targetUrl"))});
          break;
      }
      std::string padded(word);
      padded.resize(8, ' ');
      lines.push_back(format("  {} {}", padded, name));
    }
  }

  const std::string merge_state = json_string(pr, "mergeStateStatus").value_or("UNKNOWN");
  const std::string mergeable = json_string(pr, "mergeable").value_or("UNKNOWN");
  const std::string checks_state = failing > 0 ? "failing" : pending > 0 ? "pending" : "passing";
  const std::string checks_summary = format("{} passing, {} failing, {} pending\n{}", passing,
                                            failing, pending, base::join(lines, "\n"));
  std::string checks_detail;
  for (std::size_t i = 0; i < failed.size() && i < kMaxJobLogs; ++i) {
    checks_detail += failed_check_block(repo, failed[i]);
  }

  StepDone done;
  done.summary = format("{} \xC2\xB7 {}", checks_state, merge_state);
  done.detail = format("{}\n\nmergeable:   {}\nmerge state: {}\n{}", checks_summary, mergeable,
                       merge_state, checks_detail);
  done.artifacts = {{"checks_summary", checks_summary},
                    {"checks_detail", checks_detail},
                    {"checks_state", checks_state},
                    {"merge_state", merge_state},
                    {kChecksHead, json_text(pr, "headRefOid")}};
  return done;
}

// Why checks read with their head commit cannot stand beside the review of
// `reviewed`; none when they are of that commit, or nothing is reviewed yet.
std::optional<std::string> checks_not_of(const StepDone& checks, const std::string& reviewed) {
  if (reviewed.empty()) return std::nullopt;
  std::string head;
  for (const auto& [name, value] : checks.artifacts) {
    if (name == kChecksHead) head = value;
  }
  if (head == reviewed) return std::nullopt;
  if (head.empty()) {
    return format(
        "Stopped: gh did not say which commit its checks are of, and the reviewed commit is {}. "
        "Retry this step to read them again.",
        short_sha(reviewed));
  }
  return format(
      "Stopped: gh reports the checks of commit {}, not of the reviewed commit {}, so they say "
      "nothing about what would be merged. Retry this step to read them again.",
      short_sha(head), short_sha(reviewed));
}

}  // namespace

StepOutcome run_pr_status(const std::string& repo, const RunState& state) {
  const services::Forge forge = services::parse_forge_key(run_var(state, "forge"));
  if (forge.kind != ForgeKind::GitHub) {
    StepDone done;
    done.summary = "not available";
    done.detail =
        "Check status is only read from GitHub so far. Review the policies in the browser before "
        "merging.";
    done.artifacts = {{"checks_summary", "unknown \xE2\x80\x94 not read on this forge"},
                      {"checks_state", "unknown"},
                      {"merge_state", "unknown"}};
    return done;
  }

  StepOutcome checks = read_checks(repo, run_var(state, "pr_number"));
  if (!is_done(checks)) return checks;
  // Read after the diff: they must be of the commit it pinned.
  if (auto stop = checks_not_of(done_of(checks), run_var(state, "pr_head_sha"))) {
    return fail(*stop);
  }
  return checks;
}

namespace {

// The most file names a note on a cut diff lists.
constexpr std::size_t kMaxNamedFiles = 20;

std::string named_files(const std::vector<std::string>& paths) {
  std::vector<std::string> shown;
  for (std::size_t i = 0; i < paths.size() && i < kMaxNamedFiles; ++i) {
    shown.push_back(base::readable_path(paths[i]));
  }
  std::string text = base::join(shown, ", ");
  if (paths.size() > shown.size()) text += format(" and {} more", paths.size() - shown.size());
  return text;
}

// What the model is not shown of a diff longer than it is given: how much it
// sees, the file the cut falls in and the files after it. Empty for a diff it
// sees whole.
std::string model_cut_note(const DiffCut* cut) {
  if (!cut) return {};
  std::string note = format("a partial review: the model saw the first {} of {} bytes of the diff",
                            cut->shown, cut->total);
  if (!cut->cut_file.empty())
    note += format("; {} only in part", base::readable_path(cut->cut_file));
  if (!cut->not_shown.empty()) note += format("; not seen: {}", named_files(cut->not_shown));
  return note + ".";
}

}  // namespace

Result<std::string> fetched_pr_head(const std::string& repo, const std::string& head) {
  auto sha = services::run_cli(
      repo, cmd::git_rev_parse_verify_quiet(format("refs/remotes/origin/{}", head)));
  if (!sha.ok()) return sha;
  return base::trim(*sha);
}

namespace {

// The head of a fork's pull request, fetched from where GitHub keeps it: the
// commit find_pr saw, or why it cannot be reviewed.
Result<std::string> fetch_fork_head(const std::string& repo, const RunState& state,
                                    const std::string& base, const std::string& head) {
  const std::string n = run_var(state, "pr_number");
  const std::string oid = run_var(state, kPrHeadOid);
  const std::string cannot =
      format("Pull request #{} comes from a fork (its branch `{}` is not origin's)", n, head);
  if (!is_pr_number(n) || !is_full_sha(oid)) {
    return err(
        format("{}, and GitHub did not say which commit its head is, so it cannot be "
               "reviewed. Find the pull request again, then retry.",
               cannot));
  }
  if (auto fetched = services::run_cli(repo, cmd::git_fetch_origin_pull(base, n)); !fetched.ok()) {
    return err(format("{}, and its head could not be fetched from origin's refs/pull/{}/head: {}",
                      cannot, n, fetched.error()));
  }
  if (!services::ref_exists(repo, oid + "^{commit}")) {
    return err(format(
        "{}, and its head {} was not among what origin's refs/pull/{}/head brought: it changed "
        "since the pull request was found. Find the pull request again, then retry.",
        cannot, short_sha(oid), n));
  }
  return oid;
}

Result<std::string> fetch_pr_head(const std::string& repo, const RunState& state,
                                  const std::string& base, const std::string& head) {
  if (!run_var(state, kPrHeadRef).empty()) return fetch_fork_head(repo, state, base, head);
  if (auto fetched = services::run_cli(repo, cmd::git_fetch_origin(base, head)); !fetched.ok()) {
    return err(format("could not fetch {} and {} from origin: {}", base, head, fetched.error()));
  }
  return fetched_pr_head(repo, head);
}

}  // namespace

// In full: git reads "origin/main" as a tag or a local branch of that name
// before origin's branch, and one placed at the pull request's first commit
// would hide commits from the review that the merge still brings.
std::string pr_diff_range(const std::string& base, const std::string& head_sha) {
  return format("refs/remotes/origin/{}...{}", base, head_sha);
}

StepOutcome run_pr_diff(const std::string& repo, const RunState& state) {
  const std::string base = run_var(state, "pr_base");
  const std::string head = run_var(state, "pr_head");
  if (auto bad = unusable_branch("base", base)) return fail(*bad);
  if (auto bad = unusable_branch("head", head)) return fail(*bad);

  // The head is pinned to a commit before anything is read: the model reviews
  // that commit and the merge insists on it, so a later push can never ride
  // on this review.
  auto head_sha = fetch_pr_head(repo, state, base, head);
  if (!head_sha.ok()) return fail(head_sha.error());
  // The approval showed the diff of one commit; a push since then brought
  // changes the user never saw.
  if (const std::string shown = run_var(state, kShownPrHead);
      !shown.empty() && shown != *head_sha) {
    return fail(format(
        "Stopped: the pull request changed since you reviewed it. {} Retry this step to review "
        "the new diff.",
        moved_head_text(head, *head_sha, shown)));
  }
  // Checks read before the pin may be of an older commit: read again, they
  // stand beside this review only when they are of the pinned one.
  std::optional<StepDone> checks;
  if (const auto it = state.vars.find(kChecksHead);
      it != state.vars.end() && it->second != *head_sha) {
    StepOutcome again = read_checks(repo, run_var(state, "pr_number"));
    if (!is_done(again)) return again;
    if (auto stop = checks_not_of(done_of(again), *head_sha)) return fail(*stop);
    checks = std::move(done_of(again));
  }
  const std::string range = pr_diff_range(base, *head_sha);
  // The stat only feeds the summary and the detail; the diff is what matters.
  const std::string stat = services::run_cli(repo, cmd::git_diff_stat(range)).value_or("");
  auto diff = services::run_cli_kept(repo, cmd::git_diff_unified(range));
  if (!diff.ok()) {
    return fail(services::with_shallow_advice(repo, format("refs/remotes/origin/{}", base),
                                              *head_sha, diff.error()));
  }
  if (base::is_blank(diff->text)) {
    return fail(format("No difference between origin/{} and origin/{}.", base, head));
  }

  // git's stat ends with one summary line.
  const std::size_t stat_lines = base::split_lines(stat).size();
  const std::size_t files = stat_lines > 0 ? stat_lines - 1 : 0;
  const std::string stat_trimmed = base::trim(stat);

  StepDone done;
  done.summary = format("{} file(s)", files);
  done.detail = stat_trimmed;
  const auto cut = range_diff_cut(repo, range, *diff);
  done.artifacts = {{"pr_diff", services::cap_output(*diff)},
                    {"pr_stat", stat_trimmed},
                    {"pr_head_sha", *head_sha},
                    {kPrDiffCut, model_cut_note(cut.get())},
                    {kPrDiffModelNote, cut_note_for_model(cut.get())}};
  done.diff_cut = cut;
  if (checks) {
    done.detail +=
        format("\n\nThe pull request changed after its checks were read; read again for {}: {}",
               short_sha(*head_sha), checks->summary);
    for (auto& artifact : checks->artifacts) done.artifacts.push_back(std::move(artifact));
  }
  return done;
}

StepFailed abandon_remedy(const std::string& pr_number, const std::string& error, bool conflicts) {
  StepFailed failed{error, {}};
  if (conflicts) {
    const services::Command close = cmd::gh_pr_close(pr_number, kAbandonComment);
    Remedy remedy = remedy_new(format("Abandon \xE2\x80\x94 close #{} without merging", pr_number),
                               close.program, close.args);
    remedy.retry_after = false;
    failed.remedies.push_back(std::move(remedy));
  }
  return failed;
}

namespace {

std::string commits_text(std::uint64_t n) { return format("{} commit{}", n, n == 1 ? "" : "s"); }

// gh's --delete-branch also deletes the local branch of the head ("git
// branch -D"), so a commit made there and never pushed would go with it. The
// local tip must be the reviewed head or lie behind it; the error otherwise.
std::optional<std::string> local_work_at_risk(const std::string& repo, const std::string& n,
                                              const std::string& head,
                                              const std::string& reviewed_sha) {
  auto local =
      services::run_cli(repo, cmd::git_rev_parse_verify_quiet(format("refs/heads/{}", head)));
  if (!local.ok()) return std::nullopt;  // no local branch, nothing to lose
  const std::string tip = base::trim(*local);

  std::string reviewed = reviewed_sha;
  if (reviewed.empty()) {
    auto fetched = services::run_cli(
        repo, cmd::git_rev_parse_verify_quiet(format("refs/remotes/origin/{}", head)));
    if (fetched.ok()) reviewed = base::trim(*fetched);
  }
  if (reviewed.empty()) {
    return format(
        "The local branch {} cannot be checked against pull request #{}: its head was never "
        "fetched, and merging would delete the branch. Fetch the diff first, then retry.",
        head, n);
  }
  if (tip == reviewed) return std::nullopt;

  // Commits on the local branch that the reviewed head lacks: none when the
  // branch is only behind.
  auto count = services::run_cli(repo, cmd::git_rev_list_count(format("{}..{}", reviewed, tip)));
  if (!count.ok()) return count.error();
  const std::uint64_t extra = base::parse_count(*count);
  if (extra == 0) return std::nullopt;
  const bool one = extra == 1;
  return format(
      "The local branch {} has {} that {} not in pull request #{}; merging would delete {} with "
      "the branch. Move {} to another branch, then retry (pushed, {} would change the pull "
      "request, which then needs reviewing again).",
      head, commits_text(extra), one ? "is" : "are", n, one ? "it" : "them", one ? "it" : "them",
      one ? "it" : "they");
}

// What az says of the pull request now: its source's last commit, the
// branch it merges into, where it lives and how it is to be completed.
struct AzurePrNow {
  std::string status;         // "active", "completed", "abandoned"
  std::string merge_status;   // "queued", "conflicts", "rejectedByPolicy", ...
  std::string merge_failure;  // what the server said of a failed merge
  std::string head;
  std::string base;
  std::string project;     // the project's id
  std::string repository;  // the repository's id
  Json completion_options;
};

Result<AzurePrNow> azure_pr_now(const std::string& repo, const std::string& n) {
  auto shown = services::run_cli(repo, cmd::az_pr_show(n));
  if (!shown.ok()) return err(shown.error());
  auto pr = services::parse_json(*shown, kAzureHeadKeys);
  if (!pr.ok()) return err(format("could not read az output: {}", pr.error()));
  AzurePrNow now;
  now.status = json_text(*pr, "status");
  now.merge_status = json_text(*pr, "mergeStatus");
  now.merge_failure = base::trim(json_text(*pr, "mergeFailureMessage"));
  if (const Json* last = services::json_member(*pr, "lastMergeSourceCommit")) {
    now.head = json_text(*last, "commitId");
  }
  now.base = strip_refs_heads(json_text(*pr, "targetRefName"));
  if (const Json* repository = services::json_member(*pr, "repository")) {
    now.repository = json_text(*repository, "id");
    if (const Json* project = services::json_member(*repository, "project")) {
      now.project = json_text(*project, "id");
    }
  }
  if (const Json* options = services::json_member(*pr, "completionOptions");
      options && options->is_object()) {
    now.completion_options = *options;
  }
  return now;
}

// The ids az names go into a route as they are: only what an id is made of.
bool is_azure_id(std::string_view id) {
  return !id.empty() && id.front() != '-' && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Created new, readable by us alone; none when written, else why not.
std::optional<std::string> write_private_file(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::error_code(errno, std::generic_category()).message();
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int failure = errno;
      ::close(fd);
      return std::error_code(failure, std::generic_category()).message();
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return std::error_code(errno, std::generic_category()).message();
  return std::nullopt;
}

// Completes the pull request at the reviewed commit: the server completes it
// only while its source still ends there, so a push after the check before
// is refused, never merged. The options are the pull request's own, with its
// source branch deleted. The body goes in a file of ours, never as an
// argument az would read as a file name.
Result<services::KeptText> complete_azure_pr(const std::string& repo, const std::string& n,
                                             const AzurePrNow& now, const std::string& reviewed) {
  const std::string not_done = format("Pull request #{} was not completed", n);
  if (!is_azure_id(now.project) || !is_azure_id(now.repository)) {
    return err(format("{}: az did not say which project and repository it belongs to.", not_done));
  }
  const ScratchDir scratch("complete");
  if (scratch.path().empty()) {
    return err(format("{}: no private folder could be made for the request.", not_done));
  }
  const std::string file = scratch.path() + "/body.json";
  if (auto failed =
          write_private_file(file, azure_completion_body(reviewed, now.completion_options))) {
    return err(format("{}: the request could not be written: {}", not_done, *failed));
  }
  return services::run_cli_kept(repo,
                                cmd::az_pr_complete_pinned(n, now.project, now.repository, file));
}

// The pull request as it is before the completion, when that is still the
// head the review saw, into the base it was compared with; else why not.
Result<AzurePrNow> azure_pr_unmoved(const std::string& repo, const std::string& n,
                                    const std::string& head, const std::string& reviewed,
                                    const std::string& reviewed_base) {
  if (reviewed.empty()) {
    return err(format(
        "The reviewed head of pull request #{} is not known, so it was not completed. Fetch the "
        "diff first, then retry.",
        n));
  }
  if (auto unknown = base_unknown(n, reviewed_base)) return err(*unknown);
  auto now = azure_pr_now(repo, n);
  if (!now.ok()) return now;
  // Completed since (elsewhere, or a queued completion that ended): the
  // caller says at which commit, not that it was refused.
  if (now->status == "completed") return now;
  const std::string not_done = format("Pull request #{} was not completed", n);
  if (now->base != reviewed_base) {
    return err(not_merged_base_moved(not_done, now->base, reviewed_base));
  }
  if (now->head != reviewed) return err(not_merged_head_moved(not_done, head, now->head, reviewed));
  return now;
}

// Once merged ("completed" on Azure DevOps): a commit other than the reviewed
// one (a server that took the merge without its pin, or a merge made
// elsewhere) is said plainly; it is merged, and undoing that is not ours to
// do.
std::optional<std::string> merged_other(std::string_view done, std::string_view forge,
                                        const std::string& n, const std::string& head,
                                        const std::string& reviewed, const std::string& merged) {
  if (merged == reviewed) return std::nullopt;
  const std::string branch = head.empty() ? std::string("its branch") : format("`{}`", head);
  if (merged.empty()) {
    return format(
        "Pull request #{} was {}, but {} did not say which commit of {} it merged. Look at the "
        "pull request in the browser: the reviewed commit is {}.",
        n, done, forge, branch, reviewed);
  }
  return format(
      "Pull request #{} was {} at commit {} of {}, not at the reviewed commit {}: the commits "
      "pushed after the review were merged unreviewed. This cannot be undone from here; look at "
      "the pull request in the browser.",
      n, done, merged, branch, reviewed);
}

std::optional<std::string> azure_completed_other(const std::string& n, const std::string& head,
                                                 const std::string& reviewed,
                                                 const AzurePrNow& now) {
  return merged_other("completed", "Azure DevOps", n, head, reviewed, now.head);
}

// Azure DevOps takes a completion and merges afterwards: the merge status
// says how far it got ("queued" until it is tried), and the pull request
// stays active until it is done.
bool azure_merge_pending(const AzurePrNow& now) {
  return now.status == "active" &&
         (now.merge_status.empty() || now.merge_status == "notSet" ||
          now.merge_status == "queued" || now.merge_status == "succeeded");
}

// Why a pull request that is not completed is not, in the user's words.
std::string azure_not_completed(const std::string& n, const std::string& base,
                                const AzurePrNow& now) {
  if (azure_merge_pending(now)) {
    return format(
        "Pull request #{} is not completed yet: Azure DevOps has its completion queued{}. Retry "
        "this step to look again; the base branch is brought up to date only once it is "
        "completed.",
        n, now.merge_status.empty() ? "" : format(" (merge status \"{}\")", now.merge_status));
  }
  if (now.status.empty()) {
    return format(
        "Pull request #{} may not be completed: Azure DevOps did not say its status. Look at the "
        "pull request in the browser.",
        n);
  }
  const std::string not_done = format("Pull request #{} was not completed", n);
  const std::string said =
      now.merge_failure.empty() ? "" : format(" (Azure DevOps says: \"{}\")", now.merge_failure);
  if (now.status == "abandoned") return format("{}: it was abandoned.", not_done);
  if (now.merge_status == "conflicts") {
    return format(
        "{}: it conflicts with `{}`{}. Resolve the conflicts on its branch, then run the review "
        "again (cancel this run and start it anew) to review what would be merged.",
        not_done, base, said);
  }
  if (now.merge_status == "rejectedByPolicy") {
    return format("{}: a policy of `{}` refused it{}. Look at the pull request in the browser.",
                  not_done, base, said);
  }
  if (now.merge_status == "failure") {
    return format("{}: its merge failed{}. Look at the pull request in the browser.", not_done,
                  said);
  }
  return format("{}: Azure DevOps shows its status as \"{}\" and its merge status as \"{}\"{}.",
                not_done, now.status, now.merge_status, said);
}

// After the completion was taken: merged only once the pull request says it
// is completed. A completion still queued is looked at again, a few times;
// none when it is completed at the reviewed commit, else why not.
std::optional<std::string> azure_completion_end(const std::string& repo, const std::string& n,
                                                const std::string& head, const std::string& base,
                                                const std::string& reviewed,
                                                const CompletionWait& wait) {
  for (int look = 1;; ++look) {
    auto now = azure_pr_now(repo, n);
    if (!now.ok()) {
      return format(
          "Pull request #{} was asked to complete, but whether it did could not be read: "
          "{}\n\nLook at the pull request in the browser: the reviewed commit is {}.",
          n, now.error(), reviewed);
    }
    if (now->status == "completed") return azure_completed_other(n, head, reviewed, *now);
    if (!azure_merge_pending(*now) || look >= wait.looks) return azure_not_completed(n, base, *now);
    if (wait.pause) {
      wait.pause();
    } else {
      std::this_thread::sleep_for(kCompletionPause);
    }
  }
}

// What gh says of the pull request now: where it merges into, how far its
// merge got, and the head it merges.
struct GitHubPrNow {
  std::string state;  // "OPEN", "MERGED", "CLOSED"
  std::string base;
  std::string head;
  std::string merge_commit;
  std::string mergeable;    // "MERGEABLE", "CONFLICTING", "UNKNOWN"
  std::string merge_state;  // "CLEAN", "DIRTY", "BLOCKED", "BEHIND", ...
  bool queued = false;      // in the base's merge queue
  bool auto_merge = false;  // set to merge once its requirements are met
};

// Whether an open pull request waits to be merged by GitHub itself: asked of
// GitHub's API, since `pr view --json` has no word for it.
Result<GitHubPrNow> with_merge_waits(const std::string& repo, const std::string& n,
                                     GitHubPrNow now) {
  auto out = services::run_cli(repo, cmd::gh_pr_merge_waits(n));
  if (!out.ok()) return err(out.error());
  auto answer = services::parse_json(*out, kGitHubWaitKeys);
  if (!answer.ok()) return err(format("could not read the gh response: {}", answer.error()));
  const Json* pr = services::json_member(*answer, "data");
  for (const std::string_view key : {"repository", "pullRequest"}) {
    pr = pr ? services::json_member(*pr, key) : nullptr;
  }
  if (!pr || !pr->is_object()) {
    return err(format("GitHub did not say whether pull request #{} waits to be merged.", n));
  }
  const Json* queued = services::json_member(*pr, "isInMergeQueue");
  const Json* automatic = services::json_member(*pr, "autoMergeRequest");
  now.queued = queued && queued->is_boolean() && queued->get<bool>();
  now.auto_merge = automatic && automatic->is_object();
  return now;
}

Result<GitHubPrNow> github_pr_now(const std::string& repo, const std::string& n) {
  auto out = services::run_cli(repo, cmd::gh_pr_view_merge_state(n));
  if (!out.ok()) return err(out.error());
  auto pr = services::parse_json(*out, kGitHubMergeKeys);
  if (!pr.ok()) return err(format("could not read the gh response: {}", pr.error()));
  GitHubPrNow now;
  now.state = json_text(*pr, "state");
  now.base = json_text(*pr, "baseRefName");
  now.head = json_text(*pr, "headRefOid");
  if (const Json* commit = services::json_member(*pr, "mergeCommit")) {
    now.merge_commit = json_text(*commit, "oid");
  }
  now.mergeable = json_text(*pr, "mergeable");
  now.merge_state = json_text(*pr, "mergeStateStatus");
  // Only an open one can be waiting.
  if (now.state != "OPEN") return now;
  return with_merge_waits(repo, n, std::move(now));
}

// gh says "not mergeable" also of a pull request that waits for a review or
// is behind its base; only a conflict is a reason to give it up.
bool github_conflicts(const GitHubPrNow& now) {
  return now.mergeable == "CONFLICTING" || now.merge_state == "DIRTY";
}

// Nothing asked of it yet: gh's merge is what comes next. A merge queued or
// set to happen is not asked again; it is looked at.
bool github_merge_not_asked(const GitHubPrNow& now) {
  return (now.state == "OPEN" || now.state.empty()) && !now.queued && !now.auto_merge;
}

// The pull request as it is before gh's merge, when the base is still the
// one the diff was taken against and the checks shown are of the reviewed
// commit; else why the merge must not start.
Result<GitHubPrNow> github_pr_unmoved(const std::string& repo, const std::string& n,
                                      const RunState& state, const std::string& reviewed) {
  const std::string not_done = format("Pull request #{} was not merged", n);
  if (const auto it = state.vars.find(kChecksHead);
      it != state.vars.end() && !reviewed.empty() && it->second != reviewed) {
    return err(format(
        "{}: the checks shown are of commit {}, not of the reviewed commit {}. Run the review "
        "again (cancel this run and start it anew) to read the checks of what would be merged.",
        not_done, short_sha(it->second), short_sha(reviewed)));
  }
  const std::string reviewed_base = run_var(state, "pr_base");
  if (auto unknown = base_unknown(n, reviewed_base)) return err(*unknown);
  auto now = github_pr_now(repo, n);
  if (!now.ok() || now->state == "MERGED") return now;
  if (now->base != reviewed_base)
    return err(not_merged_base_moved(not_done, now->base, reviewed_base));
  return now;
}

// After gh's merge, or on a retry: merged only once the pull request says
// so and names its merge commit; none then, else what it is instead. gh
// answers a merge queue or unmet requirements by queueing the merge, and
// counts that a success.
std::optional<std::string> github_merge_end(const std::string& n, const std::string& head,
                                            const std::string& base, const std::string& reviewed,
                                            const GitHubPrNow& now, const std::string& gh_said) {
  const std::string later =
      "Retry this step to look again; the base branch is brought up to date only once it is "
      "merged.";
  if (now.state == "MERGED") {
    if (now.merge_commit.empty()) {
      return format(
          "Pull request #{} shows as merged, but GitHub did not say its merge commit, so `{}` is "
          "not brought up to date. Look at the pull request in the browser.",
          n, base);
    }
    if (reviewed.empty()) return std::nullopt;
    return merged_other("merged", "GitHub", n, head, reviewed, now.head);
  }
  if (now.state == "OPEN" && now.queued) {
    return format("Pull request #{} is not merged yet: it waits in the merge queue of `{}`. {}", n,
                  base, later);
  }
  if (now.state == "OPEN" && now.auto_merge) {
    return format(
        "Pull request #{} is not merged yet: GitHub will merge it automatically once its "
        "requirements are met. {}",
        n, later);
  }
  const std::string not_done = format("Pull request #{} was not merged", n);
  if (now.state == "CLOSED") return format("{}: it was closed.", not_done);
  if (now.state == "OPEN") {
    const std::string said = base::trim(gh_said);
    return format("{}: GitHub still shows it open{}.", not_done,
                  said.empty() ? "" : format(" (gh said: \"{}\")", said));
  }
  if (now.state.empty()) {
    return format(
        "Pull request #{} may not be merged: GitHub did not say its state. Look at the pull "
        "request in the browser.",
        n);
  }
  return format(
      "Pull request #{} may not be merged: GitHub shows its state as \"{}\". Look at the pull "
      "request in the browser.",
      n, now.state);
}

// The commit origin's `ref` points at now, asked of origin itself; none when
// that cannot be read or the ref is gone.
std::optional<std::string> remote_head(const std::string& repo, const std::string& ref) {
  auto out = services::run_cli(repo, cmd::git_ls_remote_origin(ref));
  if (!out.ok()) return std::nullopt;
  // "{sha}\t{ref}" lines; the pattern also matches refs that merely end alike.
  for (const std::string& line : base::split_lines(*out)) {
    const std::size_t tab = line.find('\t');
    if (tab != std::string::npos && line.substr(tab + 1) == ref) return line.substr(0, tab);
  }
  return std::nullopt;
}

// What gh's --delete-branch had yet to do when its local part stopped, as
// the repositories show it: "\n\nLeft undone: ..." or nothing.
std::string left_undone(const std::string& repo, const std::string& head, const std::string& base,
                        bool fork) {
  std::vector<std::string> undone;
  if (!fork) {
    if (auto current = services::current_branch(repo); current.ok() && *current == head) {
      undone.push_back(format("`{}` is still checked out, not `{}`", head, base));
    }
    if (services::ref_exists(repo, format("refs/heads/{}", head))) {
      undone.push_back(format("the local branch `{}` was not deleted", head));
    }
    if (remote_head(repo, format("refs/heads/{}", head))) {
      undone.push_back(format("origin's branch `{}` was not deleted", head));
    }
  }
  if (undone.empty()) return {};
  return format("\n\nLeft undone: {}.", base::join(undone, "; "));
}

}  // namespace

std::string azure_completion_body(const std::string& reviewed, const Json& options) {
  Json kept = options.is_object() ? options : Json::object();
  kept["deleteSourceBranch"] = true;
  const Json body = {{"status", "completed"},
                     {"lastMergeSourceCommit", {{"commitId", reviewed}}},
                     {"completionOptions", kept}};
  return services::write_compact_json(body);
}

StepOutcome run_merge(const std::string& repo, const RunState& state) {
  return run_merge_with(repo, state, {});
}

StepOutcome run_merge_with(const std::string& repo, const RunState& state,
                           const CompletionWait& wait) {
  const services::Forge forge = services::parse_forge_key(run_var(state, "forge"));
  const std::string n = run_var(state, "pr_number");
  const std::string reviewed = run_var(state, "pr_head_sha");

  // What the tool prints is only shown: held as far as it is shown.
  Result<services::KeptText> out = err("");
  switch (forge.kind) {
    case ForgeKind::GitHub: {
      const std::string head = run_var(state, "pr_head");
      if (auto bad = unusable_branch("head", head)) return fail(*bad);
      auto now = github_pr_unmoved(repo, n, state, reviewed);
      if (!now.ok()) return fail(now.error());
      out = services::KeptText{};
      const std::string base = run_var(state, "pr_base");
      // A fork's branch is not origin's: GitHub keeps its head under the
      // pull request, and gh leaves local branches alone.
      const std::string head_ref = run_var(state, kPrHeadRef);
      const bool fork = !head_ref.empty();
      std::optional<std::string> gh_failed;
      if (github_merge_not_asked(*now)) {
        if (!fork) {
          if (auto risk = local_work_at_risk(repo, n, head, reviewed)) return fail(*risk);
        }
        out = services::run_cli_kept(repo, cmd::gh_pr_merge_squash(n, reviewed));
        if (!out.ok()) gh_failed = out.error();
        // gh merges on GitHub, then works here (switches to the base, pulls,
        // deletes the branch) and exits 1 when that part fails: whether it
        // merged is read from the pull request, whatever gh's exit.
        now = github_pr_now(repo, n);
        if (!now.ok()) {
          if (gh_failed) {
            return fail(format(
                "Pull request #{} may not be merged: gh's merge failed, and the pull request could "
                "not be read after it: {}\n\ngh said: {}\n\nLook at the pull request in the "
                "browser before bringing `{}` up to date.",
                n, now.error(), *gh_failed, base));
          }
          return fail(format(
              "Pull request #{} was asked to merge, but whether it did could not be read: "
              "{}\n\nLook at the pull request in the browser before bringing `{}` up to date.",
              n, now.error(), base));
        }
        if (gh_failed && now->state != "MERGED" && !now->queued && !now->auto_merge) {
          // gh refuses a head other than the reviewed one; whatever it said,
          // a moved head is named as such, since a retry cannot get past it.
          if (!reviewed.empty()) {
            std::optional<std::string> moved;
            if (!now->head.empty()) {
              moved = now->head;
            } else {
              moved = remote_head(repo, fork ? head_ref : format("refs/heads/{}", head));
            }
            if (moved && *moved != reviewed) {
              return fail(not_merged_head_moved(format("Pull request #{} was not merged", n), head,
                                                *moved, reviewed));
            }
          }
          return abandon_remedy(n, *gh_failed, github_conflicts(*now));
        }
      }
      if (auto end = github_merge_end(n, head, base, reviewed, *now,
                                      out.ok() ? services::cap_output(*out) : std::string())) {
        return fail(*end);
      }
      if (gh_failed) {
        // Merged: what gh's local part left undone is said, and the step is
        // done (sync brings the base up to date, or says why it cannot).
        const std::string detail =
            format("Merged on GitHub, but gh did not finish its work in this repository:\n{}{}",
                   *gh_failed, left_undone(repo, head, base, fork));
        StepDone done;
        done.summary = format("merged #{}", n);
        done.detail = detail;
        done.artifacts = {{"merge_output", *gh_failed}};
        return done;
      }
      break;
    }
    case ForgeKind::Azure: {
      const std::string head = run_var(state, "pr_head");
      const std::string base = run_var(state, "pr_base");
      auto now = azure_pr_unmoved(repo, n, head, reviewed, base);
      if (!now.ok()) return fail(now.error());
      // Completed already (a queued completion that ended since this step
      // last looked, or a completion elsewhere): nothing to ask again.
      if (now->status == "completed") {
        if (auto other = azure_completed_other(n, head, reviewed, *now)) return fail(*other);
        out = services::KeptText{};
        break;
      }
      out = complete_azure_pr(repo, n, *now, reviewed);
      if (!out.ok()) {
        // Refused for a push since the check: named as such, since a retry
        // cannot get past it.
        if (auto after = azure_pr_now(repo, n);
            after.ok() && !after->head.empty() && after->head != reviewed) {
          return fail(not_merged_head_moved(format("Pull request #{} was not completed", n), head,
                                            after->head, reviewed));
        }
        return fail(out.error());
      }
      if (auto end = azure_completion_end(repo, n, head, base, reviewed, wait)) return fail(*end);
      break;
    }
    case ForgeKind::Unsupported:
    case ForgeKind::NoRemote:
      return fail(format("Cannot merge on {}.", services::forge_display_name(forge)));
  }

  StepDone done;
  done.summary = format("merged #{}", n);
  const std::string shown = services::cap_output(*out);
  done.detail = base::is_blank(shown) ? done.summary : shown;
  done.artifacts = {{"merge_output", shown}};
  return done;
}

StepOutcome run_sync(const std::string& repo, const RunState& state) {
  const std::string base = run_var(state, "pr_base");
  if (auto bad = unusable_branch("base", base)) return fail(*bad);

  // A tag or a file of the base's name is never checked out in its place: the
  // local branch, or one made from origin's when there is none yet.
  const bool local = services::ref_exists(repo, format("refs/heads/{}", base));
  auto checkout =
      services::run_cli(repo, local ? cmd::git_switch(base) : cmd::git_switch_new_tracking(base));
  if (!checkout.ok()) return fail(checkout.error());
  auto pull = services::run_cli(repo, cmd::git_pull_ff_only());
  if (!pull.ok()) return fail(pull.error());
  const std::string combined = checkout.value() + pull.value();

  StepDone done;
  done.summary = format("on {}, up to date", base);
  done.detail = base::trim(combined);
  done.artifacts = {{"sync_output", combined}};
  return done;
}

StepOutcome run_pr_step(StepKind kind, const std::string& repo,
                        [[maybe_unused]] const services::LlmConfig& llm, const RunState& state) {
  switch (kind) {
    case StepKind::FindPr:
      return run_find_pr(repo, state);
    case StepKind::PrStatus:
      return run_pr_status(repo, state);
    case StepKind::PrDiff:
      return run_pr_diff(repo, state);
    case StepKind::Analyse:
      return analyse_pr_diff(llm, state);
    case StepKind::Merge:
      return run_merge(repo, state);
    case StepKind::Sync:
      return run_sync(repo, state);
    default:
      break;
  }
  return fail("step does not belong to this flow");
}

}  // namespace quenlith::flow
