#include "platform/theme.h"

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QProcess>
#include <QVariant>
#include <atomic>
#include <cstring>
#include <future>
#include <memory>

namespace quenlith::platform {

std::optional<bool> light_from_portal_value(unsigned value) {
  if (value == 1) return false;
  if (value == 2) return true;
  return std::nullopt;
}

bool light_from_gsettings_output(const char* output) {
  return QByteArray(output).trimmed() != "'prefer-dark'";
}

namespace {

std::optional<bool> portal_preference() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return std::nullopt;
  QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.portal.Desktop",
                                                     "/org/freedesktop/portal/desktop",
                                                     "org.freedesktop.portal.Settings", "Read");
  call << QString("org.freedesktop.appearance") << QString("color-scheme");
  QDBusMessage reply = bus.call(call, QDBus::Block, 1000);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
    return std::nullopt;
  }
  // The value comes as a variant inside a variant.
  QVariant v = reply.arguments().first();
  for (int depth = 0; depth < 4 && v.userType() == qMetaTypeId<QDBusVariant>(); ++depth) {
    v = qvariant_cast<QDBusVariant>(v).variant();
  }
  bool ok = false;
  unsigned n = v.toUInt(&ok);
  if (!ok) return std::nullopt;
  return light_from_portal_value(n);
}

std::optional<bool> gsettings_preference() {
  QProcess p;
  p.setProcessChannelMode(QProcess::SeparateChannels);
  p.setStandardInputFile(QProcess::nullDevice());  // nothing to read: never wait on us
  p.start("gsettings", {"get", "org.gnome.desktop.interface", "color-scheme"});
  if (!p.waitForStarted(1000)) return std::nullopt;
  if (!p.waitForFinished(1000)) {
    p.kill();
    p.waitForFinished(500);
    return std::nullopt;
  }
  if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) return std::nullopt;
  return light_from_gsettings_output(p.readAllStandardOutput().constData());
}

}  // namespace

bool system_prefers_light() {
  if (auto portal = portal_preference()) return *portal;
  if (auto gs = gsettings_preference()) return *gs;
  return true;
}

std::function<bool()> read_theme_ahead(
    const std::function<void(std::function<void()>)>& run_in_pool) {
  auto answer = std::make_shared<std::promise<bool>>();
  std::shared_future<bool> first = answer->get_future().share();
  run_in_pool([answer] { answer->set_value(system_prefers_light()); });
  auto taken = std::make_shared<std::atomic<bool>>(false);
  return [first, taken] {
    if (!taken->exchange(true)) return first.get();
    return system_prefers_light();
  };
}

}  // namespace quenlith::platform
