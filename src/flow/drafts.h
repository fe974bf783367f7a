#pragma once

// The model's drafts: a commit message with a branch name, and a pull
// request's title and description, both written from the scanned diff. The
// step bodies run_draft_commit and run_draft_pr are declared in executor.h.

#include <cstddef>
#include <string>
#include <string_view>

namespace quenlith::flow {

// What the model is told the repositories hold, in the first line of every
// prompt it gets from a flow.
inline constexpr std::string_view kAppPhrase = "a desktop application";

// The branch used when the model's suggestion leaves nothing usable.
inline constexpr std::string_view kFallbackBranch = "quenlith/change";
inline constexpr std::size_t kMaxBranchChars = 40;
// The longest drafted subject and pull-request title, in characters: a
// subject as git's one-line views show it whole, a title as forges take it.
inline constexpr std::size_t kMaxSubjectChars = 72;
inline constexpr std::size_t kMaxTitleChars = 256;
// Artifacts of the drafts: what the approval says of a subject or title cut
// to its bound; empty when nothing was cut.
inline constexpr const char* kSubjectCut = "commit_subject_cut";
inline constexpr const char* kTitleCut = "pr_title_cut";

// A branch name made of lower-case ASCII letters, digits, ".", "/", "_" and
// "-" (blanks and tabs become "-", anything else is dropped), never starting
// with "-", at most 40 characters, and one git accepts: no "..", "//", no
// component starting with "." or ending in ".lock", no "." or "/" at the
// end. It names a branch only: no leading "refs/", "heads/", "remotes/" or
// "tags/", and never HEAD. Never empty.
std::string branch_slug(std::string_view suggestion);
// What branch_slug makes of a name already made of the characters it keeps,
// but for the cut to 40: git's rules, no ref space in front, never HEAD.
// Empty when nothing usable is left.
std::string branch_rules(std::string_view slug);
// The text without "-", "." and "/" at either end.
std::string trim_slug(std::string_view text);

}  // namespace quenlith::flow
