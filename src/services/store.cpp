#include "services/store.h"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <sstream>

#include "base/text.h"

namespace quenlith::services {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

fs::path local_data_dir() {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return fs::path(x);
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h) / ".local" / "share";
  return fs::path(".");
}

constexpr int kMaxDepth = 128;
struct TooDeep {};

// The library's messages start with "[json.exception.parse_error.101] ";
// users only need the part after it.
std::string reader_message(const std::exception& e) {
  std::string_view text = e.what();
  if (base::starts_with(text, "[json.exception.")) {
    if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return base::lossy_utf8(text);
}

// --- records <-> JSON ------------------------------------------------------------

// One field of a record: its key, whether a file must hold it, and how to
// read it (false on a value of the wrong type or out of range).
struct Field {
  const char* key;
  bool required;
  std::function<bool(const json&)> read;
};

// The all-or-nothing reading rule: any error leaves the caller's defaults.
bool read_record(std::string_view text, const std::vector<Field>& fields) {
  std::vector<std::string> duplicates;
  auto value = read_json_value(text, &duplicates);
  if (!value.ok()) return false;
  const json& v = *value;
  if (v.is_object()) {
    for (const auto& key : duplicates) {
      for (const auto& f : fields) {
        if (key == f.key) return false;
      }
    }
    for (const auto& f : fields) {
      auto it = v.find(f.key);
      if (it == v.end()) {
        if (f.required) return false;
        continue;
      }
      if (!f.read(*it)) return false;
    }
    return true;
  }
  // The sequence form: the field values in field order.
  if (v.is_array()) {
    if (v.size() > fields.size()) return false;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= v.size()) {
        if (fields[i].required) return false;
        continue;
      }
      if (!fields[i].read(v[i])) return false;
    }
    return true;
  }
  return false;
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

std::string load_text(const std::string& file) {
  std::ifstream in(config_dir() / file, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  if (!base::is_valid_utf8(text)) return {};
  return text;
}

// Plain overwrite, no temporary file: a read-only file must stay as it is.
void save_text(const std::string& file, const std::string& text) {
  std::error_code ec;
  const fs::path dir = config_dir();
  fs::create_directories(dir, ec);
  std::ofstream out(dir / file, std::ios::binary | std::ios::trunc);
  if (!out) return;
  out << text;
}

template <class Record>
Record load_record(const std::string& file,
                   const std::function<std::vector<Field>(Record&)>& fields) {
  Record r;
  if (!read_record(load_text(file), fields(r))) return Record{};
  return r;
}

}  // namespace

fs::path config_dir() { return local_data_dir() / "quenlith"; }

std::string llm_kind_name(LlmKind kind) {
  return kind == LlmKind::DeepSeek ? "DeepSeek" : "Ollama";
}

// --- JSON text -------------------------------------------------------------------

std::string write_pretty_json(const ordered_json& value) {
  return value.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

std::string write_pretty_json(const json& value) {
  return value.dump(2, ' ', false, json::error_handler_t::replace);
}

std::string write_compact_json(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<json> read_json_value(std::string_view text, std::vector<std::string>* duplicate_top_keys) {
  // The library would skip it silently.
  if (base::starts_with(text, "\xEF\xBB\xBF")) {
    return err(
        "parse error at line 1, column 1: syntax error while parsing value - "
        "unexpected byte-order mark");
  }
  std::set<std::string> top_keys;
  const json::parser_callback_t callback = [&](int depth, json::parse_event_t event, json& parsed) {
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        depth >= kMaxDepth) {
      throw TooDeep{};
    }
    // Depth 1 keys belong to the top-level object.
    if (event == json::parse_event_t::key && depth == 1 && duplicate_top_keys) {
      auto key = parsed.get<std::string>();
      if (!top_keys.insert(key).second) duplicate_top_keys->push_back(std::move(key));
    }
    return true;
  };
  try {
    return json::parse(text.begin(), text.end(), callback);
  } catch (const TooDeep&) {
    return err(base::format("nesting deeper than {} levels", kMaxDepth));
  } catch (const std::exception& e) {
    return err(reader_message(e));
  }
}

// --- the five files ---------------------------------------------------------------

Layout load_layout() {
  return load_record<Layout>("layout.json", [](Layout& r) {
    return std::vector<Field>{
        {"sidebar", true, [&r](const json& v) { return read_double(v, r.sidebar); }},
        {"middle", true, [&r](const json& v) { return read_double(v, r.middle); }},
    };
  });
}

void save_layout(const Layout& layout) {
  ordered_json j = ordered_json::object();
  j["sidebar"] = layout.sidebar;
  j["middle"] = layout.middle;
  save_text("layout.json", write_pretty_json(j));
}

Registry load_registry() {
  return load_record<Registry>("repos.json", [](Registry& r) {
    return std::vector<Field>{
        {"recent", false, [&r](const json& v) { return read_strings(v, r.recent); }},
    };
  });
}

void save_registry(const Registry& registry) {
  ordered_json j = ordered_json::object();
  j["recent"] = registry.recent;
  save_text("repos.json", write_pretty_json(j));
}

LlmConfig load_settings() {
  return load_record<LlmConfig>("settings.json", [](LlmConfig& r) {
    return std::vector<Field>{
        {"kind", true, [&r](const json& v) { return read_kind(v, r.kind); }},
        {"ollama_url", true, [&r](const json& v) { return read_string(v, r.ollama_url); }},
        {"ollama_model", true, [&r](const json& v) { return read_string(v, r.ollama_model); }},
        {"ollama_num_ctx", true, [&r](const json& v) { return read_u32(v, r.ollama_num_ctx); }},
        {"deepseek_url", true, [&r](const json& v) { return read_string(v, r.deepseek_url); }},
        {"deepseek_model", true, [&r](const json& v) { return read_string(v, r.deepseek_model); }},
    };
  });
}

void save_settings(const LlmConfig& config) {
  ordered_json j = ordered_json::object();
  j["kind"] = llm_kind_name(config.kind);
  j["ollama_url"] = config.ollama_url;
  j["ollama_model"] = config.ollama_model;
  j["ollama_num_ctx"] = config.ollama_num_ctx;
  j["deepseek_url"] = config.deepseek_url;
  j["deepseek_model"] = config.deepseek_model;
  save_text("settings.json", write_pretty_json(j));
}

RepoBases load_repo_bases() {
  return load_record<RepoBases>("repo_bases.json", [](RepoBases& r) {
    return std::vector<Field>{
        {"base", false,
         [&r](const json& v) {
           if (!v.is_object()) return false;
           for (const auto& [repo, branch] : v.items()) {
             if (!branch.is_string()) return false;
             r.base[repo] = branch.get<std::string>();
           }
           return true;
         }},
    };
  });
}

void save_repo_bases(const RepoBases& bases) {
  // std::map iterates in byte order, which is the order the file wants.
  ordered_json map = ordered_json::object();
  for (const auto& [repo, branch] : bases.base) map[repo] = branch;
  ordered_json j = ordered_json::object();
  j["base"] = std::move(map);
  save_text("repo_bases.json", write_pretty_json(j));
}

RepoFlows load_repo_flows() {
  return load_record<RepoFlows>("repo_flows.json", [](RepoFlows& r) {
    return std::vector<Field>{
        {"hidden", false,
         [&r](const json& v) {
           if (!v.is_object()) return false;
           for (const auto& [repo, ids] : v.items()) {
             if (!read_strings(ids, r.hidden[repo])) return false;
           }
           return true;
         }},
    };
  });
}

void save_repo_flows(const RepoFlows& flows) {
  ordered_json map = ordered_json::object();
  for (const auto& [repo, ids] : flows.hidden) map[repo] = ids;
  ordered_json j = ordered_json::object();
  j["hidden"] = std::move(map);
  save_text("repo_flows.json", write_pretty_json(j));
}

}  // namespace quenlith::services
