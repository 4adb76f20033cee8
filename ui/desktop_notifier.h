#pragma once
// Tells the user of new items in a conversation through the desktop's notification service
// (org.freedesktop.Notifications on the session bus), and reports a click on one of them, so that
// the window can open that conversation. Where the desktop has no such service the caller shows
// its own balloon instead (failed()).

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class DesktopNotifier : public QObject {
    Q_OBJECT

  public:
    // Notifications still open that are remembered with their conversation; the oldest goes.
    static constexpr size_t kOpenMax = 32;
    // How long the service may take to answer before the caller's balloon is shown instead.
    static constexpr int kAnswerWaitMs = 3000;

    // Talks to the service on bus (the user's session bus in the client, a private one in tests).
    explicit DesktopNotifier(const QDBusConnection& bus, QObject* parent = nullptr);

    // Sends title and text, about peer's conversation (a peer id), without waiting. A later
    // notification about the same conversation replaces the one still open. When no service
    // answers, or it refuses, failed(title, text) follows, from the event loop or at once.
    void notify(const QString& title, const QString& text, const std::string& peer);

  signals:
    // The user clicked a notification about peer's conversation.
    void clicked(const QString& peer);
    // The notification could not be shown by the desktop.
    void failed(const QString& title, const QString& text);

  private slots:
    void actionInvoked(uint id, const QString& action);
    void notificationClosed(uint id, uint reason);

  private:
    struct Open {
        uint32_t id;
        std::string peer;
    };
    void remember(uint32_t id, const std::string& peer);

    QDBusConnection bus_;
    std::vector<Open> open_;  // oldest first, at most kOpenMax
};
