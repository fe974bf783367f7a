#pragma once

// What the store's own files share: the strict scan of a JSON text, the
// members a save keeps as written, the copy kept of an old file, the
// clearing of temporary files left by saves cut short, and small helpers of
// the saves. Nothing outside the store uses these.

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "services/store.h"

namespace quenlith::services::detail {

// Why a file cannot be saved when there is no home folder to keep it in.
inline constexpr const char* kNoHome =
    "there is no home folder to keep it in (HOME is not set to a full path, and the system names "
    "none for this user)";

// --- the text of a file, as written (json_scan.cpp) ---------------------------

// One member (or element) of the top-level value.
struct RawMember {
  std::string key;         // the key read as text; for an element, empty
  std::string_view label;  // the key as written, quotes and escapes included
  std::string_view value;  // the value as written
};

struct Scanned {
  char top = 0;  // '{', '[' or 0 for any other value
  std::vector<RawMember> members;
};

// The members of `text`, or why it is not JSON, in the reader's words. The
// members' views point into `text`.
Result<Scanned> scan_json(std::string_view text);

// A value known to be valid JSON, read into a value; none when the library
// cannot hold it (a number beyond any float, half a character).
std::optional<nlohmann::json> parse_slice(std::string_view raw);

// --- members kept as written (kept_members.cpp) --------------------------------

// A member of a file's top-level object that names no field: its key and
// its value, each exactly as written.
struct KeptMember {
  std::string label;
  std::string value;
  bool operator==(const KeptMember&) const = default;
};

// The pretty text of `object` with `extra` after its own members, each as
// the file had it: laid out anew, a deep value could grow past what the
// reader takes.
std::string with_members(const nlohmann::ordered_json& object,
                         const std::vector<KeptMember>& extra);

// The members of a file's top-level object whose key `is_field` does not
// take, as written and in the file's order; none when the text is not such
// an object.
std::optional<std::vector<KeptMember>> members_not_named(
    std::string_view text, const std::function<bool(std::string_view)>& is_field);

// --- saves (atomic_save.cpp, temporaries.cpp, backups.cpp) --------------------

std::string errno_text(int code);
bool write_all(int fd, std::string_view text);

// Where a chain of links ends, also when that file does not exist yet (then
// the save creates it); none for a loop or an unreadable link.
std::optional<std::filesystem::path> link_end(std::filesystem::path path);

// Removes the temporary files that saves of `target` left when they were
// cut short.
void remove_abandoned_temporaries(const std::filesystem::path& target);

// The part of a temporary file's name no other copy of the application
// holds.
std::string process_token();

// The bytes of an existing file that the next save would lose, to be kept
// beside it first; none when there is nothing to keep.
Result<std::optional<std::string>> bytes_to_keep(const std::filesystem::path& file,
                                                 const Replaceable& replaceable,
                                                 const std::optional<std::string>* as_read);

// Where the old content of a file is kept: a copy made by this save, or
// one made before that holds the same bytes.
struct Copy {
  std::filesystem::path path;
  bool made = false;
};

// Keeps `bytes`, the old content of `file`, beside it under the first free
// name from "<name>.bak" on.
Result<Copy> keep_copy(const std::filesystem::path& file, std::string_view bytes);

}  // namespace quenlith::services::detail
