#include "services/llm.h"

#include <curl/curl.h>
#include <signal.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "base/text.h"
#include "services/forge_json.h"
#include "services/process.h"

namespace quenlith::services {

using base::format;
using nlohmann::json;

namespace {

constexpr std::string_view kJsonInstruction =
    "\n\nReply with a single JSON object matching this schema, and nothing else — no prose, "
    "no markdown fence:\n";
constexpr std::string_view kKeyVar = "DEEPSEEK_API_KEY";
constexpr std::string_view kFence = "```";

// What the client reads of a reply: the message's content and the error
// fields. Every other member is read past as the text streams by, so a
// reply of any shape costs what reading it costs.
constexpr std::string_view kReplyKeys[] = {
    "choices", "message", "content", "error", "done_reason", "finish_reason", "prompt_eval_count"};
constexpr std::string_view kModelListKeys[] = {"models", "name"};
constexpr std::string_view kOpenAiModelListKeys[] = {"data", "id"};

// Every property name of a schema, at any depth: what is kept of the
// model's object.
void collect_schema_keys(const json& schema, std::vector<std::string>& keys) {
  if (!schema.is_object()) return;
  if (auto props = schema.find("properties"); props != schema.end() && props->is_object()) {
    for (const auto& [name, sub] : props->items()) {
      if (std::find(keys.begin(), keys.end(), name) == keys.end()) keys.push_back(name);
      collect_schema_keys(sub, keys);
    }
  }
  if (auto items = schema.find("items"); items != schema.end()) collect_schema_keys(*items, keys);
}

// The user information of an address ("user:secret" of
// "http://user:secret@host/"), as written; none when it has none. It ends
// at the last "@", or at the first of the last run of them: of
// "user:secret@@host" only "secret" is the password, and the address is
// shown with both "@" as written.
std::optional<std::string_view> userinfo_of(std::string_view url) {
  std::size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  const std::string_view authority = url.substr(start, url.find_first_of("/?#", start) - start);
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  while (at > 0 && authority[at - 1] == '@') --at;
  return authority.substr(0, at);
}

// The user information when it holds a password, and where that begins.
struct WrittenPassword {
  std::string_view userinfo;
  std::size_t colon = 0;  // within userinfo
};

std::optional<WrittenPassword> written_password(std::string_view url) {
  const auto userinfo = userinfo_of(url);
  if (!userinfo) return std::nullopt;
  const std::size_t colon = userinfo->find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return WrittenPassword{*userinfo, colon};
}

// The text with the password of `url`, wherever the address appears in it
// as written, left out: curl's own errors may quote the address too.
std::string hide_password(std::string_view text, std::string_view url) {
  const auto written = written_password(url);
  if (!written) return std::string(text);
  return base::replace_all(text, format("{}@", written->userinfo),
                           format("{}@", written->userinfo.substr(0, written->colon)));
}

// --- the API key -------------------------------------------------------------------

// Missing, empty or not UTF-8 counts as not set; otherwise used as it is.
std::optional<std::string> api_key() {
  const char* v = std::getenv(kKeyVar.data());
  if (!v || !*v) return std::nullopt;
  std::string key(v);
  if (!base::is_valid_utf8(key)) return std::nullopt;
  return key;
}

// A server may echo what it was sent, as it is or inside a JSON string; the
// key must not reach the user's screen that way either. Hidden before any
// cut, so no part of it survives at the edge of one.
std::string redact(std::string text, const std::string& key) {
  if (key.empty()) return text;
  for (const bool ascii : {false, true}) {
    std::string quoted = json(key).dump(-1, ' ', ascii, json::error_handler_t::replace);
    const std::string escaped = quoted.substr(1, quoted.size() - 2);
    if (escaped != key) text = base::replace_all(text, escaped, "[redacted]");
  }
  return base::replace_all(text, key, "[redacted]");
}

// Control characters (tab excepted) would end the header line and smuggle
// more lines into the request.
bool fits_in_header(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

constexpr std::string_view kKeyNotSendable =
    "the API key holds a control character and cannot be sent in a header";

// --- HTTP ---------------------------------------------------------------------------

struct HttpReply {
  long status = 0;
  std::string body;  // raw bytes
  std::string content_type;
  std::string location;                   // where a redirect points, as the client resolved it
  std::optional<std::string> read_error;  // the reply broke off after its status
  bool too_large = false;                 // ... because it passed kReplyCap
};

struct HttpOutcome {
  enum class Kind { NoClient, NotSent, Replied } kind = Kind::NotSent;
  std::string error;  // NoClient and NotSent
  HttpReply reply;
};

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::signal(SIGPIPE, SIG_IGN);
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

// Far above any answer a flow asks for; a reply past it is not read on.
constexpr std::size_t kReplyCapMb = 32;
constexpr std::size_t kReplyCap = kReplyCapMb * 1024 * 1024;

struct BodySink {
  std::string body;
  bool too_large = false;
};

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* out) {
  auto* sink = static_cast<BodySink*>(out);
  const std::size_t n = size * count;
  if (sink->body.size() + n > kReplyCap) {
    sink->too_large = true;
    return 0;  // curl ends the transfer with a write error
  }
  sink->body.append(data, n);
  return n;
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// One request on a fresh handle: nothing is shared or reused between calls.
HttpOutcome http_request(const std::string& url, const std::optional<std::string>& post_body,
                         const std::optional<std::string>& bearer) {
  global_init_once();
  HttpOutcome out;
  std::unique_ptr<CURL, CurlDeleter> h(curl_easy_init());
  if (!h) {
    out.kind = HttpOutcome::Kind::NoClient;
    out.error = "could not create a curl handle";
    return out;
  }
  char errbuf[CURL_ERROR_SIZE] = {};
  BodySink body;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  const auto add_header = [&](const std::string& line) {
    curl_slist* l = curl_slist_append(headers.get(), line.c_str());
    if (l) {
      (void)headers.release();
      headers.reset(l);
    }
    return l != nullptr;
  };

  CURLcode rc = CURLE_OK;
  const auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(h.get(), opt, value);
  };
  set(CURLOPT_ERRORBUFFER, errbuf);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_TIMEOUT, kLlmTimeoutSeconds);
  // A redirect must never carry the bearer key to another host.
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_WRITEFUNCTION, &append_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&body));
  bool headers_ok = true;
  if (bearer) headers_ok = headers_ok && add_header("Authorization: Bearer " + *bearer);
  if (post_body) {
    headers_ok = headers_ok && add_header("Content-Type: application/json");
    // Without this, bodies over 1 KiB wait for a "100 Continue" first.
    headers_ok = headers_ok && add_header("Expect:");
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDS, post_body->data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
  if (headers) set(CURLOPT_HTTPHEADER, headers.get());
  if (rc != CURLE_OK || !headers_ok) {
    out.kind = HttpOutcome::Kind::NoClient;
    out.error = rc != CURLE_OK ? curl_easy_strerror(rc) : "out of memory";
    return out;
  }

  rc = curl_easy_perform(h.get());
  long status = 0;
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
  const char* ctype = nullptr;
  curl_easy_getinfo(h.get(), CURLINFO_CONTENT_TYPE, &ctype);
  const char* location = nullptr;
  curl_easy_getinfo(h.get(), CURLINFO_REDIRECT_URL, &location);
  const std::string error = base::lossy_utf8(errbuf[0] ? errbuf : curl_easy_strerror(rc));
  if (rc != CURLE_OK && status == 0) {
    out.kind = HttpOutcome::Kind::NotSent;
    out.error = error;
    return out;
  }
  out.kind = HttpOutcome::Kind::Replied;
  out.reply.status = status;
  out.reply.content_type = ctype ? ctype : "";
  out.reply.location = location ? location : "";
  if (rc == CURLE_OK) {
    out.reply.body = std::move(body.body);
  } else if (body.too_large) {
    out.reply.too_large = true;
    out.reply.read_error = format("larger than {} MB; stopped reading it", kReplyCapMb);
  } else {
    out.reply.read_error = error;
  }
  return out;
}

// The charset parameter of a content type, lower-cased; empty when absent.
std::string charset_of(std::string_view content_type) {
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    content_type.remove_prefix(pos + 1);
    pos = content_type.find(';');
    std::string_view param = base::trim_view(content_type.substr(0, pos));
    const auto eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    if (base::to_lower(base::trim_view(param.substr(0, eq))) != "charset") continue;
    std::string_view value = base::trim_view(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    return base::to_lower(value);
  }
  return {};
}

// The reply body as text, by the charset its content type names; UTF-8 when
// it names none or one that is not known. Malformed bytes become U+FFFD.
std::string decode_body(std::string&& body, std::string_view content_type) {
  std::string charset = charset_of(content_type);
  if (charset.empty() || charset == "utf-8" || charset == "utf8") {
    // A reply can be tens of megabytes: not copied when it is text already.
    if (base::is_valid_utf8(body)) return std::move(body);
    return base::lossy_utf8(body);
  }
  // Web clients read these labels as windows-1252.
  for (std::string_view alias : {"us-ascii", "ascii", "iso-8859-1", "iso8859-1", "latin1", "l1",
                                 "iso_8859-1", "cp819", "ibm819"}) {
    if (charset == alias) charset = "windows-1252";
  }
  icu::UnicodeString text(body.data(), static_cast<int32_t>(body.size()), charset.c_str());
  if (text.isBogus()) return base::lossy_utf8(body);
  std::string out;
  text.toUTF8String(out);
  return base::lossy_utf8(out);
}

std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

bool is_success(long status) { return status >= 200 && status <= 299; }

// The body is taken: it is not needed once it is text.
std::string reply_text(HttpReply& reply) {
  return reply.read_error ? std::string() : decode_body(std::move(reply.body), reply.content_type);
}

// The messages list shared by both providers.
json chat_messages(const std::string& system, const std::string& user, const json& schema) {
  std::string system_text = system;
  system_text += kJsonInstruction;
  system_text += write_pretty_json(schema);
  json system_message = json::object();
  system_message["content"] = std::move(system_text);
  system_message["role"] = "system";
  json user_message = json::object();
  user_message["content"] = user;
  user_message["role"] = "user";
  return json::array({std::move(system_message), std::move(user_message)});
}

// The bytes of the messages' texts: what the model is asked to read.
std::size_t prompt_bytes(const json& messages) {
  std::size_t n = 0;
  for (const auto& m : messages) n += m["content"].get_ref<const std::string&>().size();
  return n;
}

// Ollama fits a prompt longer than its context window by dropping the
// prompt's start, instructions included, and says nothing; its reply then
// counts the whole window as read.
std::optional<std::string> prompt_cut(const LlmConfig& config, const json& reply,
                                      std::size_t bytes) {
  const std::uint64_t read = json_count(reply, "prompt_eval_count");
  if (config.ollama_num_ctx == 0 || read < config.ollama_num_ctx) return std::nullopt;
  // About a token for every 3 bytes of code, and room for the reply.
  constexpr std::size_t kStep = 1024;
  const std::size_t about = (bytes / 3 + 2 * kStep + kStep - 1) / kStep * kStep;
  return format(
      "the prompt did not fit the model's context window: ollama read {} tokens of a {}-byte "
      "prompt, the whole window, and dropped the prompt's start (instructions included) without "
      "saying so. Raise \"Context window\" in the model settings (ollama_num_ctx, now {}) to about "
      "{}: code takes a token for every 3 to 4 bytes, and the reply needs room too.",
      read, bytes, config.ollama_num_ctx, about);
}

// A reply the server stopped at its token limit is said as that, not as a
// model that wrote no JSON; a whole object before the limit still counts.
Result<json> reply_object(std::string_view content, JsonKeys keep, std::string_view finish,
                          std::string_view why) {
  auto object = extract_json_object(content, keep);
  if (object.ok() || finish != "length") return object;
  return err(format("{} Raw reply:\n{}", why, message_end(content)));
}

Result<json> chat_ollama(const LlmConfig& config, json messages, const json& schema,
                         JsonKeys keep) {
  const std::size_t bytes = prompt_bytes(messages);
  const std::string endpoint = without_trailing_slashes(config.ollama_url) + "/api/chat";
  json options = json::object();
  options["num_ctx"] = config.ollama_num_ctx;
  options["seed"] = 7;
  options["temperature"] = 0;
  json body = json::object();
  body["format"] = schema;
  body["messages"] = std::move(messages);
  body["model"] = config.ollama_model;
  body["options"] = std::move(options);
  body["stream"] = false;

  HttpOutcome sent = http_request(endpoint, write_compact_json(body), std::nullopt);
  if (sent.kind == HttpOutcome::Kind::NoClient) return err(format("http client: {}", sent.error));
  if (sent.kind == HttpOutcome::Kind::NotSent) {
    return err(
        format("ollama unreachable at {} — is `ollama serve` running? ({})", endpoint, sent.error));
  }
  if (sent.reply.too_large) return err(format("ollama sent a reply {}", *sent.reply.read_error));
  // What came is cut short: the transfer's own error says why.
  if (sent.reply.read_error) {
    return err(format("ollama's reply stopped midway: {}", *sent.reply.read_error));
  }
  const std::string text = reply_text(sent.reply);
  if (!is_success(sent.reply.status)) {
    return err(
        format("ollama returned {}: {}", http_status_text(sent.reply.status), message_end(text)));
  }
  auto value = parse_json(text, kReplyKeys);
  if (!value.ok()) return err(format("ollama sent invalid JSON: {}", cap_output(value.error())));
  const json& v = *value;
  const json* content = nullptr;
  if (v.is_object()) {
    auto message = v.find("message");
    if (message != v.end() && message->is_object()) {
      auto c = message->find("content");
      if (c != message->end() && c->is_string()) content = &*c;
    }
  }
  if (auto cut = prompt_cut(config, v, bytes)) return err(std::move(*cut));
  if (!content) {
    return err(format("ollama reply had no message.content: {}", message_end(text)));
  }
  return reply_object(
      content->get_ref<const std::string&>(), keep, json_text(v, "done_reason"),
      format("ollama stopped the model's reply at its token limit (done_reason \"length\") "
             "before the JSON object ended: raise \"Context window\" in the model settings "
             "(ollama_num_ctx, now {}), which the prompt and the reply share.",
             config.ollama_num_ctx));
}

Result<json> chat_deepseek_unredacted(const LlmConfig& config, json messages,
                                      const std::string& key, JsonKeys keep) {
  const std::string endpoint = without_trailing_slashes(config.deepseek_url) + "/chat/completions";
  json body = json::object();
  body["messages"] = std::move(messages);
  body["model"] = config.deepseek_model;
  body["response_format"] = json{{"type", "json_object"}};
  body["stream"] = false;
  body["temperature"] = 0;

  if (!fits_in_header(key)) {
    return err(format("DeepSeek unreachable at {}: {}", endpoint, kKeyNotSendable));
  }
  HttpOutcome sent = http_request(endpoint, write_compact_json(body), key);
  if (sent.kind == HttpOutcome::Kind::NoClient) return err(format("http client: {}", sent.error));
  if (sent.kind == HttpOutcome::Kind::NotSent) {
    return err(format("DeepSeek unreachable at {}: {}", endpoint, sent.error));
  }
  if (sent.reply.too_large) {
    return err(format("DeepSeek sent a reply {}", *sent.reply.read_error));
  }
  if (sent.reply.read_error) {
    return err(format("DeepSeek's reply stopped midway: {}", *sent.reply.read_error));
  }
  // Every text below may be cut to its end; the key goes first.
  const std::string text = redact(reply_text(sent.reply), key);
  if (!is_success(sent.reply.status)) {
    return err(
        format("DeepSeek returned {}: {}", http_status_text(sent.reply.status), message_end(text)));
  }
  auto value = parse_json(text, kReplyKeys);
  if (!value.ok()) {
    return err(format("DeepSeek sent invalid JSON: {}", cap_output(value.error())));
  }
  const json& v = *value;
  const json* content = nullptr;
  std::string finish;
  if (v.is_object()) {
    auto choices = v.find("choices");
    if (choices != v.end() && choices->is_array() && !choices->empty()) {
      const json& first = choices->front();
      if (first.is_object()) {
        finish = json_text(first, "finish_reason");
        auto message = first.find("message");
        if (message != first.end() && message->is_object()) {
          auto c = message->find("content");
          if (c != message->end() && c->is_string()) content = &*c;
        }
      }
    }
  }
  if (!content) {
    return err(format("DeepSeek reply had no choices[0].message.content: {}", message_end(text)));
  }
  return reply_object(redact(content->get_ref<const std::string&>(), key), keep, finish,
                      "DeepSeek stopped the model's reply at its token limit (finish_reason "
                      "\"length\") before the JSON object ended.");
}

// What a model list's address answered when it was not its list: a
// redirect (never followed) or another status, as the server gave it. Only
// the server's own answer lists its models: an error page or a server of
// another kind may hold a list too, or none, and neither says what is there.
std::optional<std::string> not_a_list(const std::string& endpoint, HttpReply& reply) {
  const long status = reply.status;
  if (status >= 300 && status <= 399 && !reply.location.empty()) {
    return format(
        "{} answered {}, a redirect to {}, which is not followed: set the address the model "
        "server answers at",
        endpoint, http_status_text(status),
        message_end(hide_password(base::lossy_utf8(reply.location), reply.location)));
  }
  if (is_success(status)) return std::nullopt;
  const std::string text = reply_text(reply);
  if (base::is_blank(text)) return format("{} answered {}", endpoint, http_status_text(status));
  return format("{} answered {}: {}", endpoint, http_status_text(status), message_end(text));
}

std::string listed(const std::vector<std::string>& names) {
  return names.empty() ? std::string("none") : base::join(names, ", ");
}

// A model's name as Ollama reads it: "llama3.2" is
// "registry.ollama.ai/library/llama3.2:latest", and so is each name it lists.
std::string ollama_full_name(std::string_view name) {
  std::string_view tag = "latest";
  const std::size_t colon = name.rfind(':');
  const std::size_t slash = name.rfind('/');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    if (colon + 1 < name.size()) tag = name.substr(colon + 1);
    name = name.substr(0, colon);
  }
  // The parts before the model's own, from the right: namespace, then host.
  const auto cut_last = [&](std::string_view fallback) {
    const std::size_t at = name.rfind('/');
    std::string_view part = at == std::string_view::npos ? name : name.substr(at + 1);
    name = at == std::string_view::npos ? std::string_view() : name.substr(0, at);
    return part.empty() ? fallback : part;
  };
  const std::string_view model = cut_last("");
  const std::string_view space = cut_last("library");
  std::string_view host = name.empty() ? std::string_view("registry.ollama.ai") : name;
  if (const std::size_t scheme = host.find("://"); scheme != std::string_view::npos) {
    host.remove_prefix(scheme + 3);
  }
  return format("{}/{}/{}:{}", host, space, model, tag);
}

Result<std::string> check_ollama(const LlmConfig& config) {
  const std::string endpoint = without_trailing_slashes(config.ollama_url) + "/api/tags";
  HttpOutcome sent = http_request(endpoint, std::nullopt, std::nullopt);
  if (sent.kind == HttpOutcome::Kind::NoClient) return err(format("http client: {}", sent.error));
  if (sent.kind == HttpOutcome::Kind::NotSent) return err(format("unreachable: {}", sent.error));
  if (sent.reply.read_error) return err(format("bad reply: {}", *sent.reply.read_error));
  if (auto answer = not_a_list(endpoint, sent.reply)) return err(std::move(*answer));
  auto value = parse_json(sent.reply.body, kModelListKeys);
  if (!value.ok()) return err(format("bad reply: {}", cap_output(value.error())));
  std::vector<std::string> names;
  if (value->is_object()) {
    if (auto models = value->find("models"); models != value->end()) names = model_names(*models);
  }
  // The list says what is pulled; what is loaded it does not say.
  const std::string wanted = ollama_full_name(config.ollama_model);
  for (const auto& name : names) {
    if (ollama_full_name(name) != wanted) continue;
    if (name == config.ollama_model) return format("{} is pulled", name);
    return format("{} is pulled (as {})", config.ollama_model, name);
  }
  return err(
      format("reachable, but {} is not pulled. Available: {}", config.ollama_model, listed(names)));
}

Result<std::string> check_deepseek(const LlmConfig& config) {
  const auto first_key = api_key();
  if (!first_key) return err(format("{} is not set", kKeyVar));
  const std::string endpoint = without_trailing_slashes(config.deepseek_url) + "/models";
  // Read again just before sending: the variable may have changed meanwhile.
  const std::string key = api_key().value_or("");
  if (!fits_in_header(key)) return err(format("unreachable: {}", kKeyNotSendable));
  HttpOutcome sent = http_request(endpoint, std::nullopt, key);
  Result<std::string> result = [&]() -> Result<std::string> {
    if (sent.kind == HttpOutcome::Kind::NoClient) {
      return err(format("http client: {}", sent.error));
    }
    if (sent.kind == HttpOutcome::Kind::NotSent) return err(format("unreachable: {}", sent.error));
    if (sent.reply.read_error) return err(format("bad reply: {}", *sent.reply.read_error));
    // Only a refused key is the key's fault: a server that is down or
    // overloaded says so itself.
    if (sent.reply.status == 401) {
      return err(format("{} — check the API key", http_status_text(sent.reply.status)));
    }
    if (auto answer = not_a_list(endpoint, sent.reply)) return err(std::move(*answer));
    auto value = parse_json(sent.reply.body, kOpenAiModelListKeys);
    if (!value.ok()) return err(format("bad reply: {}", cap_output(value.error())));
    std::vector<std::string> ids;
    if (const json* data = json_member(*value, "data"); data && data->is_array()) {
      for (const auto& m : *data) {
        if (auto id = json_string(m, "id")) ids.push_back(std::move(*id));
      }
    }
    if (std::find(ids.begin(), ids.end(), config.deepseek_model) == ids.end()) {
      return err(format("authenticated, but {} is not a model this server offers. Available: {}",
                        config.deepseek_model, listed(ids)));
    }
    return format("authenticated, using {}", config.deepseek_model);
  }();
  if (result.ok()) return result;
  return err(redact(redact(result.error(), key), *first_key));
}

}  // namespace

Result<json> chat_json(const LlmConfig& config, const std::string& system, const std::string& user,
                       const json& schema) {
  json messages = chat_messages(system, user, schema);
  std::vector<std::string> names;
  collect_schema_keys(schema, names);
  const std::vector<std::string_view> keep(names.begin(), names.end());
  if (config.kind == LlmKind::Ollama) {
    auto result = chat_ollama(config, std::move(messages), schema, keep);
    if (result.ok()) return result;
    return err(hide_password(result.error(), config.ollama_url));
  }
  const auto key = api_key();
  if (!key) return err(format("{} is not set — export it and restart the app", kKeyVar));
  auto result = chat_deepseek_unredacted(config, std::move(messages), *key, keep);
  if (result.ok()) return result;
  return err(hide_password(redact(result.error(), *key), config.deepseek_url));
}

std::optional<std::string> ollama_cli_host(std::string_view url) {
  std::string_view rest = base::trim_view(url);
  constexpr std::string_view kScheme = "http://";
  if (rest.size() < kScheme.size() || base::to_lower(rest.substr(0, kScheme.size())) != kScheme) {
    return std::nullopt;
  }
  rest.remove_prefix(kScheme.size());
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::string_view host = rest;
  std::string_view port = "80";  // as the client reads an http address without one
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(0, close + 1);
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return std::nullopt;
      port = after.substr(1);
    }
    if (host.size() <= 2 ||
        host.substr(1, host.size() - 2).find_first_not_of("0123456789abcdefABCDEF:.") !=
            std::string_view::npos) {
      return std::nullopt;
    }
  } else {
    if (const std::size_t colon = rest.find(':'); colon != std::string_view::npos) {
      host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
    }
    const auto name_char = [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             c == '-' || c == '.' || c == '_';
    };
    if (host.empty() || !std::all_of(host.begin(), host.end(), name_char)) return std::nullopt;
  }
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string_view::npos ||
      std::stoul(std::string(port)) > 65535) {
    return std::nullopt;
  }
  return base::format("http://{}:{}", host, port);
}

Result<std::string> check_llm(const LlmConfig& config) {
  const bool ollama = config.kind == LlmKind::Ollama;
  auto result = ollama ? check_ollama(config) : check_deepseek(config);
  if (result.ok()) return result;
  return err(hide_password(result.error(), ollama ? config.ollama_url : config.deepseek_url));
}

std::string address_without_password(std::string_view url) { return hide_password(url, url); }

std::string address_keeping_password(std::string_view typed, std::string_view stored) {
  const auto kept = written_password(stored);
  const auto user = userinfo_of(typed);
  if (!kept || !user || written_password(typed) || *user != kept->userinfo.substr(0, kept->colon)) {
    return std::string(typed);
  }
  const std::size_t end = static_cast<std::size_t>(user->data() - typed.data()) + user->size();
  return format("{}{}{}", typed.substr(0, end), kept->userinfo.substr(kept->colon),
                typed.substr(end));
}

Result<json> extract_json_object(std::string_view reply, JsonKeys keep) {
  std::string_view text = base::trim_view(reply);
  if (base::starts_with(text, kFence)) {
    text.remove_prefix(base::starts_with(text, "```json") ? 7 : 3);
    const std::string_view rest = base::trim_view(text);
    text = rest.empty() ? std::string_view() : text.substr(rest.data() - text.data());
    while (base::ends_with(text, kFence)) text.remove_suffix(kFence.size());
    text = base::trim_view(text);
  }
  // Read as it streams by, keeping only the members asked for: an object of
  // 32 MB of padding costs what reading it costs. A byte-order mark is no
  // part of what a model is asked to write.
  auto value = base::starts_with(text, "\xEF\xBB\xBF")
                   ? Result<json>(err("parse error at line 1, column 1: syntax error while parsing "
                                      "value - unexpected byte-order mark"))
                   : parse_json(text, keep);
  if (!value.ok()) {
    return err(format("model did not return JSON ({}). Raw reply:\n{}", cap_output(value.error()),
                      message_end(reply)));
  }
  if (!value->is_object())
    return err(format("expected a JSON object, got: {}", message_end(reply)));
  return std::move(value).value();
}

std::vector<std::string> model_names(const json& models) {
  std::vector<std::string> names;
  if (!models.is_array()) return names;
  for (const auto& m : models) {
    if (!m.is_object()) continue;
    auto name = m.find("name");
    if (name != m.end() && name->is_string()) names.push_back(name->get<std::string>());
  }
  return names;
}

std::string http_status_text(long status) {
  static constexpr std::pair<long, std::string_view> kReasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return format("{} {}", status, reason);
  }
  return std::to_string(status);
}

}  // namespace quenlith::services
