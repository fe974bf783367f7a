#pragma once

// Release status of a repository: its last tag on the remote base branch, what
// landed since, and whether the repository releases from here at all.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

namespace quenlith::services {

struct ReleaseInfo {
  // "#123" references from the subjects since the tag, each once, in order of
  // first appearance (newest commit first).
  std::vector<std::string> pr_refs;
  std::optional<std::string> last_tag;
  std::uint64_t commits_since_tag = 0;
  // A tag or a release pipeline file exists; when false the rest is empty.
  bool releases_here = false;

  bool operator==(const ReleaseInfo&) const = default;
};

// The files, relative to the repository, whose presence means the repository
// releases from here, in the order they are looked for.
inline constexpr const char* kReleasePipelineFiles[] = {
    "scripts/release.sh",
    ".github/workflows/release.yml",
    ".github/workflows/release.yaml",
    "azure-pipelines-release.yml",
    "azure-pipelines-release.yaml",
    ".azuredevops/release.yml",
    ".azuredevops/release.yaml",
    ".pipelines/release.yml",
    ".pipelines/release.yaml",
};

// True when has_tag, else when any pipeline file (or folder) exists.
bool has_release_pipeline(const std::filesystem::path& repo, bool has_tag);

// "#digits" from the last "(#digits)" of each subject, without repeats.
std::vector<std::string> pr_refs_in_subjects(const std::vector<std::string>& subjects);

// The one-line release status the workspace shows. Of many references only
// the first kShownPrRefs are listed, then "and {n} more".
std::string release_status_text(const ReleaseInfo& info);
inline constexpr std::size_t kShownPrRefs = 10;

// Of a commit subject only this much is kept: a subject of 200 MB is read
// past, never held.
inline constexpr std::size_t kSubjectKept = 4096;

// The subjects of `range` (git log --format=%s), newest first, each handed
// to `on_subject` as soon as it is whole, cut to kSubjectKept bytes and not
// trimmed; `on_subject` returns false to stop reading. False when the log
// failed.
bool read_log_subjects(const std::filesystem::path& repo, const std::string& range,
                       const std::function<bool(std::string_view)>& on_subject);

// The release part of a repository probe, against "origin/{base}". Never
// fails: a failed command leaves the neutral value.
ReleaseInfo read_release_info(const std::filesystem::path& repo, const std::string& base);

}  // namespace quenlith::services
