#include "ui/components/settings_panel.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/fixtures.h"
#include "fixtures/model_server.h"
#include "runtime/testing/test_app.h"
#include "services/store.h"
#include "ui/screens/welcome.h"
#include "ui/state/config_saves.h"

namespace quenlith::ui {
namespace {

namespace fs = std::filesystem;
using services::LlmConfig;
using services::LlmKind;
using testing::TestApp;

class SettingsPanelTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::remove_all(services::config_dir()); }

  runtime::Element panel() {
    return runtime::component(
        SettingsPanel,
        SettingsPanelProps{settings, runtime::Callback<>([this] { ++closed; }), said});
  }
  static std::vector<std::string> captions(TestApp& app) {
    std::vector<std::string> out;
    for (auto* l : app.dom().query_all(".modal-body > label.field > span"))
      out.push_back(l->text());
    return out;
  }
  static bool settings_file() { return fs::exists(services::config_dir() / "settings.json"); }
  // settings.json is read and written on the pool: these let that work end.
  static void read(TestApp& app) { app.scheduler().run_all_jobs(); }
  static void close_by(TestApp& app, testing::DomNode& node) {
    app.click(node);
    app.scheduler().run_all_jobs();
  }

  runtime::Signal<LlmConfig> settings{LlmConfig{}};
  runtime::Signal<std::string> said{std::string()};  // the opener's line
  int closed = 0;
};

TEST_F(SettingsPanelTest, OllamaFieldsAndProviderButtons) {
  TestApp app(panel());
  read(app);
  EXPECT_EQ(app.get(".modal-backdrop > .modal > .modal-head").text(), "Model provider×");
  EXPECT_EQ(app.get(".modal-head > button.modal-close").text(), "×");
  auto segs = app.dom().query_all(".modal-body > .field-row > button");
  ASSERT_EQ(segs.size(), 3u);  // two providers, then the test button's row
  EXPECT_EQ(segs[0]->class_name() + "|" + segs[0]->text(), "seg seg-on|ollama (local)");
  EXPECT_EQ(segs[1]->class_name() + "|" + segs[1]->text(), "seg|DeepSeek (remote)");
  EXPECT_EQ(captions(app), (std::vector<std::string>{"Base URL", "Model", "Context window"}));
  auto inputs = app.dom().query_all(".modal-body > label.field > input");
  EXPECT_EQ(inputs[0]->value, "http://localhost:11434");
  EXPECT_EQ(inputs[1]->value, "qwen2.5-coder:14b");
  EXPECT_EQ(inputs[2]->attr("type"), "number");
  EXPECT_EQ(inputs[2]->value, "16384");
  EXPECT_EQ(app.get(".modal-body > p.field-note").text(),
            "ollama defaults to 4096 tokens whatever the model supports, which silently "
            "truncates a real diff. This value is sent with every call.");
  EXPECT_FALSE(app.has(".key-state"));
  EXPECT_EQ(segs[2]->class_name() + "|" + segs[2]->text(), "btn|Test connection");
  EXPECT_FALSE(app.has(".probe"));
}

TEST_F(SettingsPanelTest, ContextWindowTakesOnlyWholeNumbersInRange) {
  struct Case {
    const char* typed;
    std::uint32_t stored;
  };
  const Case cases[] = {
      {"8192", 8192},
      {"+8192", 8192},
      {"0", 0},
      {"4294967295", 4294967295u},
      {"007", 7},
      {"", 1234},
      {"+", 1234},
      {"-1", 1234},
      {"12.5", 1234},
      {"1e3", 1234},
      {" 8192", 1234},
      {"8192 ", 1234},
      {"4294967296", 1234},
      {"99999999999999999999", 1234},
      {"0x10", 1234},
      {"++1", 1234},
      {"٣", 1234},
  };
  TestApp app(panel());
  read(app);
  for (const auto& c : cases) {
    settings.update([](LlmConfig& s) { s.ollama_num_ctx = 1234; });
    app.settle();
    app.input(*app.dom().query_all(".modal-body input")[2], c.typed);
    EXPECT_EQ(settings.peek().ollama_num_ctx, c.stored) << '"' << c.typed << '"';
    // While editing, the field keeps what was typed, stored or not.
    EXPECT_EQ(app.dom().query_all(".modal-body input")[2]->value, c.typed);
  }
}

TEST_F(SettingsPanelTest, ContextWindowCanBeClearedAndRetyped) {
  TestApp app(panel());
  read(app);
  auto field = [&app]() -> testing::DomNode& {
    return *app.dom().query_all(".modal-body input")[2];
  };
  app.input(field(), "");
  EXPECT_EQ(field().value, "");
  EXPECT_EQ(settings.peek().ollama_num_ctx, 16384u);
  for (const char* typed : {"8", "81", "819", "8192"}) app.input(field(), typed);
  EXPECT_EQ(field().value, "8192");
  EXPECT_EQ(settings.peek().ollama_num_ctx, 8192u);

  // Leaving the field shows the stored number, whatever was left in it.
  app.input(field(), "81.5");
  EXPECT_EQ(field().value, "81.5");
  app.fire(field(), runtime::Event{.type = "blur"});
  EXPECT_EQ(field().value, "8192");
  close_by(app, app.get(".modal-close"));
  EXPECT_EQ(services::load_settings().ollama_num_ctx, 8192u);
}

TEST_F(SettingsPanelTest, KeyLineShowsOnlyWhetherTheKeyIsThere) {
  // The dialog shows what the file holds.
  ASSERT_TRUE(services::save_settings(LlmConfig{.kind = LlmKind::DeepSeek}).ok());
  struct Case {
    std::optional<std::string> value;
    bool present;
  };
  const Case cases[] = {
      {std::nullopt, false}, {"", false}, {"sk-123", true}, {"   ", true}, {"\xff\xfe", false},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv env("DEEPSEEK_API_KEY", c.value);
    TestApp app(panel());
    read(app);
    auto& line = app.get(".modal-body > div.key-state");
    if (c.present) {
      EXPECT_EQ(line.class_name(), "key-state key-ok");
      EXPECT_EQ(line.text(), "DEEPSEEK_API_KEY found in the environment");
    } else {
      EXPECT_EQ(line.class_name(), "key-state key-missing");
      EXPECT_EQ(line.text(), "DEEPSEEK_API_KEY is not set — export it and restart Quenlith");
    }
    EXPECT_EQ(line.text().find("sk-123"), std::string::npos);
  }
}

TEST_F(SettingsPanelTest, EachProviderKeepsItsOwnFields) {
  TestApp app(panel());
  read(app);
  app.input(*app.dom().query_all(".modal-body input")[1], "llama3:8b");
  EXPECT_EQ(settings.peek().ollama_model, "llama3:8b");  // every keystroke reaches the window
  EXPECT_FALSE(settings_file());                         // the file only on closing

  app.click(app.get_text("button.seg", "DeepSeek (remote)"));
  EXPECT_EQ(settings.peek().kind, LlmKind::DeepSeek);
  EXPECT_EQ(app.get_text("button.seg", "DeepSeek (remote)").class_name(), "seg seg-on");
  EXPECT_EQ(captions(app), (std::vector<std::string>{"Base URL", "Model"}));
  auto inputs = app.dom().query_all(".modal-body input");
  EXPECT_EQ(inputs[0]->value, "https://api.deepseek.com/v1");
  EXPECT_EQ(inputs[1]->value, "deepseek-chat");
  EXPECT_EQ(app.get(".modal-body > p.field-note").text(),
            "The key is read from the environment on every call and never written to disk. This "
            "endpoint is OpenAI-compatible, so the same client will cover other remote providers "
            "later.");
  app.input(*inputs[0], "");
  app.input(*inputs[1], " deepseek-reasoner ");
  EXPECT_EQ(settings.peek().deepseek_url, "");
  EXPECT_EQ(settings.peek().deepseek_model, " deepseek-reasoner ");

  app.click(app.get_text("button.seg", "ollama (local)"));
  EXPECT_EQ(app.dom().query_all(".modal-body input")[1]->value, "llama3:8b");
  EXPECT_FALSE(app.has(".key-state"));
  EXPECT_EQ(settings.peek().deepseek_model, " deepseek-reasoner ");
}

TEST_F(SettingsPanelTest, ClosingWritesTheSettings) {
  TestApp app(panel());
  read(app);
  app.click(app.get(".modal-body"));
  app.click(app.get(".modal-head"));
  app.click(app.get_text("button.seg", "DeepSeek (remote)"));
  EXPECT_EQ(closed, 0);
  EXPECT_FALSE(settings_file());

  close_by(app, app.get(".modal-close"));
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(services::load_settings().kind, LlmKind::DeepSeek);

  // The backdrop closes too; with nothing changed since, nothing is written.
  fs::remove_all(services::config_dir());
  close_by(app, app.get(".modal-backdrop"));
  EXPECT_EQ(closed, 2);
  EXPECT_FALSE(settings_file());
}

// Two windows, each holding the settings it loaded when it started. A panel
// shows what settings.json holds as it opens, and its close writes only the
// fields changed in it, onto what the file holds then: nothing at all when
// nothing was changed.
TEST_F(SettingsPanelTest, TwoWindowsKeepEachOthersChoices) {
  const auto window = [] {
    return runtime::component(
        Welcome, WelcomeProps{runtime::Signal<LlmConfig>(services::load_settings()),
                              runtime::Signal<bool>(true), runtime::Signal<bool>(false)});
  };
  const auto open = [](TestApp& app) {
    app.click(*app.dom().query_all(".welcome-actions > button")[1]);
    read(app);
  };
  const auto shown_provider = [](TestApp& app) { return app.get("button.seg-on").text(); };
  TestApp one(window());
  TestApp two(window());

  open(two);  // open since before the other window's choice
  EXPECT_EQ(shown_provider(two), "ollama (local)");
  open(one);
  one.click(one.get_text("button.seg", "DeepSeek (remote)"));
  close_by(one, one.get(".modal-close"));
  EXPECT_EQ(services::load_settings().kind, LlmKind::DeepSeek);
  close_by(two, two.get(".modal-close"));
  EXPECT_EQ(services::load_settings().kind, LlmKind::DeepSeek);

  // Opened again, it shows the other window's choice; closed unchanged, the
  // file keeps even a key a save would drop.
  const fs::path file = services::config_dir() / "settings.json";
  std::string text = testing::read_file(file);
  text.insert(1, "\n  \"mine\": 1,");
  testing::write_file(file, text);
  open(two);
  EXPECT_EQ(shown_provider(two), "DeepSeek (remote)");
  EXPECT_EQ(two.get_text(".welcome-actions > button", "Model: deepseek-chat").text(),
            "Model: deepseek-chat");
  close_by(two, two.get(".modal-backdrop"));
  EXPECT_EQ(testing::read_file(file), text);

  // Both open, each changes a field of its own: the file ends with both.
  open(one);
  open(two);
  two.click(two.get_text("button.seg", "ollama (local)"));
  two.input(*two.dom().query_all(".modal-body input")[1], "llama3:8b");
  one.input(*one.dom().query_all(".modal-body input")[1], "deepseek-reasoner");
  close_by(one, one.get(".modal-close"));
  close_by(two, two.get(".modal-close"));
  LlmConfig both;
  both.ollama_model = "llama3:8b";
  both.deepseek_model = "deepseek-reasoner";
  EXPECT_EQ(services::load_settings(), both);
  EXPECT_EQ(two.get_text(".welcome-actions > button", "Model: llama3:8b").text(),
            "Model: llama3:8b");
}

// The dialog closes at the first press, whatever becomes of its save; a
// save that fails is said on the opener's line, naming the change, and the
// window keeps the settings in memory. A save that works after it lands.
TEST_F(SettingsPanelTest, AFailedSaveIsSaidWhereTheDialogWasOpened) {
  testing::BlockedConfigDir blocked;
  {
    TestApp app(panel());
    read(app);
    app.click(app.get_text("button.seg", "DeepSeek (remote)"));
    app.click(app.get(".modal-close"));
    EXPECT_EQ(closed, 1);
    app.scheduler().run_all_jobs();
    EXPECT_EQ(said.peek(), "The model settings were not saved. " +
                               testing::BlockedConfigDir::error("settings.json"));
    EXPECT_EQ(settings.peek().kind, LlmKind::DeepSeek);
  }
  blocked.lift();
  said.set(std::string());
  TestApp app(panel());
  read(app);
  EXPECT_EQ(settings.peek(), LlmConfig{});  // the dialog opens on what the file holds
  app.click(app.get_text("button.seg", "DeepSeek (remote)"));
  close_by(app, app.get(".modal-close"));
  EXPECT_EQ(closed, 2);
  EXPECT_EQ(said.peek(), "");
  EXPECT_EQ(services::load_settings().kind, LlmKind::DeepSeek);
}

// Another copy holds settings.json's lock and never lets go. The dialog,
// opened from the Welcome screen, closes at once; the save fails after a
// bounded wait, and the screen says so, naming the change and the lock. The
// button shows the model the window holds, which the screen says is not
// saved; a quit says the same.
TEST_F(SettingsPanelTest, TheDialogNeverWaitsForASaveOnAnotherCopysLock) {
  const testing::ShortLockWait wait;
  testing::LockHeldElsewhere other({}, "settings.json", true);
  runtime::Signal<LlmConfig> window_settings{LlmConfig{}};
  TestApp app(runtime::component(Welcome, WelcomeProps{window_settings, runtime::Signal<bool>(true),
                                                       runtime::Signal<bool>(false)}));
  app.click(app.get_text(".welcome-actions > button", "Model: qwen2.5-coder:14b"));
  read(app);
  app.input(*app.dom().query_all(".modal-body input")[1], "c:1b");
  app.click(app.get(".modal-close"));
  EXPECT_FALSE(app.has(".modal"));
  EXPECT_FALSE(app.has(".welcome-error"));  // the save waits

  app.scheduler().run_all_jobs();
  const fs::path file = services::config_dir() / "settings.json";
  const std::string failed = "Could not save " + file.string() +
                             ": another copy of Quenlith holds " + file.string() + ".lock";
  EXPECT_EQ(app.get(".welcome-error").text(), "The model settings were not saved. " + failed);
  EXPECT_EQ(app.get_text(".welcome-actions > button", "Model: c:1b").text(), "Model: c:1b");
  EXPECT_TRUE(other.held());
  EXPECT_FALSE(settings_file());
  EXPECT_NE(unsaved_changes_report().find("\n  the model settings: " + failed + "\n"),
            std::string::npos)
      << unsaved_changes_report();
}

// A settings.json that cannot be used is named with the reason while the
// defaults are shown; the save that replaces it keeps it and says where.
TEST_F(SettingsPanelTest, AnUnusableSettingsFileIsNamedAndSoIsItsCopy) {
  const fs::path file = services::config_dir() / "settings.json";
  const fs::path copy = services::config_dir() / "settings.json.bak";
  const std::string mine =
      R"({"kind": "DeepSeek", "ollama_url": "http://gpu:11434", "ollama_model": "m",)"
      R"( "ollama_num_ctx": 99999999999, "deepseek_url": "https://d/v1", "deepseek_model": "dm"})";
  testing::write_file(file, mine);
  TestApp app(panel());
  read(app);
  EXPECT_EQ(app.get(".modal-body > .pr-list-error").text(),
            "Not using " + file.string() +
                ": `ollama_num_ctx` must be a whole number from 0 to 4294967295. The default "
                "settings are shown instead.");
  EXPECT_EQ(settings.peek(), LlmConfig{});

  // Closing untouched writes nothing.
  close_by(app, app.get(".modal-close"));
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(testing::read_file(file), mine);

  // The dialog closes; the opener says where the old file was kept.
  app.input(*app.dom().query_all(".modal-body > label.field > input")[1], "mine");
  close_by(app, app.get(".modal-close"));
  EXPECT_EQ(closed, 2);
  EXPECT_EQ(said.peek(),
            "Could not use " + file.string() +
                ": `ollama_num_ctx` must be a whole number from 0 to 4294967295. It is kept as " +
                copy.string() + ", and the settings shown here were saved in its place.");
  EXPECT_EQ(testing::read_file(copy), mine);
  EXPECT_EQ(services::load_settings().ollama_model, "mine");
}

// settings.json is read and written on the pool, never on the window
// thread (a file holding a 30 MB string took seconds): the dialog shows the
// window's copy until the file is read, a field typed meanwhile stays as
// typed, and closing never waits for its save.
TEST_F(SettingsPanelTest, TheFileIsReadAndWrittenOffTheWindowThread) {
  LlmConfig file;
  file.ollama_url = "http://gpu:11434";
  file.ollama_model = "from-file";
  ASSERT_TRUE(services::save_settings(file).ok());
  TestApp app(panel());
  EXPECT_EQ(app.scheduler().pending_jobs(), 1u);
  auto inputs = app.dom().query_all(".modal-body > label.field > input");
  EXPECT_EQ(inputs[0]->value, "http://localhost:11434");
  app.input(*inputs[1], "typed");
  app.scheduler().run_all_jobs();
  inputs = app.dom().query_all(".modal-body > label.field > input");
  EXPECT_EQ(inputs[0]->value, "http://gpu:11434");
  EXPECT_EQ(inputs[1]->value, "typed");

  app.click(app.get(".modal-close"));
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(app.scheduler().pending_jobs(), 1u);
  EXPECT_EQ(services::load_settings(), file);
  app.scheduler().run_all_jobs();
  EXPECT_EQ(closed, 1);
  file.ollama_model = "typed";
  EXPECT_EQ(services::load_settings(), file);
  EXPECT_EQ(settings.peek(), file);
}

TEST_F(SettingsPanelTest, ConnectionTestShowsTheOutcome) {
  testing::ModelServer server;
  server.answer("GET", "/api/tags", testing::ModelServer::ollama_tags({"qwen2.5-coder:14b"}));
  ASSERT_TRUE(services::save_settings(server.ollama_config()).ok());
  TestApp app(panel());
  read(app);
  auto& button = app.get_text(".modal-body button.btn", "Test connection");
  app.click(button);
  EXPECT_EQ(button.text(), "Testing…");
  EXPECT_TRUE(button.attr("disabled").has_value());
  EXPECT_TRUE(app.has(".modal-body button.btn > span.btn-spinner"));

  // The test works on the settings as they were at the press.
  app.input(*app.dom().query_all(".modal-body input")[1], "other");
  app.scheduler().run_all_jobs();
  EXPECT_EQ(button.text(), "Test connection");
  EXPECT_FALSE(button.attr("disabled").has_value());
  EXPECT_EQ(app.get(".modal-body > div.probe").class_name(), "probe probe-ok");
  EXPECT_EQ(app.get(".modal-body > div.probe").text(), "qwen2.5-coder:14b is pulled");

  // Choosing a provider, even the chosen one, clears the result.
  app.click(app.get_text("button.seg", "ollama (local)"));
  EXPECT_FALSE(app.has(".probe"));

  app.click(button);
  app.scheduler().run_all_jobs();
  EXPECT_EQ(app.get(".modal-body > div.probe").class_name(), "probe probe-bad");
  EXPECT_EQ(app.get(".modal-body > div.probe").text(),
            "reachable, but other is not pulled. Available: qwen2.5-coder:14b");

  // A result belongs to the provider it tested: one that arrives after
  // another was chosen is not shown under it.
  app.click(button);
  app.click(app.get_text("button.seg", "DeepSeek (remote)"));
  app.scheduler().run_all_jobs();
  EXPECT_EQ(button.text(), "Test connection");
  EXPECT_FALSE(app.has(".probe"));
}

// The address field and the test's outcome show an address without its
// password; editing the rest of the address keeps the password.
TEST_F(SettingsPanelTest, APasswordInTheAddressIsKeptButNotShown) {
  testing::ModelServer server;
  server.answer("GET", "/api/tags", testing::ModelServer::raw(500, "down"));
  const std::string at = "127.0.0.1:" + std::to_string(server.port());
  LlmConfig config = server.ollama_config();
  config.ollama_url = "http://ann:s3cret@" + at;
  ASSERT_TRUE(services::save_settings(config).ok());
  TestApp app(panel());
  read(app);
  auto field = [&app]() -> testing::DomNode& {
    return *app.dom().query_all(".modal-body input")[0];
  };
  auto notes = [&app] {
    std::vector<std::string> out;
    for (auto* n : app.dom().query_all(".modal-body > p.field-note")) out.push_back(n->text());
    return out;
  };
  EXPECT_EQ(field().value, "http://ann@" + at);
  EXPECT_EQ(notes().front(), "The password in this address is kept, not shown.");

  app.click(app.get_text(".modal-body button.btn", "Test connection"));
  app.scheduler().run_all_jobs();
  EXPECT_EQ(app.get(".modal-body > div.probe").text(),
            "http://ann@" + at + "/api/tags answered 500 Internal Server Error: down");

  app.input(field(), "http://ann@" + at + "/");
  EXPECT_EQ(settings.peek().ollama_url, "http://ann:s3cret@" + at + "/");
  EXPECT_EQ(field().value, "http://ann@" + at + "/");

  // Another user name drops the password with it.
  app.input(field(), "http://bob@" + at);
  EXPECT_EQ(settings.peek().ollama_url, "http://bob@" + at);
  EXPECT_EQ(notes().size(), 1u);
}

// An address written with two "@" is shown with both: only the password
// leaves it, and an edit of the rest keeps the password.
TEST_F(SettingsPanelTest, AnAddressWithTwoAtSignsIsShownAsWrittenButItsPassword) {
  LlmConfig config;
  config.ollama_url = "http://alice:s3cr3t@@127.0.0.1:1";
  ASSERT_TRUE(services::save_settings(config).ok());
  TestApp app(panel());
  read(app);
  auto& field = *app.dom().query_all(".modal-body input")[0];
  EXPECT_EQ(field.value, "http://alice@@127.0.0.1:1");
  app.input(field, "http://alice@@127.0.0.1:2");
  EXPECT_EQ(settings.peek().ollama_url, "http://alice:s3cr3t@@127.0.0.1:2");
}

}  // namespace
}  // namespace quenlith::ui
