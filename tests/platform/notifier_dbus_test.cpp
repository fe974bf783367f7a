/*
 * Tests DbusNotifier and send_desktop_notification against FakeNotifications, which is exported as
 * org.freedesktop.Notifications on the test's session bus. All tests share one QCoreApplication.
 * start_service() registers FakeNotifications on a named connection of its own, and TearDown waits
 * for the notifier's thread pool to drain before unregistering it and disconnecting. Each
 * notification is sent from a pool job, so the test spins the event loop until the pool is idle,
 * letting the service's slots answer, while stderr is captured. Tests that skip start_service
 * leave the name unowned, so their calls fail with ServiceUnknown.
 */
#include "platform/notifier_dbus.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDeadlineTimer>
#include <QObject>
#include <QStringList>
#include <QThreadPool>
#include <QVariantMap>
#include <functional>
#include <string>
#include <vector>

// A stand-in for the desktop's notification service, answering on the
// private session bus that the test runs in.
class FakeNotifications : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  // One recorded Notify call with every argument as received. Calls are compared whole, so any
  // field the notifier sets beyond title and body fails the test.
  struct Call {
    QString app_name;
    uint replaces_id;
    QString icon, summary, body;
    QStringList actions;
    QVariantMap hints;
    int timeout;
    bool operator==(const Call&) const = default;
  };

  // Returned by GetCapabilities. Without "body-markup" the notifier must send the body unescaped.
  QStringList capabilities{QStringLiteral("body")};
  // After sendErrorReply the caller receives the error, and the slot's return value is ignored.
  QString error_name;  // when set, Notify fails with it
  std::vector<Call> calls;

 public slots:
  QStringList GetCapabilities() { return capabilities; }

  uint Notify(const QString& app_name, uint replaces_id, const QString& icon,
              const QString& summary, const QString& body, const QStringList& actions,
              const QVariantMap& hints, int timeout) {
    // Recorded before the error check, so refused calls are still counted.
    calls.push_back({app_name, replaces_id, icon, summary, body, actions, hints, timeout});
    if (!error_name.isEmpty()) sendErrorReply(error_name, QStringLiteral("no display"));
    // The returned id is the call count, so ids start at 1.
    return static_cast<uint>(calls.size());
  }
};

namespace quenlith::platform {
namespace {

// Used both to open the connection in start_service and to find and close it again in TearDown.
const QString kConnection = QStringLiteral("fake-notifications");

// Function-local statics create the application once, on first use, and keep argc and argv alive
// for as long as it lives, as QCoreApplication requires.
QCoreApplication& app() {
  static int argc = 1;
  static char name[] = "notifier_dbus_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication instance(argc, argv);
  return instance;
}

// Runs the event loop (where the fake service answers) until done() or 10 s.
bool spin_until(const std::function<bool()>& done) {
  QDeadlineTimer deadline(10000);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    // Each pass handles events for at most 20 ms before checking done() again.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

class DbusNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app();
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected())
        << "run under dbus-run-session (run_isolated.sh)";
  }

  void TearDown() override {
    // Waits for the pool first, so that no job in flight calls a service that has just been
    // removed.
    spin_until([&] { return pool_.activeThreadCount() == 0; });
    if (registered_) {
      // Refers to the existing named connection rather than opening a new one.
      QDBusConnection bus = QDBusConnection(kConnection);
      bus.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
      bus.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
      QDBusConnection::disconnectFromBus(kConnection);
    }
  }

  // The fake gets a connection of its own so calls really cross the bus.
  void start_service() {
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, kConnection);
    ASSERT_TRUE(bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &service_,
                                   QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(bus.registerService(QStringLiteral("org.freedesktop.Notifications")));
    registered_ = true;
  }

  // Shows one notification and waits, serving the bus, until its job ended.
  std::string show_and_capture_stderr(const std::string& title, const std::string& body) {
    ::testing::internal::CaptureStderr();
    // The notifier runs its job on pool_, so an idle pool means that job has ended.
    DbusNotifier notifier(&pool_);
    notifier.show_desktop_notification(title, body);
    const bool finished = spin_until([&] { return pool_.activeThreadCount() == 0; });
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(finished);
    return err;
  }

  // Declared before pool_, so pool_ is destroyed first and finishes its jobs while service_ still
  // exists.
  FakeNotifications service_;
  QThreadPool pool_;
  bool registered_ = false;
};

TEST_F(DbusNotifierTest, SendsTheTitleAndBodyAndNothingElse) {
  start_service();
  const std::string err = show_and_capture_stderr("api needs you", "Push is waiting for approval");
  // Expected call: empty app name and icon, no id to replace, no actions or hints, and timeout -1,
  // which leaves the expiry to the server.
  const std::vector<FakeNotifications::Call> want{
      {QString(), 0u, QString(), QStringLiteral("api needs you"),
       QStringLiteral("Push is waiting for approval"), QStringList(), QVariantMap(), -1}};
  // Compares with == rather than EXPECT_EQ because Call has no printer.
  EXPECT_TRUE(service_.calls == want);
  EXPECT_EQ(err, "");
}

TEST_F(DbusNotifierTest, EscapesTheBodyOnlyForServersThatReadMarkup) {
  struct Case {
    QStringList capabilities;
    QString want_body;
  };
  // Only the body is escaped, turning <, > and & into entities, and only when "body-markup" is
  // advertised. The summary stays raw in both cases.
  const Case cases[] = {
      {{QStringLiteral("body")}, QStringLiteral("Commit: usage: git <cmd> & more")},
      {{QStringLiteral("body"), QStringLiteral("body-markup")},
       QStringLiteral("Commit: usage: git &lt;cmd&gt; &amp; more")},
  };
  start_service();
  for (const auto& c : cases) {
    // service_ lives across the loop, so each case clears its calls and sets its own capabilities.
    service_.calls.clear();
    service_.capabilities = c.capabilities;
    show_and_capture_stderr("<api> failed", "Commit: usage: git <cmd> & more");
    ASSERT_EQ(service_.calls.size(), 1u);
    EXPECT_EQ(service_.calls[0].summary.toStdString(), "<api> failed");
    EXPECT_EQ(service_.calls[0].body.toStdString(), c.want_body.toStdString());
  }
}

TEST_F(DbusNotifierTest, ARefusalIsOneLineOnStandardError) {
  start_service();
  // Makes Notify reply with this error. The notifier reports it as "desktop notification failed:
  // <name>: <message>".
  service_.error_name = QStringLiteral("org.example.Error.Broken");
  EXPECT_EQ(show_and_capture_stderr("api failed", "Push did not finish"),
            "desktop notification failed: org.example.Error.Broken: no display\n");
}

TEST_F(DbusNotifierTest, NoServiceOnTheBusIsOneLineOnStandardError) {
  // Without start_service the bus itself answers. Its message text is not fixed, so only the
  // prefix is checked.
  const std::string err = show_and_capture_stderr("api failed", "Push did not finish");
  EXPECT_EQ(
      err.rfind("desktop notification failed: org.freedesktop.DBus.Error.ServiceUnknown: ", 0), 0u)
      << err;
  // The only newline must be the last character, making the report exactly one line.
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
}

TEST_F(DbusNotifierTest, BlockingSendReportsTheFailure) {
  // The blocking call returns the failure in a Result instead of printing it, and its error begins
  // with the D-Bus error name.
  const Result<void> sent = send_desktop_notification("t", "b");
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().rfind("org.freedesktop.DBus.Error.ServiceUnknown: ", 0), 0u)
      << sent.error();
}

}  // namespace
}  // namespace quenlith::platform

#include "notifier_dbus_test.moc"
