#pragma once

// The configuration folder and the JSON settings files kept in it. Loading
// never fails (anything wrong gives the record's defaults) and saving reports
// nothing; the store holds no state between calls.

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quenlith::services {

// $XDG_DATA_HOME (or $HOME/.local/share) joined with "quenlith"; "." in
// place of the data folder when neither is known. Not created here.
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

Layout load_layout();
void save_layout(const Layout& layout);
Registry load_registry();
void save_registry(const Registry& registry);
LlmConfig load_settings();
void save_settings(const LlmConfig& config);
RepoBases load_repo_bases();
void save_repo_bases(const RepoBases& bases);
RepoFlows load_repo_flows();
void save_repo_flows(const RepoFlows& flows);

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
