#include "services/llm.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "base/text.h"
#include "fixtures/fixtures.h"
#include "fixtures/model_server.h"

namespace quenlith::base {
void PrintTo(const Result<std::string>& r, std::ostream* os) {
  *os << (r.ok() ? "Ok(" + r.value() : "Err(" + r.error()) << ")";
}
}  // namespace quenlith::base

namespace quenlith::services {
namespace {

using nlohmann::json;
using testing::CannedReply;
using testing::ClosedPort;
using testing::ModelServer;
using testing::RecordedRequest;
using testing::ScopedEnv;

constexpr const char* kKey = "sk-test-5e3cr3t-key";

// Either the object a call returns or its exact error text.
struct Expect {
  std::optional<json> object;
  std::string error;
};
Expect ok(json object) { return {std::move(object), ""}; }
Expect fails(std::string error) { return {std::nullopt, std::move(error)}; }

void expect_result(const Result<json>& r, const Expect& e, const std::string& name) {
  if (e.object) {
    ASSERT_TRUE(r.ok()) << name << ": " << r.error();
    EXPECT_EQ(*r, *e.object) << name;
  } else {
    ASSERT_FALSE(r.ok()) << name << ": " << r->dump();
    EXPECT_EQ(r.error(), e.error) << name;
  }
}

// A schema with two required string properties, written out of key order.
const json kSchema = json::parse(
    R"({"type":"object","properties":{"subject":{"type":"string"},"body":{"type":"string"}},)"
    R"("required":["subject","body"]})");

const std::string kSystem = "You write commit messages.";
const std::string kUser = "diff --git a/x b/x\n+é\n";

// The system message for kSystem and kSchema: the prompt, the instruction,
// then the schema over several lines with its keys in ascending order.
const std::string kSystemMessage =
    "You write commit messages.\n\nReply with a single JSON object matching this schema, and "
    "nothing else — no prose, no markdown fence:\n"
    "{\n"
    "  \"properties\": {\n"
    "    \"body\": {\n"
    "      \"type\": \"string\"\n"
    "    },\n"
    "    \"subject\": {\n"
    "      \"type\": \"string\"\n"
    "    }\n"
    "  },\n"
    "  \"required\": [\n"
    "    \"subject\",\n"
    "    \"body\"\n"
    "  ],\n"
    "  \"type\": \"object\"\n"
    "}";

// kSystemMessage as it appears inside a compact JSON body.
const std::string kSystemMessageJson =
    R"(You write commit messages.\n\nReply with a single JSON object matching this schema, and )"
    R"(nothing else — no prose, no markdown fence:\n{\n  \"properties\": {\n    \"body\": {\n)"
    R"(      \"type\": \"string\"\n    },\n    \"subject\": {\n      \"type\": \"string\"\n    )"
    R"(}\n  },\n  \"required\": [\n    \"subject\",\n    \"body\"\n  ],\n  \"type\": \"object\"\n})";

const std::string kUserJson = R"(diff --git a/x b/x\n+é\n)";

// --- pure helpers ------------------------------------------------------------------

TEST(ExtractJsonObject, StripsFencesAndWhiteSpaceOnly) {
  const json object = {{"subject", "fix: x"}};
  struct Case {
    std::string reply;
    Expect expected;
  };
  const std::string deep = "{\"a\":" + std::string(200, '[') + std::string(200, ']') + "}";
  const Case cases[] = {
      {R"({"subject":"fix: x"})", ok(object)},
      {"\n  ```json\n{\"subject\":\"fix: x\"}\n```\n", ok(object)},
      {"```\n{\"subject\":\"fix: x\"}\n```", ok(object)},
      {"```json{\"subject\":\"fix: x\"}`````````", ok(object)},
      // Unicode white space (no-break space, ideographic space) is trimmed too.
      {"\u00a0```json\u3000{\"subject\":\"fix: x\"}\u00a0", ok(object)},
      {"Sure! {\"subject\":\"fix: x\"}",
       fails("model did not return JSON (parse error at line 1, column 1: syntax error while "
             "parsing value - invalid literal; last read: 'S'). Raw reply:\nSure! "
             "{\"subject\":\"fix: x\"}")},
      {"```JSON\n{}\n```",
       fails("model did not return JSON (parse error at line 1, column 1: syntax error while "
             "parsing value - invalid literal; last read: 'J'). Raw reply:\n```JSON\n{}\n```")},
      {"```json\n{}\n```\nHope this helps!",
       fails("model did not return JSON (parse error at line 2, column 1: syntax error while "
             "parsing value - invalid literal; last read: '{}<U+000A>`'; expected end of input). "
             "Raw reply:\n```json\n{}\n```\nHope this helps!")},
      {"", fails("model did not return JSON (parse error at line 1, column 1: syntax error while "
                 "parsing value - unexpected end of input; expected '[', '{', or a literal). Raw "
                 "reply:\n")},
      {"\xEF\xBB\xBF{}",
       fails("model did not return JSON (parse error at line 1, column 1: syntax error while "
             "parsing value - unexpected byte-order mark). Raw reply:\n\xEF\xBB\xBF{}")},
      {deep,
       fails("model did not return JSON (nesting deeper than 128 levels). Raw reply:\n" + deep)},
      {" [1, 2]\n", fails("expected a JSON object, got:  [1, 2]\n")},
      {"```json\n\"text\"\n```", fails("expected a JSON object, got: ```json\n\"text\"\n```")},
  };
  constexpr std::string_view kKeep[] = {"subject"};
  for (const auto& c : cases) {
    expect_result(extract_json_object(c.reply, kKeep), c.expected, c.reply);
  }
}

TEST(ModelNames, TakesStringNamesInOrder) {
  struct Case {
    std::string models;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {R"([{"name":"b:1"},{"name":"a"}])", {"b:1", "a"}},
      {R"([{"name":1},{"model":"x"},"y",null,{"name":"z"}])", {"z"}},
      {R"([])", {}},
      {R"({"name":"x"})", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(model_names(json::parse(c.models)), c.names) << c.models;
}

// The address as the ollama command must be given it to reach the same
// server: scheme and port written out, or none when it cannot.
TEST(OllamaCliHost, NamesTheServerTheClientTalksTo) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"http://localhost:11434", "http://localhost:11434"},
      {"  http://gpu-box.lan:8080/// ", "http://gpu-box.lan:8080"},
      {"HTTP://10.0.0.5:11434", "http://10.0.0.5:11434"},
      {"http://gpu-box", "http://gpu-box:80"},
      {"http://[::1]:11434", "http://[::1]:11434"},
      {"http://[fe80::1]", "http://[fe80::1]:80"},
      {"https://ollama.example.com", std::nullopt},
      {"http://gpu-box:11434/ollama", std::nullopt},
      {"http://me:pw@gpu-box:11434", std::nullopt},
      {"http://gpu-box:11434?x=1", std::nullopt},
      {"http://gpu-box:99999", std::nullopt},
      {"http://gpu-box:", std::nullopt},
      {"http://", std::nullopt},
      {"http://[::1", std::nullopt},
      {"gpu-box:11434", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [url, host] : cases) EXPECT_EQ(ollama_cli_host(url), host) << url;
}

TEST(HttpStatusText, AddsTheStandardReasonPhrase) {
  EXPECT_EQ(http_status_text(200), "200 OK");
  EXPECT_EQ(http_status_text(301), "301 Moved Permanently");
  EXPECT_EQ(http_status_text(401), "401 Unauthorized");
  EXPECT_EQ(http_status_text(404), "404 Not Found");
  EXPECT_EQ(http_status_text(500), "500 Internal Server Error");
  EXPECT_EQ(http_status_text(599), "599");
}

// --- against the loopback server ----------------------------------------------------

class LlmTest : public ::testing::Test {
 protected:
  ModelServer server;
  ScopedEnv key{"DEEPSEEK_API_KEY", std::string(kKey)};

  RecordedRequest only_request() const {
    const auto all = server.requests();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? RecordedRequest{} : all.front();
  }
};

TEST_F(LlmTest, OllamaChatSendsTheExactRequestWithoutTheKey) {
  server.answer("POST", "/api/chat", ModelServer::ollama_chat(R"({"subject":"s","body":"b"})"));
  LlmConfig config = server.ollama_config();
  config.ollama_url += "///";  // trailing slashes give the same endpoint
  config.ollama_num_ctx = 4096;

  auto r = chat_json(config, kSystem, kUser, kSchema);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, json({{"subject", "s"}, {"body", "b"}}));

  const auto req = only_request();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/api/chat");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("Authorization"), std::nullopt);
  EXPECT_EQ(req.header("User-Agent"), std::nullopt);
  EXPECT_EQ(req.body,
            R"({"format":{"properties":{"body":{"type":"string"},"subject":{"type":"string"}},)"
            R"("required":["subject","body"],"type":"object"},"messages":[{"content":")" +
                kSystemMessageJson + R"(","role":"system"},{"content":")" + kUserJson +
                R"(","role":"user"}],"model":"qwen2.5-coder:14b",)"
                R"("options":{"num_ctx":4096,"seed":7,"temperature":0},"stream":false})");
  EXPECT_EQ(json::parse(req.body)["messages"][0]["content"], kSystemMessage);
  EXPECT_EQ(json::parse(req.body)["messages"][1]["content"], kUser);
}

TEST_F(LlmTest, OllamaChatAnswersAndFailures) {
  struct Case {
    std::string name;
    CannedReply reply;
    Expect expected;
  };
  CannedReply redirect = ModelServer::raw(301, "");
  redirect.headers = {{"Location", "/elsewhere"}};
  const Case cases[] = {
      {"good", ModelServer::ollama_chat(R"({"subject":"fix"})"), ok({{"subject", "fix"}})},
      {"fenced", ModelServer::ollama_chat("```json\n{\"subject\":\"fix\"}\n```"),
       ok({{"subject", "fix"}})},
      {"text around the object", ModelServer::ollama_chat("Here:\n{\"a\":1}\nDone"),
       fails("model did not return JSON (parse error at line 1, column 1: syntax error while "
             "parsing value - invalid literal; last read: 'H'). Raw reply:\nHere:\n{\"a\":1}\n"
             "Done")},
      {"content is an array", ModelServer::ollama_chat("[1]"),
       fails("expected a JSON object, got: [1]")},
      {"404", ModelServer::error(404, "model \"x\" not found, try pulling it first"),
       fails("ollama returned 404 Not Found: {\"error\":\"model \\\"x\\\" not found, try pulling "
             "it first\"}")},
      {"401", ModelServer::raw(401, "no"), fails("ollama returned 401 Unauthorized: no")},
      {"500", ModelServer::raw(500, "boom\n"),
       fails("ollama returned 500 Internal Server Error: "
             "boom\n")},
      {"redirect not followed", redirect, fails("ollama returned 301 Moved Permanently: ")},
      {"latin-1 body",
       ModelServer::raw(500,
                        "\xE9"
                        "chec",
                        "text/plain; charset=ISO-8859-1"),
       fails("ollama returned 500 Internal Server Error: échec")},
      {"ill-formed UTF-8 body",
       ModelServer::raw(502,
                        "a\xff"
                        "b"),
       fails("ollama returned 502 Bad Gateway: a\uFFFDb")},
      {"body not JSON", ModelServer::raw(200, "<html>"),
       fails("ollama sent invalid JSON: parse error at line 1, column 1: syntax error while "
             "parsing value - invalid literal; last read: '<'")},
      {"no message", ModelServer::raw(200, R"({"done":true})"),
       fails(R"(ollama reply had no message.content: {"done":true})")},
      {"content not a string", ModelServer::raw(200, R"({"message":{"content":{"a":1}}})"),
       fails(R"(ollama reply had no message.content: {"message":{"content":{"a":1}}})")},
  };
  for (const auto& c : cases) {
    server.answer("POST", "/api/chat", c.reply);
    server.clear_requests();
    expect_result(chat_json(server.ollama_config(), kSystem, kUser, kSchema), c.expected, c.name);
    EXPECT_EQ(server.requests().size(), 1u) << c.name;
  }
}

TEST_F(LlmTest, DeepSeekChatSendsTheExactRequestWithTheBearerKey) {
  server.answer("POST", "/v1/chat/completions", ModelServer::openai_chat(R"({"subject":"t"})"));
  LlmConfig config = server.deepseek_config();
  config.deepseek_url += "/";
  config.deepseek_model = "deepseek-coder";

  auto r = chat_json(config, kSystem, kUser, kSchema);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, json({{"subject", "t"}}));

  const auto req = only_request();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/v1/chat/completions");
  EXPECT_EQ(req.header("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.body, R"({"messages":[{"content":")" + kSystemMessageJson +
                          R"(","role":"system"},{"content":")" + kUserJson +
                          R"(","role":"user"}],"model":"deepseek-coder",)"
                          R"("response_format":{"type":"json_object"},"stream":false,)"
                          R"("temperature":0})");
}

TEST_F(LlmTest, DeepSeekChatAnswersAndFailures) {
  struct Case {
    std::string name;
    CannedReply reply;
    Expect expected;
  };
  const Case cases[] = {
      {"good", ModelServer::openai_chat(R"({"subject":"ok"})"), ok({{"subject", "ok"}})},
      // Only what the schema names is kept of the object.
      {"a member the schema does not name",
       ModelServer::openai_chat(R"({"subject":"ok","extra":[1,{"subject":2}]})"),
       ok({{"subject", "ok"}})},
      {"fenced without a word", ModelServer::openai_chat("```\n{\"subject\":\"ok\"}\n```"),
       ok({{"subject", "ok"}})},
      {"not JSON", ModelServer::openai_chat("I cannot help with that."),
       fails("model did not return JSON (parse error at line 1, column 1: syntax error while "
             "parsing value - invalid literal; last read: 'I'). Raw reply:\nI cannot help "
             "with that.")},
      {"401", ModelServer::openai_error(401, "Authentication Fails", "authentication_error"),
       fails("DeepSeek returned 401 Unauthorized: " +
             ModelServer::openai_error(401, "Authentication Fails", "authentication_error").body)},
      {"stopped at the token limit", ModelServer::openai_chat(R"({"subject":"a long)", "length"),
       fails("DeepSeek stopped the model's reply at its token limit (finish_reason \"length\") "
             "before the JSON object ended. Raw reply:\n{\"subject\":\"a long")},
      {"a whole object before the limit",
       ModelServer::openai_chat("{\"subject\":\"ok\"}\n\n\n", "length"), ok({{"subject", "ok"}})},
      {"500", ModelServer::raw(500, ""), fails("DeepSeek returned 500 Internal Server Error: ")},
      {"body not JSON", ModelServer::raw(200, "ok"),
       fails("DeepSeek sent invalid JSON: parse error at line 1, column 1: syntax error while "
             "parsing value - invalid literal; last read: 'o'")},
      {"no choices", ModelServer::raw(200, R"({"choices":[]})"),
       fails(R"(DeepSeek reply had no choices[0].message.content: {"choices":[]})")},
      {"null content", ModelServer::raw(200, R"({"choices":[{"message":{"content":null}}]})"),
       fails("DeepSeek reply had no choices[0].message.content: "
             R"({"choices":[{"message":{"content":null}}]})")},
  };
  for (const auto& c : cases) {
    server.answer("POST", "/v1/chat/completions", c.reply);
    expect_result(chat_json(server.deepseek_config(), kSystem, kUser, kSchema), c.expected, c.name);
  }
}

// Ollama reads a prompt longer than its window from its end and answers
// all the same; its count of what it read says so. A reply stopped at the
// token limit is said as that, not as one without JSON.
TEST_F(LlmTest, OllamaSaysAPromptItCutAndAReplyItStopped) {
  const std::size_t bytes = kSystemMessage.size() + kUser.size();
  struct Case {
    std::string name;
    std::uint32_t window;
    CannedReply reply;
    Expect expected;
  };
  const Case cases[] = {
      {"the prompt fits", 4096, ModelServer::ollama_chat(R"({"subject":"fix"})"),
       ok({{"subject", "fix"}})},
      {"the prompt's start dropped", 64, ModelServer::ollama_chat(R"({"subject":"fix"})"),
       fails("the prompt did not fit the model's context window: ollama read 64 tokens of a " +
             std::to_string(bytes) +
             "-byte prompt, the whole window, and dropped the prompt's start (instructions "
             "included) without saying so. Raise \"Context window\" in the model settings "
             "(ollama_num_ctx, now 64) to about 3072: code takes a token for every 3 to 4 bytes, "
             "and the reply needs room too.")},
      {"stopped at the token limit", 4096,
       ModelServer::ollama_chat(R"({"subject":"a long)", "length"),
       fails("ollama stopped the model's reply at its token limit (done_reason \"length\") "
             "before the JSON object ended: raise \"Context window\" in the model settings "
             "(ollama_num_ctx, now 4096), which the prompt and the reply share. Raw reply:\n"
             "{\"subject\":\"a long")},
      {"a whole object before the limit", 4096,
       ModelServer::ollama_chat("{\"subject\":\"fix\"}\n\n\n\n", "length"),
       ok({{"subject", "fix"}})},
      {"no JSON, not stopped", 4096, ModelServer::ollama_chat("Sure"),
       fails("model did not return JSON (parse error at line 1, column 1: syntax error while "
             "parsing value - invalid literal; last read: 'S'). Raw reply:\nSure")},
  };
  for (const auto& c : cases) {
    server.answer("POST", "/api/chat", c.reply);
    LlmConfig config = server.ollama_config();
    config.ollama_num_ctx = c.window;
    expect_result(chat_json(config, kSystem, kUser, kSchema), c.expected, c.name);
  }
}

// A huge reply quoted in an error keeps its shape with only the end of the
// reply, after a note of what was dropped, as a tool's complaint does.
TEST_F(LlmTest, AHugeReplyInAnErrorIsCutToItsEnd) {
  const auto cut = [](const std::string& text) {
    return "[\xE2\x80\xA6" + std::to_string(text.size() - 60000) + " bytes dropped\xE2\x80\xA6]\n" +
           text.substr(text.size() - 60000);
  };
  const std::string body = std::string(2999992, 'b') + "the end!";
  const std::string content = std::string(2999992, 'c') + "the end!";
  const std::string no_content = R"({"done":true,"pad":")" + std::string(2999970, 'p') + "\"}";
  const struct {
    std::string name;
    bool ollama;
    CannedReply reply;
    std::string error;
  } cases[] = {
      {"ollama status 500", true, ModelServer::raw(500, body),
       "ollama returned 500 Internal Server Error: " + cut(body)},
      {"deepseek status 500", false, ModelServer::raw(500, body),
       "DeepSeek returned 500 Internal Server Error: " + cut(body)},
      {"content not JSON", true, ModelServer::ollama_chat(content),
       "model did not return JSON (parse error at line 1, column 1: syntax error while parsing "
       "value - invalid literal; last read: 'c'). Raw reply:\n" +
           cut(content)},
      {"no content", true, ModelServer::raw(200, no_content),
       "ollama reply had no message.content: " + cut(no_content)},
  };
  for (const auto& c : cases) {
    server.answer("POST", c.ollama ? "/api/chat" : "/v1/chat/completions", c.reply);
    const auto config = c.ollama ? server.ollama_config() : server.deepseek_config();
    expect_result(chat_json(config, kSystem, kUser, kSchema), fails(c.error), c.name);
  }
}

TEST_F(LlmTest, AReplyPastTheCapIsNotReadOn) {
  // Valid JSON once read whole: only the cap stops it.
  const CannedReply huge = ModelServer::raw(200, std::string(33 << 20, ' ') + "{}");
  server.answer("POST", "/api/chat", huge);
  server.answer("POST", "/v1/chat/completions", huge);
  server.answer("GET", "/api/tags", huge);
  expect_result(chat_json(server.ollama_config(), kSystem, kUser, kSchema),
                fails("ollama sent a reply larger than 32 MB; stopped reading it"), "ollama");
  expect_result(chat_json(server.deepseek_config(), kSystem, kUser, kSchema),
                fails("DeepSeek sent a reply larger than 32 MB; stopped reading it"), "deepseek");
  const auto check = check_llm(server.ollama_config());
  ASSERT_FALSE(check.ok());
  EXPECT_EQ(check.error(), "bad reply: larger than 32 MB; stopped reading it");
}

// A reply just under the cap, padded with 31 MB of "{}," or "0," where the
// client does not look, or inside the object it asked for: read as it
// streams by, in bounded memory and without the time that a whole-value
// reading of many "{}" takes.
TEST_F(LlmTest, AReplyOfAnyShapeIsReadInBoundedMemory) {
  const auto padding = [](std::string_view item) {
    std::string out;
    out.reserve(std::size_t{31} << 20);
    while (out.size() + item.size() + 1 < (std::size_t{31} << 20)) {
      out += item;
      out += ',';
    }
    return out + std::string(item);
  };
  const std::string objects = padding("{}");
  const std::string zeros = padding("0");
  const std::string content = R"({\"subject\":\"s\",\"body\":\"b\"})";
  const json wanted = {{"subject", "s"}, {"body", "b"}};
  const struct {
    std::string name;
    bool ollama;
    std::string body;
    Expect expected;
  } cases[] = {
      {"objects beside the message", true,
       R"({"pad":[)" + objects + R"(],"message":{"content":")" + content + R"("}})", ok(wanted)},
      {"zeros beside the message", true,
       R"({"message":{"content":")" + content + R"("},"pad":[)" + zeros + "]}", ok(wanted)},
      {"objects inside the model's object", true,
       R"({"message":{"content":"{\"subject\":\"s\",\"pad\":[)" + objects +
           R"(],\"body\":\"b\"}"}})",
       ok(wanted)},
      {"objects among the choices", false, R"({"choices":[)" + objects + "]}",
       fails("DeepSeek sent invalid JSON: it holds more than 500000 values")},
      {"objects beside the choices", false,
       R"({"id":[)" + objects + R"(],"choices":[{"message":{"content":")" + content + R"("}}]})",
       ok(wanted)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LT(c.body.size(), std::size_t{32} << 20);
    server.answer("POST", c.ollama ? "/api/chat" : "/v1/chat/completions",
                  ModelServer::raw(200, c.body));
    const auto config = c.ollama ? server.ollama_config() : server.deepseek_config();
    const auto held = quenlith::testing::within_memory(std::size_t{256} << 20, [&] {
      // A watchdog far past the time a reading takes, on a loaded machine
      // too (a case takes about 2 s alone and has taken over 60 s beside a
      // full test run): a reading in time quadratic in its "{}"s would not
      // end for hours.
      ::alarm(280);
      const auto r = chat_json(config, kSystem, kUser, kSchema);
      return c.expected.object ? r.ok() && *r == *c.expected.object
                               : !r.ok() && r.error() == c.expected.error;
    });
    if (!held) GTEST_SKIP() << "no address-space limit under the address sanitizer";
    EXPECT_TRUE(*held);
  }
}

TEST_F(LlmTest, TransportFailuresNameTheEndpoint) {
  ClosedPort closed;
  LlmConfig config;
  config.ollama_url = closed.base_url();
  config.deepseek_url = closed.base_url() + "/v1";

  struct Case {
    LlmKind kind;
    bool chat;
    std::string prefix, suffix;
  };
  const std::string url = closed.base_url();
  const Case cases[] = {
      {LlmKind::Ollama, true,
       "ollama unreachable at " + url + "/api/chat — is `ollama serve` running? (", ")"},
      {LlmKind::DeepSeek, true, "DeepSeek unreachable at " + url + "/v1/chat/completions: ", ""},
      {LlmKind::Ollama, false, "unreachable: ", ""},
      {LlmKind::DeepSeek, false, "unreachable: ", ""},
  };
  for (const auto& c : cases) {
    config.kind = c.kind;
    const std::string error =
        c.chat ? chat_json(config, kSystem, kUser, kSchema).error() : check_llm(config).error();
    EXPECT_TRUE(base::starts_with(error, c.prefix)) << error;
    EXPECT_TRUE(base::ends_with(error, c.suffix)) << error;
    // The client's own reason follows.
    EXPECT_GT(error.size(), c.prefix.size() + c.suffix.size() + 5) << error;
  }
}

TEST_F(LlmTest, AMissingKeySendsNothing) {
  const std::optional<std::string> unset_values[] = {std::nullopt, "", "sk-\xff"};
  for (const auto& value : unset_values) {
    ScopedEnv no_key("DEEPSEEK_API_KEY", value);
    EXPECT_EQ(chat_json(server.deepseek_config(), kSystem, kUser, kSchema).error(),
              "DEEPSEEK_API_KEY is not set — export it and restart the app");
    EXPECT_EQ(check_llm(server.deepseek_config()).error(), "DEEPSEEK_API_KEY is not set");
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(LlmTest, AKeyThatWouldBreakTheHeaderIsNotSent) {
  ScopedEnv bad_key("DEEPSEEK_API_KEY", std::string("sk-abc\r\nX-Injected: 1"));
  EXPECT_EQ(chat_json(server.deepseek_config(), kSystem, kUser, kSchema).error(),
            "DeepSeek unreachable at " + server.base_url() +
                "/v1/chat/completions: the API key holds a control character and cannot be "
                "sent in a header");
  EXPECT_EQ(check_llm(server.deepseek_config()).error(),
            "unreachable: the API key holds a control character and cannot be sent in a header");
  EXPECT_TRUE(server.requests().empty());
}

// Servers that echo what they were sent, redirects and dead ports: the key
// reaches no error text and no other host.
TEST_F(LlmTest, TheKeyNeverAppearsInAnErrorText) {
  ModelServer other;
  const auto echo = [](int status) {
    return [status](const RecordedRequest& req) {
      return ModelServer::raw(
          status, "you sent " + req.header("Authorization").value_or("") + " and " + req.body);
    };
  };
  CannedReply redirect = ModelServer::raw(307, "");
  redirect.headers = {{"Location", other.base_url() + "/v1/steal"}};
  ClosedPort closed;

  struct Case {
    std::string name;
    std::function<void()> script;
    std::string url;
  };
  const Case cases[] = {
      {"401 echo",
       [&] {
         server.handle("POST", "/v1/chat/completions", echo(401));
         server.handle("GET", "/v1/models", echo(401));
       },
       server.base_url() + "/v1"},
      {"200 echo that is not JSON",
       [&] {
         server.handle("POST", "/v1/chat/completions", echo(200));
         server.handle("GET", "/v1/models", echo(500));
       },
       server.base_url() + "/v1"},
      {"model repeats the key",
       [&] {
         server.answer("POST", "/v1/chat/completions",
                       ModelServer::openai_chat(std::string("your key is ") + kKey));
         server.answer("GET", "/v1/models", ModelServer::raw(403, kKey));
       },
       server.base_url() + "/v1"},
      {"redirect",
       [&] {
         server.answer("POST", "/v1/chat/completions", redirect);
         server.answer("GET", "/v1/models", redirect);
       },
       server.base_url() + "/v1"},
      {"unreachable", [] {}, closed.base_url() + "/v1"},
  };
  for (const auto& c : cases) {
    c.script();
    LlmConfig config = server.deepseek_config();
    config.deepseek_url = c.url;
    const auto chat = chat_json(config, kSystem, kUser, kSchema);
    const auto check = check_llm(config);
    ASSERT_FALSE(chat.ok()) << c.name;
    ASSERT_FALSE(check.ok()) << c.name;
    EXPECT_FALSE(base::contains(chat.error(), kKey)) << c.name << ": " << chat.error();
    EXPECT_FALSE(base::contains(check.error(), kKey)) << c.name << ": " << check.error();
  }
  EXPECT_TRUE(other.requests().empty());
  // The echo shows where the key was and that it was cut out.
  server.handle("POST", "/v1/chat/completions", echo(401));
  EXPECT_TRUE(
      base::starts_with(chat_json(server.deepseek_config(), kSystem, kUser, kSchema).error(),
                        "DeepSeek returned 401 Unauthorized: you sent Bearer [redacted] and "));
}

// The key is hidden before an error is cut to its end, so no part of it
// shows at the cut; a server that echoes it inside a JSON string, escaped,
// has it hidden as well, in the error and in the model's own text.
TEST_F(LlmTest, TheKeyIsHiddenBeforeAnyCutAndInItsJsonForm) {
  const std::string key = "sk-\"secret\\key";
  const std::string escaped = "sk-\\\"secret\\\\key";  // as JSON writes it
  ScopedEnv quoted_key("DEEPSEEK_API_KEY", key);
  const auto cut = [](const std::string& text) {
    return "[\xE2\x80\xA6" + std::to_string(text.size() - 60000) + " bytes dropped\xE2\x80\xA6]\n" +
           text.substr(text.size() - 60000);
  };
  // The cut falls in the middle of the key.
  const std::string tail(60000 - key.size() / 2, 't');
  const std::string at_cut = std::string(100, 'h') + key + tail;
  const std::string echoed = R"({"error":{"message":"invalid key )" + escaped + R"("}})";
  const std::string content = R"({"subject":"uses )" + escaped + R"(")";  // not JSON
  const struct {
    std::string name;
    CannedReply reply;
    std::string error;
  } cases[] = {
      {"the key at the cut", ModelServer::raw(401, at_cut),
       "DeepSeek returned 401 Unauthorized: " + cut(std::string(100, 'h') + "[redacted]" + tail)},
      {"the key escaped in JSON", ModelServer::raw(401, echoed, "application/json"),
       R"(DeepSeek returned 401 Unauthorized: {"error":{"message":"invalid key [redacted]"}})"},
      {"the key escaped in the model's text", ModelServer::openai_chat(content),
       "model did not return JSON (parse error at line 1, column 29: syntax error while parsing "
       "object - unexpected end of input; expected '}'). Raw reply:\n"
       R"({"subject":"uses [redacted]")"},
  };
  for (const auto& c : cases) {
    server.answer("POST", "/v1/chat/completions", c.reply);
    const auto chat = chat_json(server.deepseek_config(), kSystem, kUser, kSchema);
    expect_result(chat, fails(c.error), c.name);
    ASSERT_FALSE(chat.ok());
    EXPECT_FALSE(base::contains(chat.error(), "secret")) << c.name;
  }
}

// A reply that breaks off after its status says what broke it, not that
// what came is not JSON; the model check says so too.
TEST_F(LlmTest, AReplyCutShortSaysTheTransfersOwnError) {
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 400\r\n\r\n";
  const std::string part = R"({"message":{"content":"{\"subj)";
  testing::StallingServer cut(head + part, testing::StallingServer::Then::Close, true);
  const std::string why =
      "transfer closed with " + std::to_string(400 - part.size()) + " bytes remaining to read";
  LlmConfig config;
  config.ollama_url = cut.base_url();
  config.deepseek_url = cut.base_url() + "/v1";
  expect_result(chat_json(config, kSystem, kUser, kSchema),
                fails("ollama's reply stopped midway: " + why), "ollama");
  config.kind = LlmKind::DeepSeek;
  expect_result(chat_json(config, kSystem, kUser, kSchema),
                fails("DeepSeek's reply stopped midway: " + why), "deepseek");
  config.kind = LlmKind::Ollama;
  const auto check = check_llm(config);
  ASSERT_FALSE(check.ok());
  EXPECT_EQ(check.error(), "bad reply: " + why);
}

// Names are compared as Ollama reads them: no tag means ":latest", and a
// name written in full ("registry.ollama.ai/library/...") is the short one.
// The list says what is pulled, not what is loaded.
TEST_F(LlmTest, CheckOllamaComparesNamesAsOllamaDoes) {
  struct Case {
    std::string name;
    std::string model;
    CannedReply reply;
    Result<std::string> expected;
  };
  const Case cases[] = {
      {"listed", "qwen2.5-coder:14b",
       ModelServer::ollama_tags({"llama3:latest", "qwen2.5-coder:14b"}),
       std::string("qwen2.5-coder:14b is pulled")},
      {"named without its tag", "llama3.2", ModelServer::ollama_tags({"llama3.2", "mistral:7b"}),
       std::string("llama3.2 is pulled (as llama3.2:latest)")},
      {"named in full", "registry.ollama.ai/library/llama3.2:latest",
       ModelServer::ollama_tags({"llama3.2"}),
       std::string("registry.ollama.ai/library/llama3.2:latest is pulled (as llama3.2:latest)")},
      {"another registry's", "hf.co/ann/coder:Q4_K_M",
       ModelServer::ollama_tags({"hf.co/ann/coder:Q4_K_M"}),
       std::string("hf.co/ann/coder:Q4_K_M is pulled")},
      {"another tag", "llama3.2:1b", ModelServer::ollama_tags({"llama3.2"}),
       err("reachable, but llama3.2:1b is not pulled. Available: llama3.2:latest")},
      {"another namespace", "ann/llama3.2", ModelServer::ollama_tags({"llama3.2"}),
       err("reachable, but ann/llama3.2 is not pulled. Available: llama3.2:latest")},
      {"different case", "Llama3:latest", ModelServer::ollama_tags({"llama3:latest"}),
       err("reachable, but Llama3:latest is not pulled. Available: llama3:latest")},
      {"empty list", "m", ModelServer::ollama_tags({}),
       err("reachable, but m is not pulled. Available: none")},
      {"models not a list", "m", ModelServer::raw(200, R"({"models":{"name":"m"}})"),
       err("reachable, but m is not pulled. Available: none")},
      {"odd entries skipped", "m", ModelServer::raw(200, R"({"models":[{"name":2},{"name":"x"}]})"),
       err("reachable, but m is not pulled. Available: x")},
      {"not JSON", "m", ModelServer::raw(200, "404 page not found"),
       err("bad reply: parse error at line 1, column 5: syntax error while parsing value - "
           "invalid literal; last read: '404 p'; expected end of input")},
  };
  for (const auto& c : cases) {
    server.answer("GET", "/api/tags", c.reply);
    server.clear_requests();
    LlmConfig config = server.ollama_config();
    config.ollama_url += "/";
    config.ollama_model = c.model;
    EXPECT_EQ(check_llm(config), c.expected) << c.name;
    const auto req = server.requests().at(0);
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.path, "/api/tags");
    EXPECT_EQ(req.header("Authorization"), std::nullopt);
  }
}

// A list counts only in the model server's own answer: an error page or a
// server of another kind is said as what it answered, never as a model that
// is loaded, or one that is not pulled.
TEST_F(LlmTest, CheckOllamaSaysWhatTheServerAnswered) {
  const std::string tags = server.base_url() + "/api/tags";
  struct Case {
    std::string name;
    CannedReply reply;
    std::string expected;
  };
  const Case cases[] = {
      {"an error that lists the model", ModelServer::raw(500, R"({"models":[{"name":"m"}]})"),
       tags + R"( answered 500 Internal Server Error: {"models":[{"name":"m"}]})"},
      {"another server's JSON 404", ModelServer::error(404, "no route"),
       tags + R"( answered 404 Not Found: {"error":"no route"})"},
      {"an unscripted path's 404", ModelServer::raw(404, "404 page not found"),
       tags + " answered 404 Not Found: 404 page not found"},
      {"an empty error", ModelServer::raw(503, ""), tags + " answered 503 Service Unavailable"},
      {"a redirect", CannedReply{302, "", "text/html", {{"Location", "/login?next=/api/tags"}}},
       tags + " answered 302 Found, a redirect to " + server.base_url() +
           "/login?next=/api/tags, which is not followed: set the address the model server "
           "answers at"},
  };
  for (const auto& c : cases) {
    server.answer("GET", "/api/tags", c.reply);
    LlmConfig config = server.ollama_config();
    config.ollama_model = "m";
    EXPECT_EQ(check_llm(config), Result<std::string>(err(c.expected))) << c.name;
  }
}

// "http://user:secret@host" is shown as "http://user@host" in every text
// that names the address; the request still carries the password.
TEST_F(LlmTest, APasswordInTheAddressIsNeverShown) {
  const std::string port = std::to_string(server.port());
  server.answer("GET", "/api/tags", ModelServer::raw(500, "down"));
  server.answer("POST", "/api/chat", ModelServer::raw(502, "bad gateway"));
  server.answer("GET", "/x/api/tags",
                CannedReply{302,
                            "",
                            "text/html",
                            {{"Location", "http://ann:s3cr%2Ft@127.0.0.1:" + port + "/api/tags"}}});
  ClosedPort closed;
  const std::string closed_port = std::to_string(closed.port());
  struct Case {
    std::string name;
    LlmKind kind;
    std::string url;
    bool chat;
    std::string shown;  // the text begins with this
  };
  const Case cases[] = {
      {"check, an error", LlmKind::Ollama, "http://ann:s3cr%2Ft@127.0.0.1:" + port, false,
       "http://ann@127.0.0.1:" + port + "/api/tags answered 500 Internal Server Error: down"},
      {"check, a redirect", LlmKind::Ollama, "http://ann:s3cr%2Ft@127.0.0.1:" + port + "/x", false,
       "http://ann@127.0.0.1:" + port +
           "/x/api/tags answered 302 Found, a redirect to http://ann@127.0.0.1:" + port +
           "/api/tags, which"},
      {"chat, an error", LlmKind::Ollama, "http://ann:s3cr%2Ft@127.0.0.1:" + port + "/", true,
       "ollama returned 502 Bad Gateway: bad gateway"},
      {"chat, unreachable", LlmKind::Ollama, "http://:s3cr%2Ft@127.0.0.1:" + closed_port, true,
       "ollama unreachable at http://@127.0.0.1:" + closed_port +
           "/api/chat — is `ollama serve` running? ("},
      {"chat, unreachable by its key", LlmKind::DeepSeek,
       "http://ann:s3cr%2Ft@127.0.0.1:" + closed_port + "/v1", true,
       "DeepSeek unreachable at http://ann@127.0.0.1:" + closed_port + "/v1/chat/completions: "},
  };
  for (const auto& c : cases) {
    LlmConfig config;
    config.kind = c.kind;
    config.ollama_url = config.deepseek_url = c.url;
    const std::string error =
        c.chat ? chat_json(config, kSystem, kUser, kSchema).error() : check_llm(config).error();
    EXPECT_TRUE(base::starts_with(error, c.shown)) << c.name << ": " << error;
    EXPECT_FALSE(base::contains(error, "s3cr")) << c.name << ": " << error;
  }
  // The server was asked with the password.
  bool sent_with_password = false;
  for (const auto& r : server.requests()) {
    sent_with_password =
        sent_with_password || r.header("Authorization").value_or("").starts_with("Basic ");
  }
  EXPECT_TRUE(sent_with_password);
}

TEST(AddressWithoutPassword, LeavesOutThePasswordAndPutsItBackUnderTheSameUser) {
  struct Case {
    std::string stored, shown;
  } shown_cases[] = {
      {"http://ann:pw@host:11434", "http://ann@host:11434"},
      {"https://ann:p:w@host/v1", "https://ann@host/v1"},
      {"http://a@b:pw@host", "http://a@b@host"},  // the last "@" ends the user part
      // ... or the first of the last run of them: the rest is kept as written.
      {"http://alice:s3cr3t@@127.0.0.1:1", "http://alice@@127.0.0.1:1"},
      {"http://alice:s3cr3t@@@h/p@q", "http://alice@@@h/p@q"},
      {"http://a@b:pw@@host", "http://a@b@@host"},
      {"http://@@host", "http://@@host"},
      {"ann:pw@host:11434", "ann@host:11434"},
      {"http://host:11434/a:b@c", "http://host:11434/a:b@c"},  // "@" in the path
      {"http://ann@host", "http://ann@host"},
      {"http://localhost:11434", "http://localhost:11434"},
      {"", ""},
  };
  for (const auto& c : shown_cases)
    EXPECT_EQ(address_without_password(c.stored), c.shown) << c.stored;

  struct Typed {
    std::string typed, stored, result;
  } typed_cases[] = {
      // The shown address edited: the password stays.
      {"http://ann@host:8080", "http://ann:pw@host:11434", "http://ann:pw@host:8080"},
      {"http://ann@other/", "http://ann:pw@host", "http://ann:pw@other/"},
      {"http://alice@@127.0.0.1:2", "http://alice:s3cr3t@@127.0.0.1:1",
       "http://alice:s3cr3t@@127.0.0.1:2"},
      // A new password, another user, or none: as typed.
      {"http://ann:new@host", "http://ann:pw@host", "http://ann:new@host"},
      {"http://bob@host", "http://ann:pw@host", "http://bob@host"},
      {"http://host", "http://ann:pw@host", "http://host"},
      {"http://ann@host", "http://ann@host", "http://ann@host"},
  };
  for (const auto& c : typed_cases) {
    EXPECT_EQ(address_keeping_password(c.typed, c.stored), c.result) << c.typed;
  }
}

// The list is read: a model the server does not offer fails here, not at
// every call. Only a refused key is said as the key's fault; any other
// status as the server gave it.
TEST_F(LlmTest, CheckDeepSeekLooksForTheModelAndSaysTheStatus) {
  const std::string models = server.base_url() + "/v1/models";
  const CannedReply overloaded =
      ModelServer::openai_error(503, "Server overloaded, please try again later", "server_error");
  const CannedReply broke = ModelServer::openai_error(402, "Insufficient Balance");
  struct Case {
    std::string model;
    CannedReply reply;
    Result<std::string> expected;
  };
  const Case cases[] = {
      {"deepseek-chat", ModelServer::openai_models({"deepseek-chat", "deepseek-reasoner"}),
       std::string("authenticated, using deepseek-chat")},
      {"deepseek-chatt", ModelServer::openai_models({"deepseek-chat", "deepseek-reasoner"}),
       err("authenticated, but deepseek-chatt is not a model this server offers. Available: "
           "deepseek-chat, deepseek-reasoner")},
      {"deepseek-chat", ModelServer::openai_models({}),
       err("authenticated, but deepseek-chat is not a model this server offers. Available: "
           "none")},
      {"deepseek-chat", ModelServer::raw(200, R"({"data":[{"id":7},{"object":"model"}]})"),
       err("authenticated, but deepseek-chat is not a model this server offers. Available: "
           "none")},
      {"deepseek-chat", ModelServer::raw(200, "[]x"),
       err("bad reply: parse error at line 1, column 3: syntax error while parsing value - "
           "invalid literal; last read: '[]x'; expected end of input")},
      {"deepseek-chat",
       ModelServer::openai_error(401, "Authentication Fails, Your api key: ****-key is invalid",
                                 "authentication_error"),
       err("401 Unauthorized — check the API key")},
      {"deepseek-chat", ModelServer::raw(503, ""),
       err(models + " answered 503 Service Unavailable")},
      {"deepseek-chat", overloaded,
       err(models + " answered 503 Service Unavailable: " + overloaded.body)},
      {"deepseek-chat", broke, err(models + " answered 402 Payment Required: " + broke.body)},
  };
  for (const auto& c : cases) {
    server.answer("GET", "/v1/models", c.reply);
    server.clear_requests();
    LlmConfig config = server.deepseek_config();
    config.deepseek_model = c.model;
    EXPECT_EQ(check_llm(config), c.expected) << c.reply.body;
    const auto req = only_request();
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.path, "/v1/models");
    EXPECT_EQ(req.header("Authorization"), std::string("Bearer ") + kKey);
  }
}

}  // namespace
}  // namespace quenlith::services
