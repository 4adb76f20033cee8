/*
 * Sends notifications over the session bus and keeps track of which open notification belongs to
 * which conversation. notify() looks up an open id for the peer to replace and makes an
 * asynchronous Notify call; when the answer arrives, remember() stores the returned id. The
 * service's ActionInvoked and NotificationClosed signals then look up or drop entries in open_.
 * With no bus connection nothing is subscribed and every notify() ends in failed().
 */
#include "ui/desktop_notifier.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QGuiApplication>
#include <QPointer>
#include <QStringList>
#include <QVariantMap>
#include <algorithm>

#include "core/limits.h"

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
// The action a click on the notification itself invokes.
const QString kDefaultAction = QStringLiteral("default");

}  // namespace

DesktopNotifier::DesktopNotifier(const QDBusConnection& bus, QObject* parent)
    : QObject(parent), bus_(bus) {
    if (!bus_.isConnected()) return;
    bus_.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                 SLOT(actionInvoked(uint, QString)));
    bus_.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                 SLOT(notificationClosed(uint, uint)));
}

void DesktopNotifier::notify(const QString& title, const QString& text, const std::string& peer) {
    if (!bus_.isConnected()) {
        emit failed(title, text);
        return;
    }
    // Zero asks the service for a new notification. If several entries matched, the last one found
    // would win, but remember() keeps at most one per peer.
    uint32_t replaces = 0;  // the one still open about this conversation
    for (const Open& o : open_)
        if (o.peer == peer) replaces = o.id;
    // The desktop entry's name is also the icon's name in the icon theme, and lets the desktop
    // group the notifications with the program.
    const QString entry = QGuiApplication::desktopFileName();
    QVariantMap hints;
    if (!entry.isEmpty()) hints.insert(QStringLiteral("desktop-entry"), entry);
    hints.insert(QStringLiteral("category"), QStringLiteral("im.received"));
    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    // Arguments follow the Notify order: application name, replaced id, icon name, summary, body,
    // action key and label pairs, hints, and -1 for the service's own expiry.
    call << QString::fromUtf8(kProductName) << replaces << entry << title << text
         << QStringList{kDefaultAction, QStringLiteral("Open")} << hints << int32_t{-1};
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, kAnswerWaitMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, title, text, peer](QDBusPendingCallWatcher* w) {
                // The watcher is a child of this notifier and the connection's context is this, so
                // the lambda never runs after the notifier is destroyed.
                w->deleteLater();
                const QDBusPendingReply<uint> reply = *w;
                if (reply.isError()) {
                    emit failed(title, text);
                    return;
                }
                remember(reply.value(), peer);
            });
}

void DesktopNotifier::remember(uint32_t id, const std::string& peer) {
    // The service may return the replaced id, so any entry with that id or that peer is dropped
    // before the new one goes in.
    std::erase_if(open_, [&](const Open& o) { return o.id == id || o.peer == peer; });
    // When full, the oldest entry goes: with 32 entries, a new peer still leaves 32.
    if (open_.size() >= kOpenMax) open_.erase(open_.begin());
    open_.push_back({id, peer});
}

void DesktopNotifier::actionInvoked(uint id, const QString& action) {
    if (action != kDefaultAction) return;
    const auto it =
        std::find_if(open_.begin(), open_.end(), [id](const Open& o) { return o.id == id; });
    // Another program's notification (the service tells every listener), or one forgotten.
    if (it == open_.end()) return;
    const QString peer = QString::fromStdString(it->peer);
    // It is forgotten before the signal, so a second click on the same notification reports
    // nothing.
    open_.erase(it);
    emit clicked(peer);
}

void DesktopNotifier::notificationClosed(uint id, uint) {
    std::erase_if(open_, [id](const Open& o) { return o.id == id; });
}
