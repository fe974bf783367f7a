/*
 * Sends one desktop notification through the session bus's freedesktop Notifications service.
 * send_desktop_notification checks the bus, asks the server for its capabilities to decide whether
 * the body must be escaped, then calls Notify and turns an error reply or a missing reply into an
 * error text built by describe. DbusNotifier runs that blocking call on a pool thread and reports
 * failures only on standard error.
 */
#include "platform/notifier_dbus.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QString>
#include <QStringList>
#include <QThreadPool>
#include <QVariantMap>
#include <cstdio>

#include "base/text.h"

namespace quenlith::platform {

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

// With both parts present the result is "name: message"; when one is empty the other stands alone,
// so no dangling colon appears.
std::string describe(const QString& name, const QString& message) {
  if (message.isEmpty()) return name.toStdString();
  if (name.isEmpty()) return message.toStdString();
  return base::format("{}: {}", name.toStdString(), message.toStdString());
}

// Servers that announce "body-markup" read the body as markup: escape it so
// an error text such as "usage: git commit [<options>]" shows as written.
bool body_is_markup(const QDBusConnection& bus) {
  // This is a blocking round trip made before every Notify; an error reply or an empty argument
  // list counts as no markup, so the body is sent unescaped.
  const QDBusMessage reply = bus.call(QDBusMessage::createMethodCall(
      kService, kPath, kInterface, QStringLiteral("GetCapabilities")));
  return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
         reply.arguments().first().toStringList().contains(QStringLiteral("body-markup"));
}

// '&' must be replaced first, or the '&' inside the inserted "&lt;" and "&gt;" would be escaped a
// second time.
QString escape_markup(QString text) {
  return text.replace(QLatin1Char('&'), QStringLiteral("&amp;"))
      .replace(QLatin1Char('<'), QStringLiteral("&lt;"))
      .replace(QLatin1Char('>'), QStringLiteral("&gt;"));
}

}  // namespace

Result<void> send_desktop_notification(const std::string& title, const std::string& body) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    return err(describe(bus.lastError().name(), bus.lastError().message()));
  }
  QString text = QString::fromStdString(body);
  if (body_is_markup(bus)) text = escape_markup(text);

  QDBusMessage call =
      QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
  // No application name, earlier notification, icon, actions or hints of
  // our own, and the server's default time-out (-1).
  call << QString() << 0u << QString() << QString::fromStdString(title) << text << QStringList()
       << QVariantMap() << -1;
  const QDBusMessage reply = bus.call(call);
  if (reply.type() == QDBusMessage::ErrorMessage) {
    return err(describe(reply.errorName(), reply.errorMessage()));
  }
  // Any reply that is neither an error nor a method return, such as an invalid message when the
  // call could not be sent, is also a failure.
  if (reply.type() != QDBusMessage::ReplyMessage) return err("no reply from the bus");
  return {};
}

DbusNotifier::DbusNotifier(QThreadPool* pool) : pool_(pool) {}

void DbusNotifier::show_desktop_notification(const std::string& title, const std::string& body) {
  QThreadPool* pool = pool_ ? pool_ : QThreadPool::globalInstance();
  // The title and body are captured by value because the caller's strings may be gone by the time
  // a pool thread runs the job.
  pool->start([title, body] {
    const Result<void> shown = send_desktop_notification(title, body);
    if (shown.ok()) return;
    const std::string line = base::format("desktop notification failed: {}\n", shown.error());
    std::fputs(line.c_str(), stderr);
  });
}

}  // namespace quenlith::platform
