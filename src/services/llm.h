#pragma once

// The model client: one JSON object from the configured language model, and
// the check that the model answers. The only HTTP code of the system. Every
// call is blocking (callers run it on a worker), builds its own connection
// and keeps nothing; DEEPSEEK_API_KEY is read from the environment on each
// call and goes nowhere but the Authorization header.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "services/forge_json.h"
#include "services/store.h"

namespace quenlith::services {

// Total time-out of one request, connecting and reading the reply included.
inline constexpr long kLlmTimeoutSeconds = 300;

// Asks the configured provider for a JSON object shaped by `schema`. The
// system prompt gets the JSON instruction and the schema text appended; the
// user text is sent unchanged. Ok holds the decoded object with the members the
// schema names (at any depth); the reply is read as it streams by, keeping
// only its content and error fields. A prompt Ollama cut to fit its context
// window (its count of what it read is the whole window), and a reply
// stopped at the token limit before its object ended, are said as such.
Result<nlohmann::json> chat_json(const LlmConfig& config, const std::string& system,
                                 const std::string& user, const nlohmann::json& schema);

// Whether the configured model is there: pulled on the Ollama server (names
// read as Ollama reads them, "llama3.2" being "llama3.2:latest"), or offered
// to this key by the DeepSeek server. Both texts are sentences for the user:
// the Ok text reports success, the Err text the failure.
Result<std::string> check_llm(const LlmConfig& config);

// The Ollama address as the ollama command takes it in OLLAMA_HOST
// ("http://HOST:PORT", the port written out), so that a command line reaches
// the server that this client talks to; none when the command would not
// reach it the same way (https, a path, a user name, anything unusual).
std::optional<std::string> ollama_cli_host(std::string_view url);

// The address as it may be shown: without the password of a
// "http://user:secret@host" address, the user name kept ("http://user@host").
// Error texts of chat_json and check_llm show it so already.
std::string address_without_password(std::string_view url);
// What an address typed over one shown without its password stands for: the
// stored password goes back after the same user name; a typed password, or
// another user name, or none, is taken as typed.
std::string address_keeping_password(std::string_view typed, std::string_view stored);

// The JSON object in a model's reply, with a surrounding Markdown fence
// (``` or ```json) removed, holding only the members named in `keep` (at any
// depth, with all they hold).
Result<nlohmann::json> extract_json_object(std::string_view reply, JsonKeys keep);

// The string "name" of each element of a model list, in order; elements
// without one are skipped. Anything but an array gives no names.
std::vector<std::string> model_names(const nlohmann::json& models);

// "404 Not Found": the status number and its standard reason phrase (the
// number alone for a status without one).
std::string http_status_text(long status);

}  // namespace quenlith::services
