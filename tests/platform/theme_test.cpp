#include "platform/theme.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QObject>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/fixtures.h"

// A stand-in for the desktop portal's settings, on the test's private bus.
class FakePortal : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

 public:
  uint scheme = 0;
  bool wrap_twice = true;

 public slots:
  QDBusVariant Read(const QString& ns, const QString& key) {
    if (ns != "org.freedesktop.appearance" || key != "color-scheme") return QDBusVariant(QString());
    QVariant inner = QVariant::fromValue(scheme);
    if (wrap_twice) return QDBusVariant(QVariant::fromValue(QDBusVariant(inner)));
    return QDBusVariant(inner);
  }
};

namespace quenlith::platform {
namespace {

QCoreApplication& app() {
  static int argc = 1;
  static char name[] = "theme_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication instance(argc, argv);
  return instance;
}

// Reads the theme on another thread, as the poll does, while this thread
// serves the bus.
bool read_theme() {
  app();
  auto result = std::async(std::launch::async, [] { return system_prefers_light(); });
  while (result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return result.get();
}

TEST(SystemTheme, PortalAndGsettingsAnswers) {
  EXPECT_EQ(light_from_portal_value(1), std::optional<bool>(false));
  EXPECT_EQ(light_from_portal_value(2), std::optional<bool>(true));
  EXPECT_EQ(light_from_portal_value(0), std::nullopt);
  EXPECT_FALSE(light_from_gsettings_output("'prefer-dark'\n"));
  EXPECT_TRUE(light_from_gsettings_output("'default'\n"));
  EXPECT_TRUE(light_from_gsettings_output("'prefer-light'\n"));
  EXPECT_TRUE(light_from_gsettings_output(""));
}

// No portal on the private bus: gsettings decides, and any failure is light.
TEST(SystemTheme, WithoutPortalAsksGsettings) {
  struct Case {
    const char* name;
    testing::FakeAnswer answer;
    bool light;
  };
  const Case cases[] = {
      {"dark", {"'prefer-dark'\n", "", 0, ""}, false},
      {"default", {"'default'\n", "", 0, ""}, true},
      {"failure", {"'prefer-dark'\n", "No such schema\n", 1, ""}, true},
  };
  for (const auto& c : cases) {
    testing::FakeTools tools;
    tools.on("gsettings", {"get", "org.gnome.desktop.interface", "color-scheme"}, c.answer);
    EXPECT_EQ(read_theme(), c.light) << c.name;
    EXPECT_EQ(tools.argv("gsettings").size(), 1u) << c.name;
  }
  testing::FakeTools tools;
  tools.missing("gsettings");
  EXPECT_TRUE(read_theme()) << "no gsettings";
  // Nothing announces changes: the follow keeps asking.
  EXPECT_FALSE(portal_announces_theme());
}

// A busy machine starts gsettings slowly: its answer is still waited for,
// not taken for light.
TEST(SystemTheme, SlowGsettingsIsWaitedFor) {
  testing::FakeTools tools;
  tools.on("gsettings", {"get", "org.gnome.desktop.interface", "color-scheme"},
           {.script = "sleep 1.5; printf \"'prefer-dark'\\n\""});
  EXPECT_FALSE(read_theme());
  EXPECT_EQ(tools.argv("gsettings").size(), 1u);
}

// An idle window asks every 2 seconds: gsettings starts again only once
// what it reads (its settings database, here dconf's user file) has changed.
TEST(SystemTheme, GsettingsStartsAgainOnlyOnceItsSettingsChanged) {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  ASSERT_TRUE(config || home);
  const std::filesystem::path db = config ? std::filesystem::path(config) / "dconf/user"
                                          : std::filesystem::path(home) / ".config/dconf/user";
  testing::FakeTools tools;
  tools.on("gsettings", {"get"}, {"'prefer-dark'\n", "", 0, ""});
  EXPECT_FALSE(read_theme());
  EXPECT_FALSE(read_theme());
  EXPECT_EQ(tools.argv("gsettings").size(), 1u);
  testing::write_file(db, "a change the desktop made\n");
  EXPECT_FALSE(read_theme());
  EXPECT_EQ(tools.argv("gsettings").size(), 2u);
  std::filesystem::remove(db);
  EXPECT_FALSE(read_theme());
  EXPECT_EQ(tools.argv("gsettings").size(), 3u);
}

// The first answer is read on the pool as soon as it is asked for; the first
// call takes it (whatever the desktop says by then), later calls read again.
TEST(SystemTheme, ReadAheadGivesTheEarlyAnswerOnceThenReadsAgain) {
  app();
  std::function<bool()> theme;
  {
    testing::FakeTools early;
    early.on("gsettings", {"get"}, {"'prefer-dark'\n", "", 0, ""});
    std::future<void> job;
    theme = read_theme_ahead(
        [&job](std::function<void()> fn) { job = std::async(std::launch::async, std::move(fn)); });
    while (job.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    EXPECT_EQ(early.argv("gsettings").size(), 1u);
  }
  testing::FakeTools later;
  later.on("gsettings", {"get"}, {"'default'\n", "", 0, ""});
  EXPECT_FALSE(theme());
  EXPECT_TRUE(later.argv("gsettings").empty());
  EXPECT_TRUE(theme());
  EXPECT_EQ(later.argv("gsettings").size(), 1u);
}

TEST(SystemTheme, PortalComesFirst) {
  app();
  FakePortal portal;
  QDBusConnection bus = QDBusConnection::sessionBus();
  ASSERT_TRUE(bus.registerObject("/org/freedesktop/portal/desktop", &portal,
                                 QDBusConnection::ExportAllSlots));
  ASSERT_TRUE(bus.registerService("org.freedesktop.portal.Desktop"));

  {
    testing::FakeTools tools;
    tools.on("gsettings", {"get"}, {"'default'\n", "", 0, ""});
    portal.scheme = 1;
    EXPECT_FALSE(read_theme());
    portal.wrap_twice = false;  // a plain variant reads the same
    EXPECT_FALSE(read_theme());
    EXPECT_TRUE(tools.argv("gsettings").empty());
  }
  {
    // "No preference" leaves it to gsettings.
    testing::FakeTools tools;
    tools.on("gsettings", {"get"}, {"'prefer-dark'\n", "", 0, ""});
    portal.scheme = 0;
    EXPECT_FALSE(read_theme());
    EXPECT_EQ(tools.argv("gsettings").size(), 1u);
  }

  // A preference read from the portal: its change signal tells from now on.
  portal.scheme = 2;
  EXPECT_TRUE(read_theme());
  EXPECT_TRUE(portal_announces_theme());

  bus.unregisterService("org.freedesktop.portal.Desktop");
  bus.unregisterObject("/org/freedesktop/portal/desktop");
}

void announce(unsigned scheme, const char* ns = "org.freedesktop.appearance") {
  QDBusMessage sig = QDBusMessage::createSignal(
      "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings", "SettingChanged");
  sig << QString(ns) << QString("color-scheme")
      << QVariant::fromValue(QDBusVariant(QVariant::fromValue(scheme)));
  ASSERT_TRUE(QDBusConnection::sessionBus().send(sig));
}

// Changes the portal announces reach every watcher on the interface thread,
// until it stops watching; other settings are not the theme.
TEST(SystemTheme, PortalChangesReachWatchers) {
  app();
  QDBusConnection bus = QDBusConnection::sessionBus();
  ASSERT_TRUE(bus.registerService("org.freedesktop.portal.Desktop"));
  std::vector<bool> first, second;
  auto stop_first = watch_portal_theme([&](bool light) { first.push_back(light); });
  auto stop_second = watch_portal_theme([&](bool light) { second.push_back(light); });
  const auto wait_for = [](const std::vector<bool>& seen, std::size_t n) {
    while (seen.size() < n) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  };

  announce(1, "org.gnome.desktop.interface");
  announce(1);
  wait_for(second, 1);
  announce(2);
  wait_for(second, 2);
  EXPECT_EQ(first, (std::vector<bool>{false, true}));
  stop_first();
  announce(0);  // no preference: the default, light
  announce(1);
  wait_for(second, 4);
  EXPECT_EQ(second, (std::vector<bool>{false, true, true, false}));
  EXPECT_EQ(first.size(), 2u);
  stop_second();
  bus.unregisterService("org.freedesktop.portal.Desktop");
}

}  // namespace
}  // namespace quenlith::platform

#include "theme_test.moc"
