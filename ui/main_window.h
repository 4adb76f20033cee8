#pragma once
// The main window (object name "OrlixVure") and its tray icon: the contacts list on the left, the
// header with the selected contact's photo, name and call buttons, the message view, and the
// input box with the attach, emoji and send buttons. Closing the window hides it while a tray
// exists and minimises it where there is none, so that it is never lost; "Exit completely" in
// the tray menu ends the client.

#include <QAbstractButton>
#include <QLabel>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "storage/contact_keys.h"
#include "ui/event_sink.h"

class ChatView;
class ContactsList;
class DesktopNotifier;
class IconButton;
class InputBox;
class QAction;
class QDBusConnection;
class QMenu;
class QSystemTrayIcon;

// The header photo (id 118): the selected contact's photo tile, or the silhouette.
class HeaderPhoto : public QAbstractButton {
    Q_OBJECT

  public:
    explicit HeaderPhoto(QWidget* parent = nullptr);
    // The photo hash to paint (empty: the silhouette); repaints when it changed.
    void setHash(const char* hash);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    char hash_[65] = {};
};

// The header title (id 109): the selected contact's name; a click shows its photo.
class HeaderTitle : public QLabel {
    Q_OBJECT

  public:
    explicit HeaderTitle(QWidget* parent = nullptr);

  signals:
    void clicked();

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
};

// Under the header title: the selected contact's key notice ("New key — not the <name> you
// talked to before", amber, or red with a warning sign when the name is a verified contact's), or
// a check with "Verified". Hidden otherwise.
class HeaderKeyNotice : public QWidget {
    Q_OBJECT

  public:
    explicit HeaderKeyNotice(QWidget* parent = nullptr);
    // Shows notice with text (kNone hides it); repaints when either changed.
    void setNotice(KeyNotice notice, const QString& text);
    KeyNotice notice() const { return notice_; }
    QString text() const { return text_; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    KeyNotice notice_ = KeyNotice::kNone;
    QString text_;
};

class MainWindow : public QWidget {
    Q_OBJECT

  public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    QSystemTrayIcon* trayIcon() const { return tray_; }
    QMenu* trayMenu() const { return trayMenu_; }
    int refreshCount() const { return refreshCount_; }

    // The child with a control id of the window (100 contacts list, 101 input box, 102..108 and
    // 119 the round buttons, 109 title, 118 header photo, 200 label, 201 message view), or null.
    QWidget* child(int id) const;
    ContactsList* contactsList() const { return contacts_; }
    InputBox* inputBox() const { return input_; }
    ChatView* chatView() const { return chat_; }
    QLabel* headerTitle() const { return title_; }
    HeaderKeyNotice* headerKeyNotice() const { return keyNotice_; }

    // Where no tray exists a hidden window could not be found again from the desktop, so there
    // "hidden" means minimised: at start with --tray and when the window is closed. The probe
    // answers whether a tray exists now; tests replace it.
    void setTrayProbe(std::function<bool()> probe) { trayProbe_ = std::move(probe); }
    // The first show at start-up: shown; or, when hidden (--tray), hidden while a tray exists and
    // minimised (shown in the task bar) where none does.
    void showAtStart(bool hidden);
    // The bus of the desktop's notification service: the user's session bus unless tests set
    // another before the first notification.
    void setNotificationBus(const QDBusConnection& bus);
    // The monotonic clock that decides who is online; tests replace it.
    void setClock(std::function<uint64_t()> clock);
    // The question before a contact is deleted; tests replace it (true = Yes).
    void setDeleteQuestion(std::function<bool()> ask) { askDelete_ = std::move(ask); }

    // The tooltip of the controls that wait for a selected contact.
    static constexpr const char* kChooseContactTip = "Choose a contact first";

    // Longest balloon text in UTF-16 units; longer texts are cut.
    static constexpr int kBalloonTextMax = 256;

    // The contact menu's commands on the selected contact: 1 block or unblock, 2 show the photo,
    // 3 delete (after the question), 4 "Verify…" (the verification code and the marking). Nothing
    // without a selected contact.
    enum ContactCommand { kToggleBlock = 1, kShowPicture = 2, kDeleteContact = 3, kVerify = 4 };
    void contactCommand(int command);
    // The contact menu for the selected contact, or null when none is selected (caller deletes).
    QMenu* buildContactMenu();
    // The emoji menu: ten entries whose chosen text replaces the input box selection.
    QMenu* buildEmojiMenu();
    // Inserts emoji entry index (0..9) into the input box as one undoable change and focuses it.
    void insertEmoji(int index);

  public slots:
    // Shows the window (also from minimised or hidden) and brings it to the front.
    void restoreAndRaise();
    // Hides window and tray icon and asks the application to end (exitRequested).
    void exitCompletely();
    // Takes new copies of everything the window shows (the contacts, every contact's newest
    // text, the message view, the call window). Changes arrive through applyChanges; this is for
    // start-up and tests.
    void refresh();
    // What the event sink delivers: the changes merged since the last delivery.
    void applyChanges(const PendingChanges& changes);
    // Shows a status text titled "ORLIX Deru": as a tray balloon; or, when it is about a new item
    // in peer's conversation and the window is hidden, minimised or not active, through the
    // desktop's notification service (the balloon where that fails), where a click on it opens
    // the conversation.
    void showStatus(const QString& text, const std::string& peer = {});
    // Selects peer's conversation (when listed) and shows and fronts the window.
    void openConversation(const QString& peer);
    // Sends the input box text to the selected contact and empties the box (button 102, Enter).
    void sendInput();

  signals:
    void exitRequested();
    void settingsRequested();
    void refreshed();
    void statusShown(const QString& title, const QString& text);

  protected:
    void closeEvent(QCloseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

  private:
    void buildTray();
    void showBalloon(const QString& title, const QString& text);
    DesktopNotifier* notifier();
    // The tray says when this client shares its screen: another icon and "ORLIX Deru - Sharing
    // your screen with <name>" as its tip, back to the usual ones when the share ends.
    void updateTray();
    void layoutChildren();
    // Contacts list (a new copy), then the header.
    void refreshContacts(bool allTexts = false);
    // Header title and photo from the selected contact's row; the controls that act on the
    // selected contact are enabled only while one is listed.
    void updateHeader();
    void contactSelected();
    void openSettings();
    void showSelectedAvatar();
    void attachFile();
    void placeCall(const char* kind);
    void showEmojiMenu();
    void showContactMenu(const QPoint& global);

    ContactsList* contacts_ = nullptr;
    QLabel* label_ = nullptr;
    IconButton* settings_ = nullptr;
    HeaderPhoto* photo_ = nullptr;
    HeaderTitle* title_ = nullptr;
    HeaderKeyNotice* keyNotice_ = nullptr;
    IconButton* callButtons_[4] = {};  // audio, video, phone camera, screen
    ChatView* chat_ = nullptr;
    InputBox* input_ = nullptr;
    IconButton* send_ = nullptr;
    IconButton* attach_ = nullptr;
    IconButton* emoji_ = nullptr;

    QSystemTrayIcon* tray_ = nullptr;  // owned (child)
    QMenu* trayMenu_ = nullptr;        // owned
    std::function<bool()> trayProbe_;
    DesktopNotifier* notifier_ = nullptr;  // owned (child); made at the first notification
    bool traySharing_ = false;
    std::function<bool()> askDelete_;
    int refreshCount_ = 0;
    bool exiting_ = false;
};
