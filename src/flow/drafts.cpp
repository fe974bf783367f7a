#include "flow/drafts.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/text.h"
#include "flow/diff_cut.h"
#include "flow/executor.h"
#include "flow/scan_step.h"
#include "services/commands.h"
#include "services/llm.h"
#include "services/process.h"

namespace quenlith::flow {

using base::format;
using nlohmann::json;
namespace cmd = services::cmd;

namespace {

std::string commit_system_prompt() {
  return format(
      "You write git commit messages for {}.\n"
      "Rules:\n"
      "- `subject`: Conventional Commits (feat/fix/chore/docs/refactor/test/perf), imperative "
      "mood, at most 72 characters, no trailing period.\n"
      "- `body`: one to three short lines saying WHY the change was made. Empty string if the "
      "subject already says everything.\n"
      "- `branch`: kebab-case, prefixed with the same type and a slash (e.g. "
      "`fix/stale-lockfile`), at most 40 characters.\n"
      "Describe only what the diff actually shows. Do not invent motivation.",
      kAppPhrase);
}

std::string pr_system_prompt() {
  return format(
      "You write pull request descriptions for {}.\n"
      "Rules:\n"
      "- `title`: one line, at most 72 characters, plain language, no type prefix.\n"
      "- `body`: GitHub markdown with exactly three sections: `## What changed`, `## Why`, `## "
      "How to test`.\n"
      "- `## How to test` must name the specific screens, commands or cases this diff touches. "
      "Never write a generic checklist.\n"
      "Describe only what the diff shows.",
      kAppPhrase);
}

// An object schema whose members are all strings and all required, asked for
// in the order given. json sorts the object keys itself.
json string_object_schema(std::initializer_list<const char*> names) {
  json properties = json::object();
  json required = json::array();
  for (const char* name : names) {
    properties[name] = json{{"type", "string"}};
    required.push_back(name);
  }
  return json{{"type", "object"}, {"properties", properties}, {"required", required}};
}

// A member that is not a JSON string counts as the empty text.
std::string string_member(const json& reply, const char* key) {
  if (!reply.is_object()) return {};
  auto it = reply.find(key);
  return it != reply.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool slug_keeps(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '/' || c == '_' ||
         c == '-';
}

bool slug_trims(char c) { return c == '-' || c == '.' || c == '/'; }

// Leading parts that would make the branch name another kind of ref:
// "refs/heads/main" would become refs/heads/refs/heads/main, and "tags/v1"
// what `git rev-parse tags/v1` finds before the tag.
constexpr std::string_view kRefSpaces[] = {"refs/", "heads/", "remotes/", "tags/"};

std::string_view without_ref_spaces(std::string_view slug) {
  for (bool again = true; again;) {
    again = false;
    for (const auto space : kRefSpaces) {
      if (!slug.starts_with(space)) continue;
      slug.remove_prefix(space.size());
      again = true;
    }
  }
  return slug;
}

// HEAD and its kind (FETCH_HEAD, ORIG_HEAD): lower-cased, still the same
// file where names ignore case, and git reads that file first.
bool names_a_head(std::string_view slug) {
  return slug.find('/') == std::string_view::npos && (slug == "head" || slug.ends_with("_head"));
}

// One pass of git's rules for a ref name over a slug: no empty component
// ("//"), no component starting with "." or ending in ".lock", no "..", and
// no "." or "/" at the end. Only removes characters.
std::string git_ref_pass(std::string_view slug) {
  std::string out;
  out.reserve(slug.size());
  std::size_t from = 0;
  while (from <= slug.size()) {
    std::size_t to = slug.find('/', from);
    if (to == std::string_view::npos) to = slug.size();
    std::string part;
    for (char c : slug.substr(from, to - from)) {
      if (c == '.' && (part.empty() || part.back() == '.')) continue;
      part.push_back(c);
    }
    while (base::ends_with(part, ".lock")) part.resize(part.size() - 5);
    if (!part.empty()) {
      if (!out.empty()) out.push_back('/');
      out += part;
    }
    from = to + 1;
  }
  while (!out.empty() && (out.back() == '.' || out.back() == '/')) out.pop_back();
  return out;
}

// A name git accepts for a branch, made from a slug by taking characters
// out: "feat/x.lock" -> "feat/x", "feat/.hidden" -> "feat/hidden".
std::string git_ref_safe(std::string_view slug) {
  std::string name(slug);
  for (std::string next = git_ref_pass(name); next != name; next = git_ref_pass(name)) {
    name = std::move(next);
  }
  return name;
}

// A drafted line of at most `max` characters, and the note for the
// approval when it had to be cut (empty when it did not).
std::pair<std::string, std::string> bounded(std::string text, std::size_t max, const char* what) {
  const std::size_t n = base::char_count(text);
  if (n <= max) return {std::move(text), {}};
  // Cut where a character as the reader sees it ends: maybe a little short.
  const std::string kept = base::take_chars(text, max);
  return {base::trim(kept),
          format("The model's {} ran to {} characters: it is cut to its first {}.", what, n,
                 base::char_count(kept))};
}

bool is_hex(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

// What the pull request's text is written from, and what the model is told
// of the diff when it is cut.
struct PrChanges {
  std::string stat, diff, cut_note;
};

// The commit a short name written by this run stands for, by its full name:
// a tag or branch named like the short name would stand in for it.
Result<std::string> full_commit_name(const std::string& repo, const std::string& short_name) {
  auto named = services::run_cli(repo, cmd::git_objects_named_like(short_name));
  if (!named.ok()) return err(named.error());
  auto typed = services::run_cli(repo, cmd::git_object_types(*named));
  if (!typed.ok()) return err(typed.error());
  std::vector<std::string> commits;
  for (const std::string& line : base::split_lines(*typed)) {
    if (base::ends_with(line, " commit")) commits.push_back(line.substr(0, line.size() - 7));
  }
  if (commits.size() == 1) return commits.front();
  return err(format(commits.empty()
                        ? "The commit {} that this run made is not in the repository any more."
                        : "The short name {} of the commit this run made now fits more than one "
                          "commit, so its changes cannot be read.",
                    short_name));
}

// The user text's words on a cut diff, and the gap after them.
std::string cut_paragraph(const DiffCut* cut) {
  const std::string note = cut_note_for_model(cut);
  return note.empty() ? note : note + "\n\n";
}

// The commit this run made, holding only the files ticked at its approval,
// read as the scan reads a diff. Without one (the scan found a clean tree and
// the branch's own commits, or no commit has been made yet) the scan's stat
// and diff say what the pull request will hold.
Result<PrChanges> pr_changes(const std::string& repo, const RunState& state) {
  const std::string sha = run_var(state, "commit_sha");
  // A clean scan lists no paths: the commit step then makes no commit and
  // names the head that was already there.
  if (!is_hex(sha) || run_var(state, "commit_paths").empty()) {
    return PrChanges{services::cap_output(run_var(state, "stat")), run_var(state, "diff"),
                     cut_paragraph(cut_from_artifact(run_var(state, kDiffCut)).get())};
  }
  auto full = full_commit_name(repo, sha);
  if (!full.ok()) return err(full.error());
  const std::string range = format("{}~1..{}", *full, *full);
  // The stat of 100,000 deleted files is as long as a diff: capped as one.
  auto stat = services::run_cli_kept(repo, cmd::git_diff_stat(range));
  if (!stat.ok()) return err(stat.error());
  auto diff = services::run_cli_kept(repo, cmd::git_diff_unified(range));
  if (!diff.ok()) return err(diff.error());
  return PrChanges{base::trim(services::cap_output(*stat)), services::cap_output(*diff),
                   cut_paragraph(range_diff_cut(repo, range, *diff).get())};
}

}  // namespace

std::string trim_slug(std::string_view text) {
  while (!text.empty() && slug_trims(text.front())) text.remove_prefix(1);
  while (!text.empty() && slug_trims(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::string branch_slug(std::string_view suggestion) {
  const std::string lower = base::to_lower(base::trim_view(suggestion));
  std::string slug;
  slug.reserve(lower.size());
  // Bytes of multi-byte characters are all >= 0x80 and fall through to the
  // drop, so going byte by byte drops every character outside ASCII whole.
  for (char c : lower) {
    if (slug_keeps(c)) {
      slug.push_back(c);
    } else if (c == ' ' || c == '\t') {
      slug.push_back('-');
    }
  }
  slug = branch_rules(slug);
  if (slug.size() > kMaxBranchChars) {
    // The cut may end in "/", "." or ".lock" again; a "-" stays.
    slug.resize(kMaxBranchChars);
    slug = git_ref_safe(slug);
  }
  if (slug.empty() || names_a_head(slug)) return std::string(kFallbackBranch);
  return slug;
}

std::string branch_rules(std::string_view slug) {
  std::string name = trim_slug(without_ref_spaces(trim_slug(git_ref_safe(trim_slug(slug)))));
  return names_a_head(name) ? std::string() : name;
}

StepOutcome run_draft_commit(const services::LlmConfig& llm, const RunState& state) {
  // The stat is capped as the diff is: 100,000 deleted files make megabytes.
  const std::string user = format(
      "Diffstat:\n{}\n\n{}Diff:\n{}", services::cap_output(run_var(state, "stat")),
      cut_paragraph(cut_from_artifact(run_var(state, kDiffCut)).get()), run_var(state, "diff"));
  auto reply = services::chat_json(llm, commit_system_prompt(), user,
                                   string_object_schema({"branch", "subject", "body"}));
  if (!reply.ok()) return outcome_from_message(reply.error());

  const auto [subject, cut] = bounded(base::trim(base::one_line(string_member(*reply, "subject"))),
                                      kMaxSubjectChars, "subject");
  const std::string body = base::trim(base::without_controls(string_member(*reply, "body")));
  const std::string branch = branch_slug(string_member(*reply, "branch"));
  // A zero-width space alone would make a commit whose subject nobody sees.
  if (base::shows_nothing(subject)) {
    return outcome_from_message("model returned an empty commit subject");
  }

  StepDone done;
  done.summary = subject;
  done.detail = format("branch:  {}\nsubject: {}\n\n{}", branch, subject, body);
  if (!cut.empty()) done.detail += format("\n\n{}", cut);
  // Written also when empty: a retried draft's note is not the earlier one's.
  done.artifacts = {{"branch_name", branch},
                    {"commit_subject", subject},
                    {"commit_body", body},
                    {kSubjectCut, cut}};
  return done;
}

StepOutcome run_draft_pr(const std::string& repo, const services::LlmConfig& llm,
                         const RunState& state) {
  auto changes = pr_changes(repo, state);
  if (!changes.ok()) return outcome_from_message(changes.error());
  const std::string user =
      format("Commit subject: {}\n\nDiffstat:\n{}\n\n{}Diff:\n{}", run_var(state, "commit_subject"),
             changes->stat, changes->cut_note, changes->diff);
  auto reply =
      services::chat_json(llm, pr_system_prompt(), user, string_object_schema({"title", "body"}));
  if (!reply.ok()) return outcome_from_message(reply.error());

  // Forges refuse a longer title, and only once the branch is pushed.
  const auto [title, cut] =
      bounded(base::trim(base::one_line(string_member(*reply, "title"))), kMaxTitleChars, "title");
  const std::string body = base::trim(base::without_controls(string_member(*reply, "body")));
  if (base::shows_nothing(title)) return outcome_from_message("model returned an empty PR title");

  StepDone done;
  done.summary = title;
  done.detail = format("{}\n\n{}", title, body);
  if (!cut.empty()) done.detail += format("\n\n{}", cut);
  done.artifacts = {{"pr_title", title}, {"pr_body", body}, {kTitleCut, cut}};
  return done;
}

}  // namespace quenlith::flow
