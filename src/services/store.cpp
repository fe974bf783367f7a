// The five configuration files: each record, how its file is read, and how
// a change to it is saved.

#include "services/store.h"

#include <functional>
#include <limits>

#include "base/text.h"
#include "services/held_file.h"
#include "services/store_parts.h"

namespace quenlith::services {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

using namespace detail;

namespace {

// --- records <-> JSON ------------------------------------------------------------

// One field of a record: its key, whether a file must hold it, how to read
// it (false on a value of the wrong type or out of range), and what its
// value must be, for the user.
struct Field {
  const char* key;
  bool required;
  std::function<bool(const json&)> read;
  const char* must;
};

using Refusal = std::optional<std::string>;

Refusal wrong_value(const Field& f) { return base::format("`{}` must be {}", f.key, f.must); }

// The all-or-nothing reading rule: any error leaves the caller's defaults.
// Says why the text is not used; none when it is. Only the record's own
// fields are read into values.
Refusal read_record(std::string_view text, const std::vector<Field>& fields) {
  Result<Scanned> scanned = scan_json(text);
  if (!scanned.ok()) return scanned.error();
  const std::vector<RawMember>& members = scanned->members;
  const auto read = [](const Field& f, std::string_view raw) {
    std::optional<json> v = parse_slice(raw);
    return v && f.read(*v);
  };
  if (scanned->top == '{') {
    for (const Field& f : fields) {
      const RawMember* found = nullptr;
      for (const RawMember& m : members) {
        if (m.key != f.key) continue;
        if (found) return base::format("`{}` is given twice", f.key);
        found = &m;
      }
      if (!found) {
        if (f.required) return base::format("`{}` is missing", f.key);
        continue;
      }
      if (!read(f, found->value)) return wrong_value(f);
    }
    return std::nullopt;
  }
  // The sequence form: the field values in field order.
  if (scanned->top == '[') {
    if (members.size() > fields.size()) {
      return base::format("its list holds {} values, more than the {} it can", members.size(),
                          fields.size());
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= members.size()) {
        if (fields[i].required) return base::format("`{}` is missing", fields[i].key);
        continue;
      }
      if (!read(fields[i], members[i].value)) return wrong_value(fields[i]);
    }
    return std::nullopt;
  }
  return std::string("it is not a JSON object");
}

bool read_double(const json& v, double& out) {
  if (!v.is_number()) return false;
  out = v.get<double>();
  return true;
}

bool read_u32(const json& v, std::uint32_t& out) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<std::uint32_t>::max()) return false;
    out = static_cast<std::uint32_t>(n);
    return true;
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n < 0 || n > std::numeric_limits<std::uint32_t>::max()) return false;
    out = static_cast<std::uint32_t>(n);
    return true;
  }
  return false;
}

bool read_string(const json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool read_strings(const json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return false;
  std::vector<std::string> items;
  for (const auto& e : v) {
    if (!e.is_string()) return false;
    items.push_back(e.get<std::string>());
  }
  out = std::move(items);
  return true;
}

bool read_kind(const json& v, LlmKind& out) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  if (s == "Ollama") {
    out = LlmKind::Ollama;
  } else if (s == "DeepSeek") {
    out = LlmKind::DeepSeek;
  } else {
    return false;
  }
  return true;
}

template <class Record>
using Fields = std::vector<Field> (*)(Record&);

template <class Record>
Refusal refusal_as(std::string_view text, Fields<Record> fields) {
  if (!base::is_valid_utf8(text)) return std::string("it is not valid UTF-8");
  Record r;
  return read_record(text, fields(r));
}

template <class Record>
bool loads_as(std::string_view text, Fields<Record> fields) {
  return !refusal_as<Record>(text, fields);
}

// A record read from its file, and why the file was passed over: none when
// it was used or there is none.
template <class Record>
struct Loaded {
  Record record;
  Refusal refusal;
};

template <class Record>
Loaded<Record> load_record_noting(const std::string& file, Fields<Record> fields) {
  if (config_dir().empty()) return {Record{}, std::nullopt};
  Result<std::optional<std::string>> text = read_config_bytes(config_dir() / file);
  if (!text.ok()) return {Record{}, text.error()};
  if (!*text) return {Record{}, std::nullopt};
  if (!base::is_valid_utf8(**text)) return {Record{}, std::string("it is not valid UTF-8")};
  Record r;
  if (Refusal why = read_record(**text, fields(r))) return {Record{}, std::move(why)};
  return {std::move(r), std::nullopt};
}

template <class Record>
Record load_record(const std::string& file, Fields<Record> fields) {
  return load_record_noting<Record>(file, fields).record;
}

template <class Record>
bool is_field(std::string_view key, Fields<Record> fields) {
  Record r;
  for (const Field& f : fields(r)) {
    if (key == f.key) return true;
  }
  return false;
}

// "36.1 MB": a size for the user.
std::string mega_bytes(std::size_t size) {
  const std::size_t tenths = (size * 10 + (std::size_t{1} << 19)) >> 20;
  return base::format("{}.{} MB", tenths / 10, tenths % 10);
}

// The members of a file's top-level object that name no field, as written
// and in the file's order; none when the text is not such an object.
template <class Record>
std::optional<std::vector<KeptMember>> unknown_members(std::string_view text,
                                                       Fields<Record> fields) {
  return members_not_named(
      text, [fields](std::string_view key) { return is_field<Record>(key, fields); });
}

// Writes `record` (its known fields, in order) with the members of the file
// that name no field after them, each as written: keys written by a newer
// version or by hand stay, a number of any size with them. A file that does
// not load, or whose other members changed since they were read, is kept
// beside the save first. A text the next load would pass over (past the
// size cap, say) is never written: the save fails and the file stays.
// Called with the file's lock held.
// `old`, when given, is the file as read with its lock held: it is not read
// again.
template <class Record>
Result<void> save_record_locked(const std::string& file, const ordered_json& record,
                                Fields<Record> fields, fs::path* kept,
                                const Result<std::optional<std::string>>* old = nullptr) {
  std::vector<KeptMember> carried;
  const fs::path path = config_dir() / file;
  const Result<std::optional<std::string>> read =
      old ? Result<std::optional<std::string>>(std::optional<std::string>())
          : read_config_bytes(path);
  const Result<std::optional<std::string>>& bytes = old ? *old : read;
  const bool loads = bytes.ok() && *bytes && loads_as<Record>(**bytes, fields);
  if (loads) {
    if (std::optional<std::vector<KeptMember>> extra = unknown_members<Record>(**bytes, fields)) {
      carried = std::move(*extra);
    }
  }
  const std::string text = with_members(record, carried);
  if (text.size() > kConfigFileCap) {
    return save_failed(path, base::format("it would take {}, more than the {} MB it may hold",
                                          mega_bytes(text.size()), kConfigFileCap >> 20));
  }
  if (Refusal why = refusal_as<Record>(text, fields)) {
    return save_failed(path, base::format("what it would hold could not be read back: {}", *why));
  }
  if (old && old->ok()) {
    // What a save would lose of those bytes is known already: nothing when
    // they load, since their unknown members are carried.
    return save_config_file(
        file, text, [loads](std::string_view) { return loads; }, kept, &old->value());
  }
  return save_config_file(
      file, text,
      [fields, &carried](std::string_view old) {
        return loads_as<Record>(old, fields) && unknown_members<Record>(old, fields) == carried;
      },
      kept);
}

template <class Record>
Result<void> save_record(const std::string& file, const ordered_json& record, Fields<Record> fields,
                         fs::path* kept = nullptr) {
  if (config_dir().empty()) return save_failed(fs::path(file), kNoHome);
  Result<FolderLock> lock = lock_config(file);
  if (!lock.ok()) return err(lock.error());
  return save_record_locked<Record>(file, record, fields, kept);
}

}  // namespace

std::string llm_kind_name(LlmKind kind) {
  return kind == LlmKind::DeepSeek ? "DeepSeek" : "Ollama";
}

// --- the five files ---------------------------------------------------------------

namespace {

std::vector<Field> layout_fields(Layout& r) {
  return {
      {"sidebar", true, [&r](const json& v) { return read_double(v, r.sidebar); }, "a number"},
      {"middle", true, [&r](const json& v) { return read_double(v, r.middle); }, "a number"},
  };
}

std::vector<Field> registry_fields(Registry& r) {
  return {
      {"recent", false, [&r](const json& v) { return read_strings(v, r.recent); },
       "a list of strings"},
  };
}

std::vector<Field> settings_fields(LlmConfig& r) {
  return {
      {"kind", true, [&r](const json& v) { return read_kind(v, r.kind); },
       "\"Ollama\" or \"DeepSeek\""},
      {"ollama_url", true, [&r](const json& v) { return read_string(v, r.ollama_url); },
       "a string"},
      {"ollama_model", true, [&r](const json& v) { return read_string(v, r.ollama_model); },
       "a string"},
      {"ollama_num_ctx", true, [&r](const json& v) { return read_u32(v, r.ollama_num_ctx); },
       "a whole number from 0 to 4294967295"},
      {"deepseek_url", true, [&r](const json& v) { return read_string(v, r.deepseek_url); },
       "a string"},
      {"deepseek_model", true, [&r](const json& v) { return read_string(v, r.deepseek_model); },
       "a string"},
  };
}

std::vector<Field> repo_bases_fields(RepoBases& r) {
  return {
      {"base", false,
       [&r](const json& v) {
         if (!v.is_object()) return false;
         for (const auto& [repo, branch] : v.items()) {
           if (!branch.is_string()) return false;
           r.base[repo] = branch.get<std::string>();
         }
         return true;
       },
       "an object of strings"},
  };
}

std::vector<Field> repo_flows_fields(RepoFlows& r) {
  return {
      {"hidden", false,
       [&r](const json& v) {
         if (!v.is_object()) return false;
         for (const auto& [repo, ids] : v.items()) {
           if (!read_strings(ids, r.hidden[repo])) return false;
         }
         return true;
       },
       "an object of lists of strings"},
  };
}

// An object of `items` already in key order, built in one pass: adding a
// member through the ordered map's own insert searches every member first.
template <class Map>
ordered_json sorted_object(const Map& items) {
  ordered_json object = ordered_json::object();
  auto& members =
      static_cast<ordered_json::object_t::Container&>(*object.get_ptr<ordered_json::object_t*>());
  members.reserve(items.size());
  for (const auto& [key, value] : items) members.emplace_back(key, value);
  return object;
}

ordered_json settings_json(const LlmConfig& config) {
  ordered_json j = ordered_json::object();
  j["kind"] = llm_kind_name(config.kind);
  j["ollama_url"] = config.ollama_url;
  j["ollama_model"] = config.ollama_model;
  j["ollama_num_ctx"] = config.ollama_num_ctx;
  j["deepseek_url"] = config.deepseek_url;
  j["deepseek_model"] = config.deepseek_model;
  return j;
}

// std::map iterates in byte order, which is the order the file wants.
ordered_json repo_bases_json(const RepoBases& bases) {
  ordered_json j = ordered_json::object();
  j["base"] = sorted_object(bases.base);
  return j;
}

ordered_json registry_json(const Registry& registry) {
  ordered_json j = ordered_json::object();
  j["recent"] = registry.recent;
  return j;
}

ordered_json repo_flows_json(const RepoFlows& flows) {
  ordered_json j = ordered_json::object();
  j["hidden"] = sorted_object(flows.hidden);
  return j;
}

Result<void> save_settings_keeping(const LlmConfig& config, fs::path* kept) {
  return save_record<LlmConfig>("settings.json", settings_json(config), settings_fields, kept);
}

}  // namespace

Layout load_layout() { return load_record<Layout>("layout.json", layout_fields); }

void save_layout(const Layout& layout) { (void)try_save_layout(layout); }

Result<void> try_save_layout(const Layout& layout) {
  ordered_json j = ordered_json::object();
  j["sidebar"] = layout.sidebar;
  j["middle"] = layout.middle;
  return save_record<Layout>("layout.json", std::move(j), layout_fields);
}

Registry load_registry() { return load_record<Registry>("repos.json", registry_fields); }

void save_registry(const Registry& registry) {
  (void)save_record<Registry>("repos.json", registry_json(registry), registry_fields);
}

LlmConfig load_settings() { return load_settings_noting().config; }

SettingsLoad load_settings_noting() {
  Loaded<LlmConfig> loaded = load_record_noting<LlmConfig>("settings.json", settings_fields);
  if (!loaded.refusal) return {std::move(loaded.record), {}};
  return {std::move(loaded.record),
          base::format("Not using {}: {}. The default settings are shown instead.",
                       (config_dir() / "settings.json").string(), *loaded.refusal)};
}

std::optional<std::string> settings_refusal(std::string_view text) {
  return refusal_as<LlmConfig>(text, settings_fields);
}

Result<void> save_settings(const LlmConfig& config) {
  return save_settings_keeping(config, nullptr);
}

RepoBases load_repo_bases() { return load_record<RepoBases>("repo_bases.json", repo_bases_fields); }

Result<void> save_repo_bases(const RepoBases& bases) {
  return save_record<RepoBases>("repo_bases.json", repo_bases_json(bases), repo_bases_fields);
}

RepoFlows load_repo_flows() { return load_record<RepoFlows>("repo_flows.json", repo_flows_fields); }

void save_repo_flows(const RepoFlows& flows) {
  (void)save_record<RepoFlows>("repo_flows.json", repo_flows_json(flows), repo_flows_fields);
}

namespace {

// Held from the read to the rename, the file's lock makes another copy's
// change wait and then go onto this one's, not beside it. The file is read
// once: the record and what the save keeps come from the same bytes.
template <class Record>
Updated<Record> update_record(const std::string& file, Fields<Record> fields,
                              ordered_json (*to_json)(const Record&),
                              const std::function<void(Record&)>& change) {
  Result<FolderLock> lock = lock_config(file);
  const Result<std::optional<std::string>> old =
      config_dir().empty() ? Result<std::optional<std::string>>(std::optional<std::string>())
                           : read_config_bytes(config_dir() / file);
  Record r;
  if (old.ok() && *old && base::is_valid_utf8(**old)) {
    Record read;
    if (!read_record(**old, fields(read))) r = std::move(read);
  }
  // A change that did not reach the file is not in the record: the caller
  // shows what the file holds.
  if (!lock.ok()) return {std::move(r), err(lock.error())};
  Record changed = r;
  change(changed);
  fs::path kept;
  Result<void> saved = save_record_locked<Record>(file, to_json(changed), fields, &kept, &old);
  if (!saved.ok()) return {std::move(r), std::move(saved)};
  return {std::move(changed), std::move(saved), std::move(kept)};
}

}  // namespace

Updated<RepoBases> update_repo_bases(const std::function<void(RepoBases&)>& change) {
  return update_record<RepoBases>("repo_bases.json", repo_bases_fields, repo_bases_json, change);
}

Updated<RepoFlows> update_repo_flows(const std::function<void(RepoFlows&)>& change) {
  return update_record<RepoFlows>("repo_flows.json", repo_flows_fields, repo_flows_json, change);
}

Updated<Registry> update_registry(const std::function<void(Registry&)>& change) {
  return update_record<Registry>("repos.json", registry_fields, registry_json, change);
}

Updated<LlmConfig> update_settings(const LlmConfig& was, const LlmConfig& now) {
  if (was == now) return {now, {}};
  return update_record<LlmConfig>("settings.json", settings_fields, settings_json,
                                  [&](LlmConfig& file) { take_changed_fields(file, was, now); });
}

void take_changed_fields(LlmConfig& onto, const LlmConfig& was, const LlmConfig& now) {
  const auto take = [&](auto LlmConfig::*field) {
    if (now.*field != was.*field) onto.*field = now.*field;
  };
  take(&LlmConfig::kind);
  take(&LlmConfig::ollama_url);
  take(&LlmConfig::ollama_model);
  take(&LlmConfig::ollama_num_ctx);
  take(&LlmConfig::deepseek_url);
  take(&LlmConfig::deepseek_model);
}

}  // namespace quenlith::services
