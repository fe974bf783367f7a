#include "ui/window_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "fixtures/fixtures.h"
#include "runtime/testing/test_app.h"
#include "services/store.h"
#include "ui/app.h"
#include "ui/desktop.h"
#include "ui/style.h"

namespace quenlith::ui {
namespace {

using runtime::Millis;

const std::string kLightScript = "document.body.className = 'light';";
const std::string kDarkScript = "document.body.className = '';";

TEST(WindowRootScripts, ExactTexts) {
  EXPECT_EQ(style_injection_script("a{b:c}\n/* `x` ${y} */"),
            "if(!document.getElementById('qn-css')){var s=document.createElement('style');"
            "s.id='qn-css';s.textContent=`a{b:c}\n/* \\`x\\` \\${y} */`;"
            "document.head.appendChild(s);}");
  EXPECT_EQ(body_class_script(true), kLightScript);
  EXPECT_EQ(body_class_script(false), kDarkScript);
}

// The system theme as the poll sees it; `fail` makes the read throw.
struct SystemTheme {
  bool light = true;
  bool fail = false;
  int reads = 0;
};

class WindowRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_desktop({[this] {
                       ++system.reads;
                       if (system.fail) throw std::runtime_error("no theme");
                       return system.light;
                     },
                     {}});
  }
  void TearDown() override { install_desktop({}); }

  // The body-class scripts evaluated so far, in order.
  static std::vector<std::string> body_scripts(testing::TestApp& app) {
    std::vector<std::string> out;
    for (const auto& s : app.window().scripts) {
      if (s.rfind("document.body.className", 0) == 0) out.push_back(s);
    }
    return out;
  }
  static std::size_t style_scripts(testing::TestApp& app) {
    std::size_t n = 0;
    for (const auto& s : app.window().scripts) n += s.find("qn-css") != std::string::npos;
    return n;
  }
  static std::string theme_button(testing::TestApp& app) {
    return app.get(".welcome-actions .btn-ghost").text();
  }

  SystemTheme system;
};

TEST_F(WindowRootTest, FirstRenderInjectsTheStylesheetOnceAndTheSystemTheme) {
  for (bool light : {true, false}) {
    system.light = light;
    testing::TestApp app(launch_root());
    ASSERT_GE(app.window().scripts.size(), 2u);
    EXPECT_EQ(app.window().scripts[0], style_injection_script(stylesheet()));
    EXPECT_EQ(body_scripts(app), std::vector<std::string>{light ? kLightScript : kDarkScript});
    EXPECT_EQ(theme_button(app), light ? "Dark" : "Light");
    EXPECT_TRUE(app.has(".welcome"));
  }
}

TEST_F(WindowRootTest, PollFollowsTheSystemEveryTwoSecondsAndWritesOnlyChanges) {
  testing::TestApp app(launch_root());
  app.scheduler().run_all_jobs();        // settings.json
  const int first_reads = system.reads;  // the read at the first render
  system.light = false;

  app.advance(Millis(1999));
  EXPECT_EQ(app.scheduler().pending_jobs(), 0u);
  app.advance(Millis(1));
  ASSERT_EQ(app.scheduler().pending_jobs(), 1u);  // the read runs on the pool
  ASSERT_TRUE(app.scheduler().run_next_job());
  EXPECT_EQ(system.reads, first_reads + 1);
  EXPECT_EQ(body_scripts(app), (std::vector<std::string>{kLightScript, kDarkScript}));
  EXPECT_EQ(theme_button(app), "Light");

  // Unchanged: no render, no script.
  const std::size_t commits = app.commit_count();
  app.advance(Millis(2000));
  ASSERT_TRUE(app.scheduler().run_next_job());
  EXPECT_EQ(app.commit_count(), commits);
  EXPECT_EQ(body_scripts(app).size(), 2u);

  // A failed read leaves the theme alone, and the poll goes on.
  system.fail = true;
  system.light = true;
  app.advance(Millis(2000));
  ASSERT_TRUE(app.scheduler().run_next_job());
  EXPECT_EQ(theme_button(app), "Light");
  system.fail = false;
  app.advance(Millis(2000));
  ASSERT_TRUE(app.scheduler().run_next_job());
  EXPECT_EQ(theme_button(app), "Dark");
  EXPECT_EQ(body_scripts(app).back(), kLightScript);
  EXPECT_EQ(style_scripts(app), 1u);
}

TEST_F(WindowRootTest, ThemeButtonPinsTheWindowOnly) {
  testing::TestApp app(launch_root());
  app.scheduler().run_all_jobs();  // settings.json
  app.click(app.get(".welcome-actions .btn-ghost"));
  EXPECT_EQ(theme_button(app), "Light");
  EXPECT_EQ(body_scripts(app).back(), kDarkScript);

  // The system turns dark and light again: this window no longer looks.
  system.light = false;
  app.advance(Millis(4000));
  EXPECT_EQ(app.scheduler().pending_jobs(), 0u);
  app.click(app.get(".welcome-actions .btn-ghost"));
  EXPECT_EQ(theme_button(app), "Dark");
  app.advance(Millis(4000));
  EXPECT_EQ(app.scheduler().pending_jobs(), 0u);
  EXPECT_EQ(theme_button(app), "Dark");

  // A window opened afterwards follows the system again.
  testing::TestApp other(launch_root());
  EXPECT_EQ(theme_button(other), "Light");
}

TEST_F(WindowRootTest, LeavingTheFolderResetsTheTitleAndShowsWelcome) {
  testing::TempDir dir;
  testing::git_init(dir / "repos" / "one");
  testing::git_init(dir / "other" / "two");
  testing::TestApp app(runtime::component(WindowRoot, WindowRootProps{(dir / "repos").string()}));
  while (!app.has(".sidebar-label") && app.scheduler().run_next_job()) {
  }
  EXPECT_EQ(app.get(".sidebar-label").text(), "one");

  app.click(app.get("button[title='Open a different folder in this window']"));
  EXPECT_EQ(app.window().title(), "Quenlith 0.1.15");
  EXPECT_TRUE(app.has(".welcome"));
  // The Welcome screen mounted afresh: an empty error line.
  EXPECT_FALSE(app.has(".welcome-error"));

  // The theme and the single style element survive the switch.
  // (The probes the folder's screen started are still queued before the
  // theme read; their answers find no screen.)
  system.light = false;
  app.advance(Millis(2000));
  ASSERT_TRUE(app.scheduler().run_next_job());
  while (app.scheduler().run_next_job()) {
  }
  EXPECT_EQ(theme_button(app), "Light");
  EXPECT_EQ(style_scripts(app), 1u);
}

// settings.json is read on the pool: the first frame does not wait for it,
// and a change made before it is in stays.
TEST_F(WindowRootTest, SettingsAreReadOnThePool) {
  services::LlmConfig saved;
  saved.ollama_model = "from-file";
  ASSERT_TRUE(services::save_settings(saved).ok());
  testing::TestApp app(launch_root());
  const auto model_button = [&] {
    return app.dom().query_all(".welcome-actions .btn").at(1)->text();
  };
  EXPECT_EQ(model_button(), "Model: qwen2.5-coder:14b");
  app.scheduler().run_all_jobs();
  EXPECT_EQ(model_button(), "Model: from-file");

  testing::TestApp edited(launch_root());
  edited.click(*edited.dom().query_all(".welcome-actions .btn").at(1));
  edited.input(*edited.dom().query_all(".modal-body > label.field > input").at(1), "typed");
  edited.scheduler().run_all_jobs();
  EXPECT_EQ(edited.dom().query_all(".modal-body > label.field > input").at(1)->value, "typed");
}

}  // namespace
}  // namespace quenlith::ui
