#include "flow/preflight.h"

#include "base/text.h"
#include "flow/executor.h"
#include "services/commands.h"
#include "services/git.h"
#include "services/llm.h"
#include "services/process.h"
#include "services/store.h"

namespace quenlith::flow {

namespace cmd = services::cmd;
using base::format;
using services::ForgeKind;

namespace {

constexpr std::size_t kLabelWidth = 24;
constexpr const char* kSetForRepo = "set for this repository";
constexpr const char* kNothingTouched =
    "Preflight failed. Nothing in the repository has been touched.";
constexpr const char* kNotOnPath =
    "not found on PATH — install it, or check it is on the PATH this app inherits";
// Without brew there is no one command that installs gh everywhere.
constexpr const char* kGhHowToInstall =
    "not found on PATH — install gh with your system's package manager (the packages are listed "
    "at https://github.com/cli/cli#installation), or check it is on the PATH this app inherits";

constexpr const char* kNotSignedIn = "not authenticated — run `gh auth login`, or set GH_TOKEN";

// The sign-in checks ask about the user, not the repository, so they start
// in the application's own working folder.
const services::fs::path kAppFolder = ".";

std::string pad_label(std::string_view label) {
  std::string out(label);
  const std::size_t n = base::char_count(label);
  if (n < kLabelWidth) out.append(kLabelWidth - n, ' ');
  return out;
}

std::string first_line(std::string_view text) {
  const auto lines = base::split_lines(text);
  return lines.empty() ? std::string() : lines.front();
}

// Started with no working folder at all: only whether gh runs matters.
bool gh_starts() {
  const auto c = cmd::gh_version();
  return services::run_streamed(c.program, c.args, std::nullopt, "", {}).ok;
}

std::vector<PreflightCheck> github_checks(std::string_view origin) {
  if (!gh_starts()) {
    // Offered only where it can run.
    if (!services::on_path("brew")) return {check_failed("gh CLI", kGhHowToInstall)};
    return {check_failed_with_remedy("gh CLI", kNotOnPath,
                                     remedy_new("Install gh", "brew", {"install", "gh"}))};
  }
  // Only the origin's host counts: gh fails the whole report when any host it
  // knows has a stale login.
  const std::string host = services::github_host(origin);
  auto auth = services::run_captured(kAppFolder, cmd::gh_auth_status(host));
  if (!auth.ok() || auth->code != 0) {
    return {check_failed("gh auth", kNotSignedIn)};
  }
  std::string who = "authenticated";
  // gh writes its report on standard error.
  for (const auto& line : base::split_lines(auth->out + "\n" + auth->err)) {
    if (base::contains(line, "Logged in")) {
      who = base::trim(line);
      break;
    }
  }
  return {check_passed("gh auth", who)};
}

std::vector<PreflightCheck> azure_checks(const std::string& repo) {
  if (!services::run_cli(kAppFolder, cmd::az_version()).ok()) {
    return {check_failed("az CLI", kNotOnPath)};
  }
  std::vector<PreflightCheck> checks;
  checks.push_back(check_passed("az CLI", "installed"));

  if (services::run_cli(kAppFolder, cmd::az_extension_show_devops()).ok()) {
    checks.push_back(check_passed("azure-devops extension", "installed"));
  } else {
    const auto add = cmd::az_extension_add_devops();
    checks.push_back(check_failed_with_remedy(
        "azure-devops extension", "missing",
        remedy_new("Add the azure-devops extension", add.program, add.args)));
  }

  if (auto user = services::run_cli(kAppFolder, cmd::az_account_user()); user.ok()) {
    checks.push_back(check_passed("az login", base::trim(*user)));
  } else {
    checks.push_back(
        check_failed("az login", "not signed in — run `az login`, or set AZURE_DEVOPS_EXT_PAT"));
  }

  if (auto project = services::run_cli(repo, cmd::az_repos_list()); project.ok()) {
    checks.push_back(check_passed("azure devops auth", "can reach the project"));
  } else if (base::contains(project.error(), "you need to run the login command")) {
    checks.push_back(check_failed(
        "azure devops auth",
        "not signed in to Azure DevOps — run `az login` again, or `az devops login` with a PAT. "
        "Neither can be done from here: both need a terminal."));
  } else {
    // az can fail without a word, and then the message opens with a blank
    // line before "while running"; a blank detail would say nothing.
    std::string line = first_line(project.error());
    if (line.empty()) line = "could not reach the project";
    checks.push_back(check_failed("azure devops auth", line));
  }
  return checks;
}

}  // namespace

PreflightCheck check_passed(const std::string& label, const std::string& detail) {
  return PreflightCheck{label, detail, std::nullopt, true};
}

PreflightCheck check_failed(const std::string& label, const std::string& detail) {
  return PreflightCheck{label, detail, std::nullopt, false};
}

PreflightCheck check_failed_with_remedy(const std::string& label, const std::string& detail,
                                        const Remedy& remedy) {
  return PreflightCheck{label, detail, remedy, false};
}

std::string preflight_line(bool ok, std::string_view label, std::string_view detail) {
  return format("{}  {} {}\n", ok ? "ok  " : "FAIL", pad_label(label), detail);
}

std::vector<PreflightCheck> forge_tool_checks(const services::Forge& forge, const std::string& repo,
                                              std::string_view origin) {
  switch (forge.kind) {
    case ForgeKind::GitHub:
      return github_checks(origin);
    case ForgeKind::Azure:
      return azure_checks(repo);
    case ForgeKind::Unsupported:
      return {
          check_failed("forge", format("{} is not supported — this flow needs a GitHub or "
                                       "Azure DevOps origin. Nothing was touched.",
                                       forge.host.empty() ? base::trim_view(origin) : forge.host))};
    case ForgeKind::NoRemote:
      break;
  }
  return {check_failed("remote", "this repository has no `origin` remote")};
}

StepOutcome run_preflight(const std::string& repo, const services::LlmConfig& llm) {
  std::string report;
  std::vector<std::string> failures;
  std::vector<Remedy> remedies;

  // Every later answer is git's: an older git than the one the app is tested
  // with may read an option it does not know as a path, and say nothing.
  if (auto git = services::git_new_enough(repo); !git.ok()) {
    return outcome_from_message(format("{}\n\n{}", kNothingTouched, git.error()));
  }

  const auto url = services::origin_url(repo);
  const auto forge = url ? services::detect_forge(*url) : services::Forge::no_remote();
  // A token written into the remote's address is not shown.
  report += format("remote  {}\nforge   {}\n",
                   url ? services::address_without_password(*url) : std::string("(none)"),
                   services::forge_display_name(forge));

  // Read afresh every run, so a base picked in the workspace counts at once.
  const auto bases = services::load_repo_bases();
  const auto chosen = bases.base.find(repo);
  const bool from_settings = chosen != bases.base.end();
  const services::DefaultBase base = from_settings
                                         ? services::DefaultBase{chosen->second, kSetForRepo}
                                         : services::default_base_branch(repo);

  const auto branch = services::current_branch(repo);
  if (!branch.ok()) return outcome_from_message(branch.error());

  report += format("base    {}  ({})\nbranch  {}\n", base.branch, base.reason, *branch);
  if (services::is_protected_branch(*branch)) {
    report += format("        {} is protected — the commit node will branch off it\n", *branch);
  }

  // A detected base comes from origin's own refs; a chosen one may name a
  // branch that origin never had.
  if (from_settings) {
    if (services::ref_exists(repo, format("refs/remotes/origin/{}", base.branch))) {
      report += format("ok    base branch on origin  {}\n", base.branch);
    } else {
      const auto detected = services::default_base_branch(repo);
      const std::string message = format(
          "base branch '{}' does not exist on origin — this repo's actual default looks like "
          "'{}' ({})",
          base.branch, detected.branch, detected.reason);
      report += format("FAIL  base branch on origin  {}\n", message);
      failures.push_back(message);
    }
  }
  report += "\n";

  for (const auto& check : forge_tool_checks(forge, repo, url.value_or(""))) {
    report += preflight_line(check.ok, check.label, check.detail);
    if (check.ok) continue;
    failures.push_back(format("{}: {}", check.label, check.detail));
    if (check.remedy) remedies.push_back(*check.remedy);
  }

  const std::string& model =
      llm.kind == services::LlmKind::Ollama ? llm.ollama_model : llm.deepseek_model;
  if (auto answer = services::check_llm(llm); answer.ok()) {
    report += preflight_line(true, model, *answer);
  } else {
    report += preflight_line(false, model, answer.error());
    std::string failure = format("model: {}", answer.error());
    if (base::contains(answer.error(), "not pulled")) {
      // The pull must reach the server that was asked, whatever OLLAMA_HOST
      // this app inherited; where the command cannot, no fix is offered.
      if (const auto host = services::ollama_cli_host(llm.ollama_url)) {
        remedies.push_back(remedy_with_env(format("Pull {}", llm.ollama_model),
                                           {"OLLAMA_HOST=" + *host}, "ollama",
                                           {"pull", llm.ollama_model}));
      } else {
        failure += format(
            "\nThe ollama command cannot reach {} the way this app does: pull {} on that "
            "server itself.",
            services::address_without_password(llm.ollama_url), llm.ollama_model);
      }
    }
    failures.push_back(std::move(failure));
  }

  if (!failures.empty()) {
    return StepFailed{
        format("Preflight failed. Nothing in the repository has been touched.\n\n{}\n\n{}",
               base::join(failures, "\n"), report),
        std::move(remedies)};
  }
  StepDone done;
  done.summary = format("{} · base {}", services::forge_display_name(forge), base.branch);
  done.detail = report;
  done.artifacts = {{"remote_url", url.value_or("")},
                    {"forge", services::forge_key(forge)},
                    {"base", base.branch}};
  return done;
}

}  // namespace quenlith::flow
