#include "flow/analyse.h"

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "flow/drafts.h"
#include "flow/review.h"
#include "services/diff_parse.h"
#include "services/llm.h"
#include "services/process.h"

namespace quenlith::flow {

using base::format;
using nlohmann::json;

namespace {

std::string review_system_prompt() {
  return format(
      "You review a pull request diff for regressions in {}.\n"
      "Report only what the diff itself shows. Rules:\n"
      "- `verdict`: `looks_safe` if you found nothing concrete, `worth_a_look` for plausible "
      "problems, `risky` for a specific likely break.\n"
      "- Each finding needs a `claim` (the defect in one sentence), a `trigger` (concrete inputs "
      "or state that produce it), and `evidence` quoted VERBATIM from the diff above. If you "
      "cannot quote the diff, do not report the finding.\n"
      "- Report nothing rather than something vague. \"Consider adding tests\" and \"verify "
      "error handling\" are not findings.",
      kAppPhrase);
}

// The words the model is offered for a verdict and a finding's severity.
constexpr std::string_view kVerdicts[] = {"looks_safe", "worth_a_look", "risky"};
constexpr std::string_view kSeverities[] = {"high", "medium", "low"};
// Shown for a word the model wrote that is none of those it was offered.
constexpr std::string_view kNotGiven = "not given";

json string_type() { return json{{"type", "string"}}; }

json string_enum(std::span<const std::string_view> values) {
  json list = json::array();
  for (const auto v : values) list.push_back(v);
  return json{{"type", "string"}, {"enum", std::move(list)}};
}

// json keeps object members in ascending key order; the arrays keep theirs.
json review_schema() {
  json finding_properties = json::object();
  finding_properties["severity"] = string_enum(kSeverities);
  for (const char* name : {"file", "claim", "trigger", "evidence"}) {
    finding_properties[name] = string_type();
  }
  json finding = json::object();
  finding["type"] = "object";
  finding["properties"] = std::move(finding_properties);
  finding["required"] = json::array({"severity", "file", "claim", "trigger", "evidence"});

  json properties = json::object();
  properties["verdict"] = string_enum(kVerdicts);
  properties["summary"] = string_type();
  properties["findings"] = json{{"type", "array"}, {"items", std::move(finding)}};

  json schema = json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = json::array({"verdict", "summary", "findings"});
  return schema;
}

// The member as text when it is a JSON string; the fallback otherwise, and
// for anything that is not an object.
std::string text_member(const json& value, const char* key, const char* fallback = "") {
  if (!value.is_object()) return fallback;
  auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

// The offered word the model's member reads as, whatever its case or the
// blanks and punctuation around it; "not given" when it reads as none, never
// another word: a "RISKY." must not reach the merge as something milder. A
// member that is missing or not a text gives the fallback.
std::string offered_word(const json& value, const char* key,
                         std::span<const std::string_view> offered, std::string_view fallback) {
  if (!value.is_object()) return std::string(fallback);
  const auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::string(fallback);
  const std::string word = base::bare_word(it->get<std::string>());
  const auto found = std::find(offered.begin(), offered.end(), word);
  return std::string(found == offered.end() ? kNotGiven : *found);
}

// One file's part of a diff: from its "diff --git " line up to the next
// one, and the paths it names on either side.
struct FilePart {
  std::string_view text;  // its hunks: the header lines are git's, not the change
  std::string old_path, new_path;
};

std::vector<FilePart> file_parts(std::string_view diff) {
  constexpr std::string_view kHeader = "diff --git ";
  std::vector<std::size_t> starts;
  for (std::size_t at = 0; at < diff.size();) {
    if (diff.substr(at).starts_with(kHeader)) starts.push_back(at);
    const std::size_t nl = diff.find('\n', at);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  std::vector<FilePart> parts;
  parts.reserve(starts.size());
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : diff.size();
    const std::string_view text = diff.substr(starts[i], end - starts[i]);
    // Only the header lines name the paths; the hunks are not needed here.
    const std::size_t hunk = text.find("\n@@ ");
    auto files = services::parse_unified_diff(
        hunk == std::string_view::npos ? text : text.substr(0, hunk + 1));
    if (files.empty()) continue;
    // "index 111..222" or "+++ b/x" quoted back proves nothing about the code.
    const std::string_view hunks =
        hunk == std::string_view::npos ? std::string_view() : text.substr(hunk + 1);
    parts.push_back({hunks, std::move(files.front().old_path), std::move(files.front().new_path)});
  }
  return parts;
}

// The model names a file as the diff shows it: its path, or the path with
// the diff's "a/" or "b/" in front.
bool names_part(std::string_view file, const FilePart& part) {
  constexpr std::string_view kNone = "/dev/null";
  const auto is = [&](std::string_view prefix, const std::string& path) {
    return path != kNone && file.size() == prefix.size() + path.size() &&
           file.starts_with(prefix) && file.substr(prefix.size()) == path;
  };
  return is("", part.old_path) || is("", part.new_path) || is("a/", part.old_path) ||
         is("b/", part.new_path);
}

// Evidence counts only where the finding says it is: in the named file's
// part of the diff. A quote of a common line ("}") from another file, or a
// file the diff does not touch, backs nothing.
bool quoted_in_file(const std::vector<FilePart>& parts, std::string_view file,
                    std::string_view evidence) {
  if (evidence.empty()) return false;
  const std::string_view named = base::trim_view(file);
  return std::any_of(parts.begin(), parts.end(), [&](const FilePart& part) {
    return names_part(named, part) && base::contains(part.text, evidence);
  });
}

}  // namespace

StepOutcome analyse_pr_diff(const services::LlmConfig& llm, const RunState& state) {
  const std::string diff = run_var(state, "pr_diff");
  // A cut diff is said to be one before it, with the files it leaves out.
  std::string cut = run_var(state, kPrDiffModelNote);
  if (!cut.empty()) cut += "\n\n";
  const std::string user =
      format("Title: {}\n\nDiffstat:\n{}\n\n{}Diff:\n{}", run_var(state, "pr_title"),
             services::cap_output(run_var(state, "pr_stat")), cut, diff);
  auto reply = services::chat_json(llm, review_system_prompt(), user, review_schema());
  if (!reply.ok()) return outcome_from_message(reply.error());

  // Shown at the merge's approval: only the three words the model was
  // offered, and its texts as one line each.
  const std::string verdict = offered_word(*reply, "verdict", kVerdicts, "worth_a_look");
  const std::string summary = base::trim(base::one_line(text_member(*reply, "summary")));
  const auto line = [](const json& f, const char* key) {
    return base::one_line(text_member(f, key));
  };

  std::vector<std::string> kept;
  std::uint32_t dropped = 0;
  const auto findings = reply->find("findings");
  if (findings != reply->end() && findings->is_array()) {
    const std::vector<FilePart> parts = file_parts(diff);
    for (const json& f : *findings) {
      const std::string evidence = base::trim(text_member(f, "evidence"));
      if (!quoted_in_file(parts, text_member(f, "file"), evidence)) {
        ++dropped;
        continue;
      }
      kept.push_back(format("[{}] {}\n     file:    {}\n     trigger: {}\n     evidence: {}",
                            offered_word(f, "severity", kSeverities, "low"), line(f, "claim"),
                            line(f, "file"), line(f, "trigger"),
                            base::without_bidi_controls(base::without_controls(evidence))));
    }
  }

  std::string analysis = summary;
  if (!kept.empty()) analysis += "\n\n" + base::join(kept, "\n\n");
  if (dropped > 0) {
    analysis +=
        format("\n\n({} finding(s) dropped — their quoted evidence was not in the diff.)", dropped);
  }

  StepDone done;
  done.summary = format("{} · {} finding(s)", verdict, kept.size());
  done.detail = analysis;
  // The verdict in the run's own row says what the model did not see, as the
  // merge's approval does.
  if (const std::string cut = run_var(state, kPrDiffCut); !cut.empty()) {
    done.summary += " · a partial review";
    done.detail = format("({})\n\n{}", cut, analysis);
  }
  done.artifacts = {
      {"verdict", verdict}, {"analysis", analysis}, {"finding_count", std::to_string(kept.size())}};
  return done;
}

}  // namespace quenlith::flow
