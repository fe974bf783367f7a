#pragma once

// The configuration folder and the JSON settings files kept in it. Loading
// never fails (anything wrong gives the record's defaults); a save that fails
// says why, and the user's own choices (settings, base branches) hand that on
// to the screen. The store holds no state between calls.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "services/held_file.h"

namespace quenlith::services {

// $XDG_DATA_HOME (or $HOME/.local/share) joined with "quenlith". A relative
// XDG_DATA_HOME is ignored; without a HOME that is a full path, the home
// folder the system's user list names stands in. Empty when there is no home
// folder at all: then nothing is read (every record has its defaults) and
// every save fails saying so. Not created here.
std::filesystem::path config_dir();

// layout.json: the widths of the two resizable columns, in CSS pixels.
struct Layout {
  double sidebar = 224.0;
  double middle = 330.0;
  bool operator==(const Layout&) const = default;
};

// repos.json: recently opened folders, newest first.
struct Registry {
  std::vector<std::string> recent;
  bool operator==(const Registry&) const = default;
};

enum class LlmKind : std::uint8_t { Ollama, DeepSeek };

// "Ollama" or "DeepSeek": the name written in settings.json.
std::string llm_kind_name(LlmKind kind);

// settings.json: the model provider and each provider's address and model.
struct LlmConfig {
  LlmKind kind = LlmKind::Ollama;
  std::string ollama_url = "http://localhost:11434";
  std::string ollama_model = "qwen2.5-coder:14b";
  std::uint32_t ollama_num_ctx = 16384;
  std::string deepseek_url = "https://api.deepseek.com/v1";
  std::string deepseek_model = "deepseek-chat";
  bool operator==(const LlmConfig&) const = default;
};

// repo_bases.json: repository folder -> chosen base branch.
struct RepoBases {
  std::map<std::string, std::string> base;
  bool operator==(const RepoBases&) const = default;
};

// repo_flows.json: repository folder -> ids of the flows hidden in it.
struct RepoFlows {
  std::map<std::string, std::vector<std::string>> hidden;
  bool operator==(const RepoFlows&) const = default;
};

// --- whole files ---------------------------------------------------------------

// No configuration file a person writes comes near this size; a larger
// one is not read at all.
inline constexpr std::size_t kConfigFileCap = std::size_t{32} << 20;

// The bytes of a plain file of at most kConfigFileCap bytes, read without
// ever waiting on a pipe or a device: none when there is no file, Err (in
// plain words: "it is not a plain file", "it is larger than 32 MB", the
// system's reason) when there is one that is not read.
Result<std::optional<std::string>> read_config_bytes(const std::filesystem::path& file);

// read_config_bytes, with none also for a file that is not read.
std::optional<std::string> read_whole_file(const std::filesystem::path& file);

// Whether the bytes of an existing file may be replaced without keeping a
// copy: true when a save loses nothing of them.
using Replaceable = std::function<bool(std::string_view)>;

// Replaces `file` with `text` so that a save cut short (a full disk, a kill)
// never leaves a torn file: the text goes to a temporary file in the same
// folder (temporary_path, made new and locked while the save runs), is
// flushed, and is renamed over the old one. Temporary files of saves cut
// short are removed once their lock has been free for a minute. A symbolic link stays
// a link: its target is replaced, keeping its mode. The old content of a
// file that exists but is not `replaceable` is kept beside it, once the new
// text is written and just before the rename, under the first free name of
// "<name>.bak", "<name>.bak.1", "<name>.bak.2" ...: a name already taken is
// never written to or through, unless it is a plain file holding exactly
// those bytes, which then serves as the copy. When no copy can be made
// nothing is written. `kept`, when given, receives the name that holds the
// old content after a save that worked, and is left alone otherwise.
// Err: "Could not save {file}: {reason}".
// `as_read`, when given, is what the file held when it was read with its
// lock held (none: no file), so it is not read again.
Result<void> save_file_whole(const std::filesystem::path& file, std::string_view text,
                             const Replaceable& replaceable, std::filesystem::path* kept = nullptr,
                             const std::optional<std::string>* as_read = nullptr);

// The names a save of `file` tries for its temporary file, n from 0 to
// kTemporaryNames - 1: "<name>.tmp-<token>-<n>", where the token is random
// bytes drawn once per process, so no other copy of the application (in
// another container, on another host) writes under the same name.
inline constexpr int kTemporaryNames = 16;
std::filesystem::path temporary_path(const std::filesystem::path& file, int n);

// "Could not save {file}: {reason}", the message of every failed save.
Err save_failed(const std::filesystem::path& file, std::string_view reason);

// The lock that one read-change-write of the configuration file `name`
// holds (see update_repo_bases), taken in the folder, which is created
// first when needed. Err: "Could not save {file}: {reason}".
Result<FolderLock> lock_config(std::string_view name);

// save_file_whole of config_dir() / `name`, creating the folder first, with
// the file's lock held (see update_repo_bases).
Result<void> save_config_file(std::string_view name, std::string_view text,
                              const Replaceable& replaceable, std::filesystem::path* kept = nullptr,
                              const std::optional<std::string>* as_read = nullptr);

// The pane widths, the recent folders and the hidden flows are saved
// silently; the model settings and the base branches say why a save failed.
// A save keeps the members of the file's object that name no field, written
// after the fields byte for byte as the file has them (a number no float
// holds, an escape naming half a character, a deep value in its own
// layout); a file that does not load is kept beside it as "<name>.bak"
// first (save_file_whole). A text the next load would pass over (past
// kConfigFileCap, say) is never written: the save fails and the file keeps
// what it had.
Layout load_layout();
void save_layout(const Layout& layout);
// save_layout, saying why it failed.
Result<void> try_save_layout(const Layout& layout);
Registry load_registry();
void save_registry(const Registry& registry);
LlmConfig load_settings();
// load_settings, and why settings.json was passed over when it exists but
// cannot be used: "Not using {path}: {reason}. The default settings are
// shown instead." Empty when the file was used or there is none.
struct SettingsLoad {
  LlmConfig config;
  std::string notice;
};
SettingsLoad load_settings_noting();
// Why a settings.json text is not used; none when it is.
std::optional<std::string> settings_refusal(std::string_view text);
Result<void> save_settings(const LlmConfig& config);
RepoBases load_repo_bases();
Result<void> save_repo_bases(const RepoBases& bases);
RepoFlows load_repo_flows();
void save_repo_flows(const RepoFlows& flows);

// A record after one change, and whether the change reached its file. A
// change that did not is not in the record: it holds what the file holds.
template <class Record>
struct Updated {
  Record record;
  Result<void> saved;
  // Where the file's old content was kept, when the save kept it.
  std::filesystem::path kept;
};

// One change to the per-repository maps, made on the file as it is now and
// not on a copy loaded earlier, so that windows sharing the configuration
// folder keep each other's entries: the file is read again, `change` is
// applied, the result is saved and returned (for the caller's state). The
// read, the change and the save hold a lock on "<name>.lock" in the folder,
// so two copies of the application (also in separate containers, or on
// hosts sharing a network home) never save beside each other.
Updated<RepoBases> update_repo_bases(const std::function<void(RepoBases&)>& change);
Updated<RepoFlows> update_repo_flows(const std::function<void(RepoFlows&)>& change);
// The recent folders, changed the same way.
Updated<Registry> update_registry(const std::function<void(Registry&)>& change);

// The model settings after an edit that turned `was` into `now`: only the
// fields that differ go onto settings.json as it is now, so the fields
// another window saved meanwhile stay. Nothing is read or written when no
// field differs (the record is then `now`).
Updated<LlmConfig> update_settings(const LlmConfig& was, const LlmConfig& now);
// Sets in `onto` each field in which `now` differs from `was`.
void take_changed_fields(LlmConfig& onto, const LlmConfig& was, const LlmConfig& now);

// --- JSON text rules shared with the model client -----------------------------

// Two-space indentation, no final line break, members in the value's own
// order; ill-formed UTF-8 in strings is written as U+FFFD, never thrown on.
std::string write_pretty_json(const nlohmann::ordered_json& value);
std::string write_pretty_json(const nlohmann::json& value);
// Compact form of the same rules.
std::string write_compact_json(const nlohmann::json& value);

// One JSON value and nothing but JSON white space around it. Stricter than
// the library's default: a leading byte-order mark is refused, and nesting
// deeper than 128 containers is refused. Err holds the reader's message.
// `duplicate_top_keys`, when given, receives each key that the top-level
// object holds more than once (the value keeps the last one).
Result<nlohmann::json> read_json_value(std::string_view text,
                                       std::vector<std::string>* duplicate_top_keys = nullptr);

}  // namespace quenlith::services
