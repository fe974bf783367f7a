#include "platform/theme.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>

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

  bus.unregisterService("org.freedesktop.portal.Desktop");
  bus.unregisterObject("/org/freedesktop/portal/desktop");
}

}  // namespace
}  // namespace quenlith::platform

#include "theme_test.moc"
