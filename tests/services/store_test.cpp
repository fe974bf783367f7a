#include "services/store.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "fixtures/fixtures.h"
#include "fixtures/model_server.h"

namespace quenlith::services {

// Readable failure messages for the records.
void PrintTo(const Layout& l, std::ostream* os) {
  *os << "{" << l.sidebar << ", " << l.middle << "}";
}
void PrintTo(const Registry& r, std::ostream* os) { *os << ::testing::PrintToString(r.recent); }
void PrintTo(const LlmConfig& c, std::ostream* os) {
  *os << "{" << llm_kind_name(c.kind) << ", " << c.ollama_url << ", " << c.ollama_model << ", "
      << c.ollama_num_ctx << ", " << c.deepseek_url << ", " << c.deepseek_model << "}";
}

namespace {

namespace fs = std::filesystem;
using testing::FolderBytes;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Each test gets its own data folder, so files never leak between cases.
class StoreTest : public ::testing::Test {
 protected:
  TempDir data;
  ScopedEnv xdg{"XDG_DATA_HOME", data.path().string()};
  fs::path file(const std::string& name) const { return data.path() / "quenlith" / name; }
};

// A relative folder is never taken: the settings would follow the folder
// the application happened to start in. Without a HOME, the home folder the
// system names for the user stands in.
TEST(ConfigDir, FollowsTheDataFolderAndNeverTheCurrentFolder) {
  const struct passwd* user = ::getpwuid(::geteuid());
  ASSERT_NE(user, nullptr);
  const std::string system_home = std::string(user->pw_dir) + "/.local/share/quenlith";
  struct Case {
    std::optional<std::string> xdg, home;
    std::string expected;
  };
  const Case cases[] = {
      {"/data/x", "/home/u", "/data/x/quenlith"},
      {std::nullopt, "/home/u", "/home/u/.local/share/quenlith"},
      {"", "/home/u", "/home/u/.local/share/quenlith"},
      {"data", "/home/u", "/home/u/.local/share/quenlith"},
      {"./x", "/home/u", "/home/u/.local/share/quenlith"},
      {std::nullopt, std::nullopt, system_home},
      {"", "", system_home},
      {"data", "home", system_home},
  };
  for (const auto& c : cases) {
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(config_dir(), fs::path(c.expected))
        << c.xdg.value_or("(unset)") << " / " << c.home.value_or("(unset)");
  }
}

TEST_F(StoreTest, LoadingWithoutAFolderGivesEveryDefaultAndCreatesNothing) {
  EXPECT_EQ(load_layout(), (Layout{224.0, 330.0}));
  EXPECT_EQ(load_registry(), Registry{});
  EXPECT_EQ(load_repo_bases(), RepoBases{});
  EXPECT_EQ(load_repo_flows(), RepoFlows{});
  const LlmConfig c = load_settings();
  EXPECT_EQ(c.kind, LlmKind::Ollama);
  EXPECT_EQ(c.ollama_url, "http://localhost:11434");
  EXPECT_EQ(c.ollama_model, "qwen2.5-coder:14b");
  EXPECT_EQ(c.ollama_num_ctx, 16384u);
  EXPECT_EQ(c.deepseek_url, "https://api.deepseek.com/v1");
  EXPECT_EQ(c.deepseek_model, "deepseek-chat");
  EXPECT_FALSE(fs::exists(config_dir()));
}

TEST(LlmKindName, NamesBothProviders) {
  EXPECT_EQ(llm_kind_name(LlmKind::Ollama), "Ollama");
  EXPECT_EQ(llm_kind_name(LlmKind::DeepSeek), "DeepSeek");
}

TEST_F(StoreTest, SavesWriteExactTextThatReadsBack) {
  LlmConfig deepseek;
  deepseek.kind = LlmKind::DeepSeek;
  deepseek.ollama_url = "http://gpu-box:11434/";
  deepseek.ollama_model = "llama3";
  deepseek.ollama_num_ctx = std::numeric_limits<std::uint32_t>::max();
  deepseek.deepseek_url = "https://example.test/v1";
  deepseek.deepseek_model = "m\"x";

  const Registry registry{{R"(C:\Users\ann\src)", "/home/ann/café", "tab\there", "bell\x07"}};
  RepoBases bases;
  // Byte order: upper case before lower case, ASCII before any multi-byte text.
  bases.base["/r/zeta"] = "main";
  bases.base["/r/é"] = "develop";
  bases.base["/r/Alpha"] = "trunk";
  RepoFlows flows;
  flows.hidden["/r/b"] = {"review_and_merge", "commit_and_pr"};
  flows.hidden["/r/a"] = {};

  struct Case {
    std::string name;
    std::function<void()> save;
    std::string file;
    std::string text;
    std::function<bool()> reads_back;
  };
  const Case cases[] = {
      {"default settings", [] { EXPECT_TRUE(save_settings(LlmConfig{}).ok()); }, "settings.json",
       "{\n"
       "  \"kind\": \"Ollama\",\n"
       "  \"ollama_url\": \"http://localhost:11434\",\n"
       "  \"ollama_model\": \"qwen2.5-coder:14b\",\n"
       "  \"ollama_num_ctx\": 16384,\n"
       "  \"deepseek_url\": \"https://api.deepseek.com/v1\",\n"
       "  \"deepseek_model\": \"deepseek-chat\"\n"
       "}",
       [] { return load_settings() == LlmConfig{}; }},
      {"DeepSeek settings", [&] { EXPECT_TRUE(save_settings(deepseek).ok()); }, "settings.json",
       "{\n"
       "  \"kind\": \"DeepSeek\",\n"
       "  \"ollama_url\": \"http://gpu-box:11434/\",\n"
       "  \"ollama_model\": \"llama3\",\n"
       "  \"ollama_num_ctx\": 4294967295,\n"
       "  \"deepseek_url\": \"https://example.test/v1\",\n"
       "  \"deepseek_model\": \"m\\\"x\"\n"
       "}",
       [&] { return load_settings() == deepseek; }},
      {"whole widths",
       [] {
         save_layout({200, 300});
       },
       "layout.json", "{\n  \"sidebar\": 200.0,\n  \"middle\": 300.0\n}",
       [] {
         return load_layout() == Layout{200, 300};
       }},
      {"fractional widths",
       [] {
         save_layout({224.5, 0.1});
       },
       "layout.json", "{\n  \"sidebar\": 224.5,\n  \"middle\": 0.1\n}",
       [] {
         return load_layout() == Layout{224.5, 0.1};
       }},
      // Not finite: JSON has no such number, and null would read as the
      // defaults. The save is refused and the file keeps the last widths.
      {"infinite width",
       [] {
         save_layout({std::numeric_limits<double>::infinity(), 10});
       },
       "layout.json", "{\n  \"sidebar\": 224.5,\n  \"middle\": 0.1\n}",
       [] {
         return load_layout() == Layout{224.5, 0.1};
       }},
      {"empty registry", [] { save_registry({}); }, "repos.json", "{\n  \"recent\": []\n}",
       [] { return load_registry() == Registry{}; }},
      {"registry", [&] { save_registry(registry); }, "repos.json",
       "{\n"
       "  \"recent\": [\n"
       "    \"C:\\\\Users\\\\ann\\\\src\",\n"
       "    \"/home/ann/café\",\n"
       "    \"tab\\there\",\n"
       "    \"bell\\u0007\"\n"
       "  ]\n"
       "}",
       [&] { return load_registry() == registry; }},
      {"empty bases", [] { EXPECT_TRUE(save_repo_bases({}).ok()); }, "repo_bases.json",
       "{\n  \"base\": {}\n}", [] { return load_repo_bases() == RepoBases{}; }},
      {"bases", [&] { EXPECT_TRUE(save_repo_bases(bases).ok()); }, "repo_bases.json",
       "{\n"
       "  \"base\": {\n"
       "    \"/r/Alpha\": \"trunk\",\n"
       "    \"/r/zeta\": \"main\",\n"
       "    \"/r/é\": \"develop\"\n"
       "  }\n"
       "}",
       [&] { return load_repo_bases() == bases; }},
      {"hidden flows", [&] { save_repo_flows(flows); }, "repo_flows.json",
       "{\n"
       "  \"hidden\": {\n"
       "    \"/r/a\": [],\n"
       "    \"/r/b\": [\n"
       "      \"review_and_merge\",\n"
       "      \"commit_and_pr\"\n"
       "    ]\n"
       "  }\n"
       "}",
       [&] { return load_repo_flows() == flows; }},
  };
  for (const auto& c : cases) {
    c.save();
    EXPECT_EQ(read_file(file(c.file)), c.text) << c.name;
    EXPECT_TRUE(c.reads_back()) << c.name;
  }
}

TEST_F(StoreTest, IllFormedUtf8IsWrittenAsReplacementCharactersAndTheFileStaysReadable) {
  save_registry({{"/good", "/bad\xff"}});
  EXPECT_EQ(read_file(file("repos.json")),
            "{\n  \"recent\": [\n    \"/good\",\n    \"/bad\xEF\xBF\xBD\"\n  ]\n}");
  EXPECT_EQ(load_registry(), (Registry{{"/good", "/bad\xEF\xBF\xBD"}}));
}

// A settings.json that is right in every way but the one named.
std::string settings_text(const std::string& kind = R"("DeepSeek")",
                          const std::string& num_ctx = "8", const std::string& extra = "") {
  return R"({"kind": )" + kind + R"(, "ollama_url": "http://h:1", "ollama_model": "m", )" +
         R"("ollama_num_ctx": )" + num_ctx + extra +
         R"(, "deepseek_url": "https://d/v1", "deepseek_model": "dm"})";
}

LlmConfig settings_of_text() {
  LlmConfig c;
  c.kind = LlmKind::DeepSeek;
  c.ollama_url = "http://h:1";
  c.ollama_model = "m";
  c.ollama_num_ctx = 8;
  c.deepseek_url = "https://d/v1";
  c.deepseek_model = "dm";
  return c;
}

TEST_F(StoreTest, SettingsReadEveryFieldOrNone) {
  struct Case {
    std::string name;
    std::string text;
    LlmConfig expected;
  };
  LlmConfig zero_ctx = settings_of_text();
  zero_ctx.ollama_num_ctx = 0;
  LlmConfig max_ctx = settings_of_text();
  max_ctx.ollama_num_ctx = 4294967295u;
  const LlmConfig defaults;
  const Case cases[] = {
      {"complete", settings_text(), settings_of_text()},
      {"unknown keys, twice, are skipped",
       settings_text(R"("DeepSeek")", "8", R"(, "x": {"deep": [1, null]}, "x": 2)"),
       settings_of_text()},
      {"white space around tokens", "\r\n\t " + settings_text() + " \n\t\r", settings_of_text()},
      {"context 0", settings_text(R"("DeepSeek")", "0"), zero_ctx},
      {"context at the limit", settings_text(R"("DeepSeek")", "4294967295"), max_ctx},
      {"field values in field order", R"(["DeepSeek", "http://h:1", "m", 8, "https://d/v1", "dm"])",
       settings_of_text()},

      {"missing deepseek_model",
       R"({"kind": "DeepSeek", "ollama_url": "http://h:1", "ollama_model": "m", )"
       R"("ollama_num_ctx": 8, "deepseek_url": "https://d/v1"})",
       defaults},
      {"lower-case kind", settings_text(R"("ollama")"), defaults},
      {"kind in capitals", settings_text(R"("DEEPSEEK")"), defaults},
      {"kind as a number", settings_text("1"), defaults},
      {"kind null", settings_text("null"), defaults},
      {"context as a fraction", settings_text(R"("DeepSeek")", "16384.0"), defaults},
      {"context in exponent form", settings_text(R"("DeepSeek")", "1e3"), defaults},
      {"negative context", settings_text(R"("DeepSeek")", "-1"), defaults},
      {"context too large", settings_text(R"("DeepSeek")", "4294967296"), defaults},
      {"context as text", settings_text(R"("DeepSeek")", R"("8")"), defaults},
      {"a field twice", settings_text(R"("DeepSeek")", "8", R"(, "kind": "DeepSeek")"), defaults},
      {"byte-order mark", "\xEF\xBB\xBF" + settings_text(), defaults},
      {"trailing text", settings_text() + " x", defaults},
      {"a second value", settings_text() + " {}", defaults},
      {"a comment", "// mine\n" + settings_text(), defaults},
      {"unknown key with broken value", settings_text(R"("DeepSeek")", "8", ", \"x\": [1,]"),
       defaults},
      {"ill-formed UTF-8", settings_text("\"Deep\xffSeek\""), defaults},
      {"lone surrogate escape", settings_text(R"("\ud800")"), defaults},
      {"too few values in the array form", R"(["DeepSeek", "http://h:1", "m", 8, "https://d/v1"])",
       defaults},
      {"too many values in the array form",
       R"(["DeepSeek", "http://h:1", "m", 8, "https://d/v1", "dm", "x"])", defaults},
      {"empty file", "", defaults},
      {"null", "null", defaults},
      {"a string", R"("settings")", defaults},
  };
  for (const auto& c : cases) {
    write_file(file("settings.json"), c.text);
    EXPECT_EQ(load_settings(), c.expected) << c.name;
  }
}

TEST_F(StoreTest, LayoutNeedsBothWidthsAsNumbers) {
  struct Case {
    std::string text;
    Layout expected;
  };
  const Case cases[] = {
      {R"({"sidebar": 200, "middle": 300})", {200.0, 300.0}},
      {R"({"middle": 1.5e2, "sidebar": -4.25})", {-4.25, 150.0}},
      {R"([100, 200])", {100.0, 200.0}},
      {R"({"sidebar": 200})", {}},
      {R"({"sidebar": 200, "middle": "300"})", {}},
      {R"({"sidebar": 200, "middle": null})", {}},
      {R"({"sidebar": 200, "middle": 1e400})", {}},
      {R"([100])", {}},
      {R"({"sidebar": 200, "middle": 300, "sidebar": 200})", {}},
  };
  for (const auto& c : cases) {
    write_file(file("layout.json"), c.text);
    EXPECT_EQ(load_layout(), c.expected) << c.text;
  }
}

TEST_F(StoreTest, RegistryListMustHoldOnlyTexts) {
  struct Case {
    std::string text;
    Registry expected;
  };
  const Case cases[] = {
      {R"({})", {}},
      {R"([])", {}},
      {R"({"recent": ["/a", "/b"], "other": 1})", {{"/a", "/b"}}},
      {R"([["/a"]])", {{"/a"}}},
      {R"({"recent": ["/a", 1]})", {}},
      {R"({"recent": null})", {}},
      {R"({"recent": "/a"})", {}},
      {R"({"recent": ["/a"], "recent": ["/b"]})", {}},
  };
  for (const auto& c : cases) {
    write_file(file("repos.json"), c.text);
    EXPECT_EQ(load_registry(), c.expected) << c.text;
  }
}

TEST_F(StoreTest, RepoMapsKeepTheLastOfARepeatedRepositoryKey) {
  struct BasesCase {
    std::string text;
    std::map<std::string, std::string> expected;
  };
  const BasesCase bases[] = {
      {R"({"base": {"/r": "main", "/s": "dev", "/r": "trunk"}})", {{"/r", "trunk"}, {"/s", "dev"}}},
      {R"({})", {}},
      {R"({"base": {"/r": 1}})", {}},
      {R"({"base": ["/r"]})", {}},
  };
  for (const auto& c : bases) {
    write_file(file("repo_bases.json"), c.text);
    EXPECT_EQ(load_repo_bases().base, c.expected) << c.text;
  }

  struct FlowsCase {
    std::string text;
    std::map<std::string, std::vector<std::string>> expected;
  };
  const FlowsCase flows[] = {
      {R"({"hidden": {"/r": ["a"], "/r": ["b", "c"]}})", {{"/r", {"b", "c"}}}},
      {R"([{"/r": []}])", {{"/r", {}}}},
      {R"({"hidden": {"/r": ["a", 2]}})", {}},
      {R"({"hidden": {"/r": "a"}})", {}},
  };
  for (const auto& c : flows) {
    write_file(file("repo_flows.json"), c.text);
    EXPECT_EQ(load_repo_flows().hidden, c.expected) << c.text;
  }
}

// Keys this version does not know (a newer one's, the user's own) stay
// through every kind of save, as they stand and after the known fields; a
// change made by the file's own saves needs no copy.
TEST_F(StoreTest, KeysTheStoreDoesNotKnowSurviveASave) {
  write_file(file("settings.json"),
             settings_text(R"("DeepSeek")", "8",
                           R"(, "proxy": {"url": "http://p:3128", "auth": [1, "x"]},)"
                           R"( "openai_url": "https://o/v1")"));
  LlmConfig was = load_settings();
  LlmConfig now = was;
  now.ollama_model = "m2";
  const Updated<LlmConfig> updated = update_settings(was, now);
  EXPECT_TRUE(updated.saved.ok());
  EXPECT_EQ(updated.kept, fs::path());
  EXPECT_EQ(read_file(file("settings.json")),
            "{\n"
            "  \"kind\": \"DeepSeek\",\n"
            "  \"ollama_url\": \"http://h:1\",\n"
            "  \"ollama_model\": \"m2\",\n"
            "  \"ollama_num_ctx\": 8,\n"
            "  \"deepseek_url\": \"https://d/v1\",\n"
            "  \"deepseek_model\": \"dm\",\n"
            "  \"proxy\": {\"url\": \"http://p:3128\", \"auth\": [1, \"x\"]},\n"
            "  \"openai_url\": \"https://o/v1\"\n"
            "}");

  write_file(file("repo_bases.json"), R"({"note": "mine", "base": {"/r": "main"}})");
  EXPECT_TRUE(update_repo_bases([](RepoBases& b) { b.base["/s"] = "dev"; }).saved.ok());
  EXPECT_EQ(read_file(file("repo_bases.json")),
            "{\n  \"base\": {\n    \"/r\": \"main\",\n    \"/s\": \"dev\"\n  },\n"
            "  \"note\": \"mine\"\n}");

  write_file(file("repo_flows.json"), R"({"hidden": {}, "v": 2})");
  update_repo_flows([](RepoFlows& f) { f.hidden["/r"] = {"a"}; });
  EXPECT_EQ(read_file(file("repo_flows.json")),
            "{\n  \"hidden\": {\n    \"/r\": [\n      \"a\"\n    ]\n  },\n  \"v\": 2\n}");

  write_file(file("layout.json"), R"({"sidebar": 1, "middle": 2, "zoom": null})");
  save_layout({3, 4});
  EXPECT_EQ(read_file(file("layout.json")),
            "{\n  \"sidebar\": 3.0,\n  \"middle\": 4.0,\n  \"zoom\": null\n}");

  for (const char* name : {"settings.json", "repo_bases.json", "repo_flows.json", "layout.json"}) {
    EXPECT_FALSE(fs::exists(file(std::string(name) + ".bak"))) << name;
  }
  EXPECT_EQ(load_settings(), now);
}

// A number is kept as written, also one no 64-bit integer or float holds
// exactly: saved back as a float it would be another number.
TEST_F(StoreTest, UnknownMembersKeepEveryByteOfTheirNumbers) {
  write_file(file("repo_bases.json"),
             R"({"base": {}, "team_id": 123456789012345678901234567890,)"
             R"( "limits": {"ratio": 1.50, "big": [-98765432109876543210, 1e2, 0.1]}})");
  EXPECT_TRUE(update_repo_bases([](RepoBases& b) { b.base["/r"] = "main"; }).saved.ok());
  EXPECT_EQ(read_file(file("repo_bases.json")),
            "{\n"
            "  \"base\": {\n    \"/r\": \"main\"\n  },\n"
            "  \"team_id\": 123456789012345678901234567890,\n"
            "  \"limits\": {\"ratio\": 1.50, \"big\": [-98765432109876543210, 1e2, 0.1]}\n"
            "}");
  EXPECT_FALSE(fs::exists(file("repo_bases.json.bak")));

  // Saved again, they stay as they are, and no copy is needed.
  std::string once = read_file(file("repo_bases.json"));
  EXPECT_TRUE(update_repo_bases([](RepoBases& b) { b.base["/r"] = "dev"; }).saved.ok());
  once.replace(once.find("main"), 4, "dev");
  EXPECT_EQ(read_file(file("repo_bases.json")), once);
  EXPECT_FALSE(fs::exists(file("repo_bases.json.bak")));
}

// The reason a file is passed over is told in the user's words; the file
// itself is kept by the save that replaces it.
TEST_F(StoreTest, ASettingsFileNotUsedSaysWhy) {
  const std::string path = file("settings.json").string();
  struct Case {
    std::string text;
    std::string why;
  };
  const Case cases[] = {
      {settings_text(R"("DeepSeek")", "99999999999"),
       "`ollama_num_ctx` must be a whole number from 0 to 4294967295"},
      {settings_text(R"("ollama")"), "`kind` must be \"Ollama\" or \"DeepSeek\""},
      {R"({"kind": "Ollama"})", "`ollama_url` is missing"},
      {R"([])", "`kind` is missing"},
      {"7", "it is not a JSON object"},
      {"{",
       "parse error at line 1, column 2: syntax error while parsing object key - unexpected "
       "end of input; expected string literal"},
      {"\xff", "it is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    write_file(file("settings.json"), c.text);
    const SettingsLoad loaded = load_settings_noting();
    EXPECT_EQ(loaded.config, LlmConfig{}) << c.text;
    EXPECT_EQ(loaded.notice,
              "Not using " + path + ": " + c.why + ". The default settings are shown instead.");
  }
  fs::remove(file("settings.json"));
  EXPECT_EQ(load_settings_noting().notice, "");
  write_file(file("settings.json"), settings_text());
  EXPECT_EQ(load_settings_noting().notice, "");
  EXPECT_EQ(load_settings_noting().config, settings_of_text());

  const std::string bad = settings_text(R"("DeepSeek")", "99999999999");
  write_file(file("settings.json"), bad);
  LlmConfig now;
  now.ollama_model = "mine";
  const Updated<LlmConfig> updated = update_settings(LlmConfig{}, now);
  EXPECT_TRUE(updated.saved.ok());
  EXPECT_EQ(updated.kept, file("settings.json.bak"));
  EXPECT_EQ(read_file(file("settings.json.bak")), bad);
}

// A pipe, a device behind a link, a folder and a file far larger than any
// real one each stand in for every JSON configuration file: loading gives the
// defaults at once, in little memory, and says why where a notice is shown;
// a save refuses to replace what it could not keep. The child process gets
// ten seconds and 64 MB beyond what it holds.
TEST_F(StoreTest, ConfigFilesAreReadWithoutWaitingAndWithinABound) {
  std::vector<testing::StandIn> stands = testing::config_stand_ins();
  stands.push_back(
      {"a folder", [](const fs::path& p) { fs::create_directories(p); }, "it is not a plain file"});
  const std::function<bool()> loads[] = {
      [] { return load_layout() == Layout{}; },
      [] { return load_registry() == Registry{}; },
      [] { return load_settings() == LlmConfig{}; },
      [] { return load_repo_bases() == RepoBases{}; },
      [] { return load_repo_flows() == RepoFlows{}; },
  };
  const char* names[] = {"layout.json", "repos.json", "settings.json", "repo_bases.json",
                         "repo_flows.json"};
  for (const auto& stand : stands) {
    for (std::size_t i = 0; i < std::size(names); ++i) {
      SCOPED_TRACE(std::string(names[i]) + " as " + stand.name);
      fs::remove_all(file(""));
      fs::create_directories(file(""));
      stand.make(file(names[i]));
      const std::optional<bool> bounded = testing::within_memory(std::size_t{64} << 20, [&] {
        ::alarm(10);
        return loads[i]();
      });
      if (bounded) EXPECT_TRUE(*bounded);
      const Result<std::optional<std::string>> read = read_config_bytes(file(names[i]));
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error(), stand.why);
    }
    fs::remove_all(file(""));
    fs::create_directories(file(""));
    stand.make(file("settings.json"));
    EXPECT_EQ(load_settings_noting().notice, "Not using " + file("settings.json").string() + ": " +
                                                 stand.why +
                                                 ". The default settings are shown instead.");
    const std::optional<bool> saved = testing::within_memory(std::size_t{64} << 20, [&] {
      ::alarm(10);
      return !save_settings(LlmConfig{}).ok();
    });
    if (saved) EXPECT_TRUE(*saved);
  }
}

TEST_F(StoreTest, SavingCreatesMissingParentFolders) {
  TempDir other;
  ScopedEnv deeper("XDG_DATA_HOME", (other.path() / "a" / "b").string());
  save_layout({1, 2});
  EXPECT_EQ(read_file(other.path() / "a" / "b" / "quenlith" / "layout.json"),
            "{\n  \"sidebar\": 1.0,\n  \"middle\": 2.0\n}");
}

TEST_F(StoreTest, FailedSavesSayWhichFileAndWhy) {
  // The settings and the base branches say why; the other files stay silent.
  struct Case {
    const char* name;
    std::function<Result<void>()> save;
  };
  const Case cases[] = {
      {"settings.json", [] { return save_settings(LlmConfig{}); }},
      {"repo_bases.json",
       [] {
         return save_repo_bases({{{"/r", "main"}}});
       }},
  };
  for (const auto& c : cases) {
    // The configuration folder cannot be created: a file is in its way.
    {
      testing::BlockedConfigDir blocked;
      const Result<void> saved = c.save();
      ASSERT_FALSE(saved.ok()) << c.name;
      EXPECT_EQ(saved.error(), testing::BlockedConfigDir::error(c.name));
      save_registry({{"/a"}});
      save_layout({1, 2});
      EXPECT_EQ(load_registry(), Registry{});
    }
    // A folder stands in the file's place.
    fs::create_directories(file(c.name));
    const Result<void> saved = c.save();
    ASSERT_FALSE(saved.ok()) << c.name;
    EXPECT_EQ(saved.error(), "Could not save " + file(c.name).string() + ": Is a directory");
    EXPECT_TRUE(fs::is_directory(file(c.name)));
    EXPECT_FALSE(fs::exists(file(std::string(c.name) + ".bak"))) << c.name;
    fs::remove_all(file(c.name));
    EXPECT_TRUE(c.save().ok()) << c.name;
  }
  fs::create_directories(file("repos.json"));
  save_registry({{"/a"}});
  EXPECT_TRUE(fs::is_directory(file("repos.json")));
  EXPECT_EQ(load_registry(), Registry{});

  // A read-only file keeps its content (permissions do not bind root).
  if (::geteuid() != 0) {
    save_layout({1, 2});
    fs::permissions(file("layout.json"), fs::perms::owner_read | fs::perms::group_read);
    save_layout({3, 4});
    EXPECT_EQ(load_layout(), (Layout{1, 2}));
    ASSERT_TRUE(save_settings(LlmConfig{}).ok());
    fs::permissions(file("settings.json"), fs::perms::owner_read | fs::perms::group_read);
    const Result<void> saved = save_settings(LlmConfig{.ollama_model = "m"});
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(),
              "Could not save " + file("settings.json").string() + ": Permission denied");
  }
}

TEST_F(StoreTest, ASaveCutShortLeavesTheOldFileWhole) {
  LlmConfig deepseek;
  deepseek.kind = LlmKind::DeepSeek;
  struct Case {
    const char* file;
    std::function<void()> first, second;
  };
  const Case cases[] = {
      {"layout.json",
       [] {
         save_layout({200, 300});
       },
       [] {
         save_layout({210, 310});
       }},
      {"repos.json", [] { save_registry({{"/a"}}); },
       [] {
         save_registry({{"/b", "/a"}});
       }},
      {"settings.json", [] { EXPECT_TRUE(save_settings(LlmConfig{}).ok()); },
       [&] { (void)save_settings(deepseek); }},
      {"repo_bases.json",
       [] {
         EXPECT_TRUE(save_repo_bases({{{"/r", "main"}}}).ok());
       },
       [] {
         (void)save_repo_bases({{{"/r", "develop"}}});
       }},
      {"repo_flows.json",
       [] {
         save_repo_flows({{{"/r", {"a"}}}});
       },
       [] {
         save_repo_flows({{{"/r", {"a", "b"}}}});
       }},
  };
  for (const bool killed : {false, true}) {
    for (const auto& c : cases) {
      fs::remove_all(file(""));
      c.first();
      const std::string before = read_file(file(c.file));
      const std::optional<std::string> done = testing::with_file_size_limit(8, killed, [&] {
        c.second();
        return std::string();
      });
      EXPECT_EQ(done.has_value(), !killed);
      EXPECT_EQ(read_file(file(c.file)), before) << c.file << (killed ? " killed" : " disk full");
      if (!killed) {
        // Nothing is left behind either.
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(file(""))) {
          names.insert(e.path().filename().string());
        }
        EXPECT_EQ(names, (std::set<std::string>{c.file, std::string(c.file) + ".lock"}));
      }
    }
  }
}

TEST_F(StoreTest, ASaveOnAFullDiskSaysSo) {
  ASSERT_TRUE(save_settings(LlmConfig{}).ok());
  const std::string before = read_file(file("settings.json"));
  const std::optional<std::string> said = testing::with_file_size_limit(8, false, [&] {
    const Result<void> saved = save_settings(LlmConfig{.ollama_model = "m"});
    return saved.ok() ? std::string("saved") : saved.error();
  });
  EXPECT_EQ(said, "Could not save " + file("settings.json").string() + ": File too large");
  EXPECT_EQ(read_file(file("settings.json")), before);
}

TEST_F(StoreTest, AFileThatDoesNotLoadIsKeptBesideTheFirstSave) {
  const std::string torn = "{\n  \"kind\": \"DeepSeek\",\n  \"ollama_u";
  write_file(file("settings.json"), torn);
  ASSERT_EQ(load_settings(), LlmConfig{});
  EXPECT_TRUE(save_settings(LlmConfig{}).ok());
  EXPECT_EQ(read_file(file("settings.json.bak")), torn);
  EXPECT_EQ(load_settings(), LlmConfig{});

  // The file loads now: later saves leave the copy alone.
  LlmConfig other;
  other.ollama_model = "m";
  EXPECT_TRUE(save_settings(other).ok());
  EXPECT_EQ(read_file(file("settings.json.bak")), torn);
  EXPECT_EQ(load_settings(), other);

  // A file that loads, or none at all, is not copied.
  save_layout({1, 2});
  save_layout({3, 4});
  EXPECT_FALSE(fs::exists(file("layout.json.bak")));
  EXPECT_EQ(load_layout(), (Layout{3, 4}));
}

// Each settings file keeps a torn text under a name of its own: the user's
// own "<name>.bak" and a link under that name stay as they are, and a save
// that fails makes no copy. Every file is checked byte for byte.
TEST_F(StoreTest, ACopyNeverReplacesOtherBytes) {
  using testing::FolderBytes;
  const std::pair<const char*, std::function<void()>> saves[] = {
      {"layout.json",
       [] {
         save_layout({1, 2});
       }},
      {"repos.json", [] { save_registry({{"/a"}}); }},
      {"settings.json", [] { (void)save_settings(LlmConfig{}); }},
      {"repo_bases.json",
       [] {
         (void)save_repo_bases({{{"/r", "main"}}});
       }},
      {"repo_flows.json",
       [] {
         save_repo_flows({{{"/r", {"a"}}}});
       }},
  };
  TempDir elsewhere;
  const FolderBytes outside = {{"theirs", "their own bytes\n"}};
  const std::string link = "-> " + (elsewhere.path() / "theirs").string();
  const std::string torn = "{";
  for (const auto& [name, save] : saves) {
    const std::string bak = std::string(name) + ".bak";
    const std::string lock = std::string(name) + ".lock";
    fs::remove_all(file(""));
    save();
    const std::string saved = read_file(file(name));
    struct Case {
      const char* name;
      FolderBytes before;
      bool disk_full;
      FolderBytes after;
    };
    const Case cases[] = {
        {"the user's own copy",
         {{name, torn}, {bak, "my notes\n"}},
         false,
         {{name, saved}, {bak, "my notes\n"}, {bak + ".1", torn}, {lock, ""}}},
        {"a link in the copy's place",
         {{name, torn}, {bak, link}},
         false,
         {{name, saved}, {bak, link}, {bak + ".1", torn}, {lock, ""}}},
        {"a save that fails",
         {{name, torn}, {bak, "my notes\n"}},
         true,
         {{name, torn}, {bak, "my notes\n"}, {lock, ""}}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(name) + ": " + c.name);
      fs::remove_all(file(""));
      fs::remove_all(elsewhere.path());
      testing::lay_out(elsewhere.path(), outside);
      testing::lay_out(file(""), c.before);
      if (c.disk_full) {
        ASSERT_GT(saved.size(), 8u);
        (void)testing::with_file_size_limit(8, false, [&] {
          save();
          return std::string();
        });
      } else {
        save();
      }
      EXPECT_EQ(testing::folder_bytes(file("")), c.after);
      EXPECT_EQ(testing::folder_bytes(elsewhere.path()), outside);
    }
  }
}

// A value nested `depth` arrays deep around `zeros` zeros, written compactly.
std::string deep_zeros(int depth, int zeros) {
  std::string text(static_cast<std::size_t>(depth), '[');
  for (int i = 0; i < zeros; ++i) text += i == 0 ? "0" : ",0";
  text.append(static_cast<std::size_t>(depth), ']');
  return text;
}

// Members the store does not know, as a person or a newer version might
// write them: deep, a number beyond any float, half a character.
std::string odd_members(int zeros) {
  return R"(, "deep": )" + deep_zeros(100, zeros) + R"(, "huge": 1e400, "half": "\ud800")";
}

// Every member the store does not know goes back as written, byte for
// byte: laid out anew, a 350 KB member would take 36 MB, past what the next
// load reads; and a value the JSON library cannot hold must not make the
// whole file unusable.
TEST_F(StoreTest, UnknownMembersGoBackByteForByteWhateverTheyHold) {
  const std::string odd = odd_members(175'000);
  ASSERT_GT(odd.size(), 340'000u);
  struct Case {
    const char* file;
    std::string text;
    std::function<bool()> loads;  // the seeded fields, not the defaults
    std::function<void()> change;
    std::string changed;  // the known part after the change, as written
    std::function<bool()> reads_back;
  };
  const Case cases[] = {
      {"layout.json", R"({"sidebar": 1, "middle": 2)" + odd + "}",
       [] {
         return load_layout() == Layout{1, 2};
       },
       [] {
         save_layout({3, 4});
       },
       "{\n  \"sidebar\": 3.0,\n  \"middle\": 4.0",
       [] {
         return load_layout() == Layout{3, 4};
       }},
      {"repos.json", R"({"recent": ["/a"])" + odd + "}",
       [] { return load_registry() == Registry{{"/a"}}; },
       [] {
         save_registry({{"/b", "/a"}});
       },
       "{\n  \"recent\": [\n    \"/b\",\n    \"/a\"\n  ]",
       [] {
         return load_registry() == Registry{{"/b", "/a"}};
       }},
      {"settings.json", settings_text(R"("DeepSeek")", "8", odd),
       [] { return load_settings() == settings_of_text(); },
       [] {
         LlmConfig now;
         now.ollama_model = "m2";
         EXPECT_TRUE(update_settings(LlmConfig{}, now).saved.ok());
       },
       "{\n  \"kind\": \"DeepSeek\",\n  \"ollama_url\": \"http://h:1\",\n  \"ollama_model\": "
       "\"m2\",\n  \"ollama_num_ctx\": 8,\n  \"deepseek_url\": \"https://d/v1\",\n  "
       "\"deepseek_model\": \"dm\"",
       [] { return load_settings().ollama_model == "m2"; }},
      {"repo_bases.json", R"({"base": {"/r": "main"})" + odd + "}",
       [] { return load_repo_bases().base.size() == 1; },
       [] {
         EXPECT_TRUE(update_repo_bases([](RepoBases& b) { b.base["/s"] = "dev"; }).saved.ok());
       },
       "{\n  \"base\": {\n    \"/r\": \"main\",\n    \"/s\": \"dev\"\n  }",
       [] { return load_repo_bases().base.size() == 2; }},
      {"repo_flows.json", R"({"hidden": {})" + odd + "}",
       [] { return load_repo_flows() == RepoFlows{}; },
       [] { update_repo_flows([](RepoFlows& f) { f.hidden["/r"] = {"a"}; }); },
       "{\n  \"hidden\": {\n    \"/r\": [\n      \"a\"\n    ]\n  }",
       [] { return load_repo_flows().hidden.size() == 1; }},
  };
  // The members in the file's own order, each as written.
  const std::string kept = ",\n  \"deep\": " + deep_zeros(100, 175'000) +
                           ",\n  \"huge\": 1e400,\n  \"half\": \"\\ud800\"\n}";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    write_file(file(c.file), c.text);
    EXPECT_TRUE(c.loads());
    c.change();
    EXPECT_EQ(read_file(file(c.file)), c.changed + kept);
    EXPECT_TRUE(c.reads_back());
    EXPECT_FALSE(fs::exists(file(std::string(c.file) + ".bak")));
  }
  EXPECT_EQ(load_settings_noting().notice, "");
}

// A save whose text the next load would pass over is not made: the file
// keeps what it had, and the settings say why.
TEST_F(StoreTest, ASaveNeverWritesWhatTheNextLoadWouldRefuse) {
  const std::string filler(kConfigFileCap - 400, 'x');
  const std::string seeded = settings_text(R"("DeepSeek")", "8", R"(, "notes": ")" + filler + "\"");
  write_file(file("settings.json"), seeded);
  ASSERT_EQ(load_settings(), settings_of_text());
  LlmConfig now;
  now.ollama_model = std::string(100'000, 'm');
  const Updated<LlmConfig> updated = update_settings(LlmConfig{}, now);
  ASSERT_FALSE(updated.saved.ok());
  EXPECT_EQ(updated.saved.error(), "Could not save " + file("settings.json").string() +
                                       ": it would take 32.1 MB, more than the 32 MB it may hold");
  EXPECT_EQ(read_file(file("settings.json")), seeded);

  // The same for the files saved without a word.
  const std::string registry = R"({"recent": [], "notes": ")" + filler + "\"}";
  write_file(file("repos.json"), registry);
  save_registry({{std::string(100'000, 'p')}});
  EXPECT_EQ(read_file(file("repos.json")), registry);
}

// Two copies of the application save the same files at once, 100 times
// each: beside each other, each in a pid namespace of its own as its pid 1
// (two containers), and as pid 2 beside a pid 1. Every save says it worked,
// and the files hold every change that was reported saved: each copy's last
// model, every base branch and hidden flow either one added, and the
// members neither knows, as written.
TEST_F(StoreTest, TwoCopiesSavingAtOnceKeepEveryChange) {
  constexpr int kSaves = 100;
  using testing::PidSpace;
  const auto work = [](const std::string& who) {
    return [who](testing::CopyTally& tally) {
      for (int i = 0; i < kSaves; ++i) {
        const std::string n = who + std::to_string(i);
        LlmConfig now;
        (who == "a" ? now.ollama_model : now.deepseek_model) = n;
        const Updated<LlmConfig> settings = update_settings(LlmConfig{}, now);
        tally.saw(settings.saved.ok(), settings.saved.ok() ? "" : settings.saved.error());
        const Updated<RepoBases> bases =
            update_repo_bases([&](RepoBases& b) { b.base["/" + n] = "main"; });
        tally.saw(bases.saved.ok(), bases.saved.ok() ? "" : bases.saved.error());
        update_repo_flows([&](RepoFlows& f) { f.hidden["/" + n] = {"f"}; });
      }
    };
  };
  const std::pair<PidSpace, PidSpace> pairs[] = {
      {PidSpace::Shared, PidSpace::Shared},
      {PidSpace::OwnFirst, PidSpace::OwnFirst},
      {PidSpace::OwnSecond, PidSpace::OwnFirst},
  };
  const std::string odd = odd_members(1'000);
  for (const auto& [space_a, space_b] : pairs) {
    SCOPED_TRACE(static_cast<int>(space_a) * 10 + static_cast<int>(space_b));
    fs::remove_all(file(""));
    write_file(file("settings.json"), settings_text(R"("DeepSeek")", "8", odd));
    write_file(file("repo_bases.json"), R"({"base": {})" + odd + "}");
    std::string why;
    const std::optional<std::vector<testing::CopyTally>> tallies =
        testing::run_copies({{space_a, work("a")}, {space_b, work("b")}}, &why);
    if (!tallies) GTEST_SKIP() << "pid namespaces of their own are not permitted here: " << why;
    for (const testing::CopyTally& t : *tallies) {
      EXPECT_EQ(t.attempted, 2 * kSaves);
      EXPECT_EQ(t.ok, t.attempted) << t.failures;
    }
    const SettingsLoad settings = load_settings_noting();
    EXPECT_EQ(settings.notice, "");
    EXPECT_EQ(settings.config.ollama_model, "a" + std::to_string(kSaves - 1));
    EXPECT_EQ(settings.config.deepseek_model, "b" + std::to_string(kSaves - 1));
    const RepoBases bases = load_repo_bases();
    const RepoFlows flows = load_repo_flows();
    EXPECT_EQ(bases.base.size(), 2u * kSaves);
    EXPECT_EQ(flows.hidden.size(), 2u * kSaves);
    for (const char* who : {"a", "b"}) {
      for (int i = 0; i < kSaves; ++i) {
        const std::string repo = "/" + std::string(who) + std::to_string(i);
        EXPECT_TRUE(bases.base.contains(repo)) << repo;
        EXPECT_TRUE(flows.hidden.contains(repo)) << repo;
      }
    }
    const std::string kept = ",\n  \"deep\": " + deep_zeros(100, 1'000) +
                             ",\n  \"huge\": 1e400,\n  \"half\": \"\\ud800\"\n}";
    for (const char* name : {"settings.json", "repo_bases.json"}) {
      EXPECT_TRUE(read_file(file(name)).ends_with(kept)) << name;
    }
    // No temporary file is left, nor any copy kept.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(file(""))) {
      names.insert(e.path().filename().string());
    }
    EXPECT_EQ(names, (std::set<std::string>{"settings.json", "settings.json.lock",
                                            "repo_bases.json", "repo_bases.json.lock",
                                            "repo_flows.json", "repo_flows.json.lock"}));
  }
}

// A link (or a file) at every name a save may take for its temporary file
// is passed over, never written through: the save uses a free name, or
// fails saying the names are taken, and what the links lead to stays as it
// was (a missing target is not created).
TEST_F(StoreTest, ALinkAtEveryTemporaryNameIsNeverWrittenThrough) {
  TempDir elsewhere;
  write_file(elsewhere / "theirs", "their bytes");
  ASSERT_TRUE(save_settings(LlmConfig{}).ok());
  const fs::path taken = file("settings.json");
  const std::string before = read_file(taken);
  for (int n = 0; n < kTemporaryNames; ++n) {
    const fs::path to = elsewhere / (n % 2 == 0 ? "theirs" : "missing-" + std::to_string(n));
    fs::create_symlink(to, temporary_path(taken, n));
  }
  // Another file's names are its own.
  save_layout({3, 4});
  EXPECT_EQ(load_layout(), (Layout{3, 4}));

  const Result<void> saved = save_settings(LlmConfig{.ollama_model = "m"});
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "Could not save " + taken.string() + ": " +
                               temporary_path(taken, 0).filename().string() + " to " +
                               temporary_path(taken, kTemporaryNames - 1).filename().string() +
                               " are all taken");
  EXPECT_EQ(read_file(taken), before);
  const FolderBytes outside = {{"theirs", "their bytes"}};
  EXPECT_EQ(testing::folder_bytes(elsewhere.path()), outside);

  // With one name free the save goes through; the links stay as they are.
  fs::remove(temporary_path(taken, kTemporaryNames - 1));
  EXPECT_TRUE(save_settings(LlmConfig{.ollama_model = "m"}).ok());
  EXPECT_EQ(load_settings().ollama_model, "m");
  EXPECT_EQ(testing::folder_bytes(elsewhere.path()), outside);
  for (int n = 0; n < kTemporaryNames - 1; ++n) {
    EXPECT_TRUE(fs::is_symlink(temporary_path(taken, n))) << n;
  }
}

TEST_F(StoreTest, SaveThroughALinkReplacesItsTarget) {
  TempDir dotfiles;
  const fs::path target = dotfiles.path() / "repo_bases.json";
  write_file(target, "{\"base\": {}}");
  fs::create_directories(file(""));
  fs::create_symlink(target, file("repo_bases.json"));
  EXPECT_TRUE(save_repo_bases({{{"/r", "main"}}}).ok());
  EXPECT_TRUE(fs::is_symlink(file("repo_bases.json")));
  EXPECT_EQ(read_file(target), "{\n  \"base\": {\n    \"/r\": \"main\"\n  }\n}");
}

// The names of the temporary files two copies make as they save, seen as
// they are made: each copy writes under a token of its own, drawn at random.
TEST_F(StoreTest, TwoCopiesNameTheirTemporaryFilesApart) {
  fs::create_directories(file(""));
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, file("").c_str(), IN_CREATE), 0);
  const auto work = [](testing::CopyTally& tally) {
    for (int i = 0; i < 3; ++i) {
      const Result<void> saved = save_settings(LlmConfig{.ollama_model = std::to_string(i)});
      tally.saw(saved.ok(), saved.ok() ? "" : saved.error());
    }
  };
  std::string why;
  const std::optional<std::vector<testing::CopyTally>> tallies = testing::run_copies(
      {{testing::PidSpace::Shared, work}, {testing::PidSpace::Shared, work}}, &why);
  ASSERT_TRUE(tallies) << why;
  for (const testing::CopyTally& t : *tallies) EXPECT_EQ(t.ok, 3) << t.failures;

  std::set<std::string> made;
  alignas(inotify_event) char buffer[64 * 1024];
  for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
    for (char* at = buffer; at < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      if (event->len > 0 && std::string_view(event->name).starts_with("settings.json.tmp-")) {
        made.insert(event->name);
      }
      at += sizeof(inotify_event) + event->len;
    }
  }
  ::close(watch);
  const std::regex shape("settings\\.json\\.tmp-([0-9a-f]{16})-([0-9]|1[0-5])");
  std::set<std::string> tokens;
  for (const std::string& name : made) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(name, m, shape)) << name;
    tokens.insert(m[1]);
  }
  EXPECT_EQ(tokens.size(), 2u) << ::testing::PrintToString(made);
}

// A save cut short leaves its temporary file; the save of another copy
// removes it once it has lain there free for over a minute, and removes no
// file of any other name.
TEST_F(StoreTest, TheLeftoverOfACopyCutShortIsClearedAndOtherFilesKept) {
  ASSERT_TRUE(save_settings(LlmConfig{}).ok());
  const auto temporaries = [&] {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(file(""))) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("settings.json.tmp-")) names.insert(name);
    }
    return names;
  };
  EXPECT_FALSE(testing::with_file_size_limit(8, true, [] {
    (void)save_settings(LlmConfig{.ollama_model = "cut short"});
    return std::string();
  }));
  const std::set<std::string> left = temporaries();
  ASSERT_EQ(left.size(), 1u);
  // A leftover of the shape saves make, from a copy this one never met.
  const std::string theirs = "settings.json.tmp-0123456789abcdef-15";
  const char* users[] = {
      "settings.json.tmp-notes",
      "settings.json.tmp-0123456789abcdef-16",
      "settings.json.tmp-0123456789abcdef-01",
      "settings.json.tmp-0123456789ABCDEF-0",
      "settings.json.tmp-0123456789abcde-0",
      "settings.json.tmp-0123456789abcdef-0.old",
  };
  write_file(file(theirs), "theirs");
  for (const char* name : users) write_file(file(name), name);

  // Still young: its save may be under way.
  ASSERT_TRUE(save_settings(LlmConfig{.ollama_model = "a"}).ok());
  EXPECT_TRUE(fs::exists(file(*left.begin())));

  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::minutes(2);
  for (const std::string& name : temporaries()) fs::last_write_time(file(name), long_ago);
  ASSERT_TRUE(save_settings(LlmConfig{.ollama_model = "b"}).ok());
  std::set<std::string> expected(std::begin(users), std::end(users));
  EXPECT_EQ(temporaries(), expected);
  for (const char* name : users) EXPECT_EQ(read_file(file(name)), name);
  EXPECT_EQ(load_settings().ollama_model, "b");
}

// Another copy holds a file's lock and never lets go (it was suspended, or
// its network home hangs): every change to that file fails after a bounded
// wait, naming the lock, and leaves the file as it was; the other files
// save as ever. Once the lock is free, the change goes through.
TEST_F(StoreTest, ALockHeldForEverFailsTheSaveAfterABoundedWait) {
  const testing::ShortLockWait wait(std::chrono::milliseconds(300));
  const std::string said = "Could not save " + file("settings.json").string() +
                           ": another copy of Quenlith holds " +
                           file("settings.json.lock").string();
  ASSERT_TRUE(save_settings(LlmConfig{}).ok());
  const std::string before = read_file(file("settings.json"));
  testing::LockHeldElsewhere other({}, "settings.json", true);
  const auto started = std::chrono::steady_clock::now();
  const Result<void> saved = save_settings(LlmConfig{.ollama_model = "m"});
  // The wait is not cut short either.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), said);
  const Updated<LlmConfig> updated = update_settings(LlmConfig{}, LlmConfig{.ollama_model = "m"});
  ASSERT_FALSE(updated.saved.ok());
  EXPECT_EQ(updated.saved.error(), said);
  // The record is the file's: the change is not in it.
  EXPECT_EQ(updated.record, LlmConfig{});
  EXPECT_EQ(read_file(file("settings.json")), before);
  EXPECT_TRUE(other.held());
  EXPECT_TRUE(save_repo_bases({{{"/r", "main"}}}).ok());

  other.release();
  EXPECT_TRUE(update_settings(LlmConfig{}, LlmConfig{.ollama_model = "m"}).saved.ok());
  EXPECT_EQ(load_settings().ollama_model, "m");
}

// Another copy holds the lock while three threads of this one change the
// model, one after the other: once it lets go, the changes land in the
// order they were made, and the file ends on the last. Each change that
// could not be saved leaves its record as the file has it.
TEST_F(StoreTest, ChangesWaitingOnALockLandInTheOrderTheyWereMade) {
  const testing::ShortLockWait wait(std::chrono::hours(1));
  ASSERT_TRUE(save_settings(LlmConfig{.ollama_model = "a"}).ok());
  testing::LockHeldElsewhere other({}, "settings.json", true);
  const char* models[] = {"b1", "b2", "b3", "b4", "b5", "b6"};
  std::vector<std::thread> changes;
  for (std::size_t i = 0; i < std::size(models); ++i) {
    changes.emplace_back([&, i] {
      EXPECT_TRUE(
          update_settings(LlmConfig{.ollama_model = "a"}, LlmConfig{.ollama_model = models[i]})
              .saved.ok());
    });
    // The next change is made once this one waits.
    while (folder_lock_takers(config_dir(), "settings.json") != i + 1) std::this_thread::yield();
  }
  other.release();
  for (std::thread& t : changes) t.join();
  EXPECT_EQ(load_settings().ollama_model, "b6");

  // A change of the per-repository maps that fails is not in the record.
  const testing::ShortLockWait short_wait(std::chrono::milliseconds(50));
  ASSERT_TRUE(update_repo_flows([](RepoFlows& f) { f.hidden["/r"] = {"x"}; }).saved.ok());
  testing::LockHeldElsewhere again({}, "repo_flows.json", true);
  const Updated<RepoFlows> hidden = update_repo_flows([](RepoFlows& f) { f.hidden["/s"] = {"y"}; });
  EXPECT_FALSE(hidden.saved.ok());
  EXPECT_EQ(hidden.record, (RepoFlows{{{"/r", {"x"}}}}));
}

// A lock file that cannot serve fails the save naming the lock file, not
// the file it guards; nothing is written, nor through a link.
TEST_F(StoreTest, ABadLockFileIsNamedInTheFailure) {
  TempDir elsewhere;
  write_file(elsewhere / "theirs", "their bytes");
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::string reason;
  };
  const Case cases[] = {
      {"link to a file", [&](const fs::path& at) { fs::create_symlink(elsewhere / "theirs", at); },
       "Too many levels of symbolic links"},
      {"link to nothing",
       [&](const fs::path& at) { fs::create_symlink(elsewhere / "missing", at); },
       "Too many levels of symbolic links"},
      {"folder", [](const fs::path& at) { fs::create_directory(at); }, "Is a directory"},
      {"pipe", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       "it is not a plain file"},
  };
  for (const Case& c : cases) {
    fs::remove_all(file(""));
    fs::create_directories(file(""));
    c.make(file("settings.json.lock"));
    const Result<void> saved = save_settings(LlmConfig{});
    ASSERT_FALSE(saved.ok()) << c.what;
    EXPECT_EQ(saved.error(), "Could not save " + file("settings.json").string() + ": " +
                                 file("settings.json.lock").string() +
                                 " cannot be used: " + c.reason)
        << c.what;
    EXPECT_FALSE(fs::exists(file("settings.json"))) << c.what;
  }
  EXPECT_EQ(testing::folder_bytes(elsewhere.path()), (FolderBytes{{"theirs", "their bytes"}}));
}

}  // namespace
}  // namespace quenlith::services
