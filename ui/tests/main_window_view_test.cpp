// The main window's children, painting, contacts list, input box and menus, on a window whose
// application state is filled directly (no networking).
#include <unistd.h>
#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QHelpEvent>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QScrollBar>
#include <QTest>
#include <QTextDocument>
#include <QToolTip>
#include <QUrl>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/app_state.h"
#include "core/testing/fakes.h"
#include "core/util.h"
#include "core/workers.h"
#include "storage/contact_keys.h"
#include "storage/message_store.h"
#include "storage/peer_store.h"
#include "ui/contacts_list.h"
#include "ui/event_sink.h"
#include "ui/input_box.h"
#include "ui/main_window.h"
#include "ui/tests/url_recorder.h"
#include "ui/theme.h"
#include "ui/ui_hooks.h"
#include "ui/window_state.h"

namespace {

constexpr uint64_t kNow = 50000000;
constexpr uint64_t kNever = UINT64_MAX;

std::string peerId(int n) {
    char id[65];
    std::snprintf(id, sizeof id, "%064x", n + 1);
    return id;
}

// The ids of the peers numbered n, in that order.
std::vector<std::string> peerIds(std::initializer_list<int> ns) {
    std::vector<std::string> ids;
    for (int n : ns) ids.push_back(peerId(n));
    return ids;
}

std::string guid(int n) {
    char id[40];
    std::snprintf(id, sizeof id, "0A1B2C3D-4E5F-6071-8293-%012d", n);
    return id;
}

struct PeerSetup {
    const char* name;
    uint64_t seenAgoMs;  // kNever: never seen
    bool blocked;
    int unread;
};

class MainWindowViewTest : public ::testing::Test {
  protected:
    void SetUp() override {
        app_state_init_in(dir, peerId(999).c_str(), "Me");
        contact_keys_load();  // none: the folder is new
        window_state().selected_id[0] = '\0';
        ui_hooks() = UiHooks{};
        window = std::make_unique<MainWindow>();
        window->setTrayProbe([] { return true; });
        window->setClock([this] { return now; });
        window->setDeleteQuestion([this] { return answerYes; });
        list = window->contactsList();
        input = window->inputBox();
    }
    void TearDown() override {
        g_app.main_window = nullptr;
        window.reset();
        ui_hooks() = UiHooks{};
        window_state().selected_id[0] = '\0';
        QCoreApplication::processEvents();
        app_state_init();
    }

    void setPeers(const std::vector<PeerSetup>& peers) {
        AppLock lock(g_app.lock);
        for (size_t i = 0; i < peers.size(); ++i) {
            Peer& p = g_app.peers[i];
            p = Peer{};
            copy_text(p.id, sizeof p.id, peerId(static_cast<int>(i)).c_str());
            copy_text(p.name, sizeof p.name, peers[i].name);
            copy_text(p.ip, sizeof p.ip, "192.0.2.1");
            p.last_seen = peers[i].seenAgoMs == kNever ? 0 : now - peers[i].seenAgoMs;
            p.blocked = peers[i].blocked;
            p.unread = peers[i].unread;
        }
        g_app.peer_count = static_cast<int>(peers.size());
    }
    std::vector<std::string> shownNames() {
        std::vector<std::string> names;
        ContactsList::Row row;
        for (int i = 0; list->rowContent(i, &row); ++i) names.push_back(row.name.toStdString());
        return names;
    }
    ContactsList::Row row(int r) {
        ContactsList::Row out;
        EXPECT_TRUE(list->rowContent(r, &out)) << r;
        return out;
    }
    // The input box and the buttons beside it act only while a contact is chosen.
    void chooseContact() {
        setPeers({{"Ann", kNever, false, 0}});
        window->show();
        window->refresh();
        clickRow(0);
        ASSERT_TRUE(input->isEnabled());
    }
    void clickRow(int r) {
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                          list->visualItemRect(list->item(r)).center());
    }
    int unreadOf(int peer) {
        AppLock lock(g_app.lock);
        return g_app.peers[peer].unread;
    }
    void showAt(int w, int h) {
        window->show();
        window->resize(w, h);
        for (int i = 0; i < 3 && window->size() != QSize(w, h); ++i)
            QCoreApplication::processEvents();
        ASSERT_EQ(window->size(), QSize(w, h));
    }
    static void setTheme(int theme) {
        AppLock lock(g_app.lock);
        g_app.settings.theme = theme;
    }
    std::vector<std::string> storedTextsOf(int peer) {
        std::vector<std::string> texts;
        AppLock lock(g_app.lock);
        for (int i = 0; i < g_app.message_count; ++i)
            if (peerId(peer) == g_app.messages[i]->peer)
                texts.emplace_back(g_app.messages[i]->text);
        return texts;
    }

    TempDir dir;
    uint64_t now = kNow;
    bool answerYes = true;
    std::unique_ptr<MainWindow> window;
    ContactsList* list = nullptr;
    InputBox* input = nullptr;
};

// Pixels of a grabbed window (device pixel ratio 1 offscreen).
QImage grabOf(QWidget* w) {
    return w->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

QColor at(const QImage& image, int x, int y) {
    return QColor(image.pixel(x, y));
}

// Whether some pixel of area has exactly this colour.
bool hasColour(const QImage& image, const QRect& area, const QColor& colour) {
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (QColor(image.pixel(x, y)) == colour) return true;
    return false;
}

}  // namespace

TEST_F(MainWindowViewTest, ChildrenAtTheirPlacesAtTwoWindowSizes) {
    struct Child {
        int id;
        QRect big;    // at 1020 x 700
        QRect small;  // at the minimum, 760 x 480
        const char* tip;
    };
    const Child children[] = {
        {100, {0, 58, 262, 642}, {0, 58, 262, 422}, nullptr},
        {200, {18, 17, 180, 30}, {18, 17, 180, 30}, nullptr},
        {108, {212, 8, 40, 40}, {212, 8, 40, 40}, "Settings"},
        {118, {272, 8, 44, 44}, {272, 8, 44, 44}, nullptr},
        {109, {326, 12, 492, 36}, {326, 12, 232, 36}, nullptr},
        {105, {828, 10, 42, 40}, {568, 10, 42, 40}, "Audio call"},
        {106, {876, 10, 42, 40}, {616, 10, 42, 40}, "Video call"},
        {107, {924, 10, 42, 40}, {664, 10, 42, 40}, "View phone camera"},
        {119, {972, 10, 42, 40}, {712, 10, 42, 40}, "Screen share"},
        {201, {262, 60, 758, 540}, {262, 60, 498, 320}, nullptr},
        {101, {368, 614, 586, 72}, {368, 394, 326, 72}, nullptr},
        {102, {968, 629, 44, 42}, {708, 409, 44, 42}, "Send (Enter)"},
        {103, {270, 629, 40, 42}, {270, 409, 40, 42}, "Attach file"},
        {104, {314, 629, 40, 42}, {314, 409, 40, 42}, "Emoji"},
    };
    // A chosen contact: without one the buttons say "Choose a contact first" instead.
    setPeers({{"Ann", kNever, false, 0}});
    copy_text(window_state().selected_id, kSelectedIdCap, peerId(0).c_str());
    window->refresh();
    showAt(1020, 700);
    for (const Child& c : children) {
        QWidget* w = window->child(c.id);
        ASSERT_NE(w, nullptr) << c.id;
        EXPECT_EQ(w->geometry(), c.big) << c.id;
        EXPECT_TRUE(w->isVisible()) << c.id;
        EXPECT_EQ(w->toolTip(), c.tip ? QString::fromUtf8(c.tip) : QString()) << c.id;
        EXPECT_EQ(w->accessibleName(), c.tip ? QString::fromUtf8(c.tip) : QString()) << c.id;
    }
    EXPECT_EQ(window->child(201)->objectName(), "OrlixChat");
    EXPECT_EQ(window->child(200)->property("text").toString(), "ORLIX Deru");
    showAt(760, 480);
    for (const Child& c : children) EXPECT_EQ(window->child(c.id)->geometry(), c.small) << c.id;
}

// The bands, the separators, the input frame, a selected row, an offline name and an unread
// count in the colours of each theme; theme 2 paints exactly like theme 0.
TEST_F(MainWindowViewTest, GrabbedWindowShowsThePaletteOfEachTheme) {
    setPeers({{"Ann", 0, false, 0}, {"Bob", kNever, false, 3}});
    copy_text(window_state().selected_id, kSelectedIdCap, peerId(0).c_str());
    showAt(1020, 700);
    window->refresh();
    const QRect annName(72, 58 + 12, 182, 25);
    const QRect bobName(72, 136 + 12, 182, 25);
    const QRect bobUnread(262 - 38, 136 + 45, 32, 22);
    QImage images[3];
    for (int theme : {0, 1, 2}) {
        SCOPED_TRACE(theme);
        setTheme(theme);
        const ThemePalette& pal = theme_palette(theme);
        const QImage image = grabOf(window.get());
        images[theme] = image;
        EXPECT_EQ(at(image, 260, 5), pal[kColourPanel]);    // header band
        EXPECT_EQ(at(image, 265, 650), pal[kColourPanel]);  // bottom band
        EXPECT_EQ(at(image, 600, 58), pal[kColourSeparator]);
        EXPECT_EQ(at(image, 600, 59), QColor(Qt::white));
        EXPECT_EQ(at(image, 600, 600), pal[kColourSeparator]);
        EXPECT_EQ(at(image, 600, 601), pal[kColourPanel]);
        // The input frame: 7 px round the box, rounded corners, white inside.
        EXPECT_EQ(at(image, 361, 650), pal[kColourInputFrame]);
        EXPECT_EQ(at(image, 960, 650), pal[kColourInputFrame]);
        EXPECT_EQ(at(image, 600, 607), pal[kColourInputFrame]);
        EXPECT_EQ(at(image, 600, 692), pal[kColourInputFrame]);
        EXPECT_EQ(at(image, 362, 650), QColor(Qt::white));
        EXPECT_EQ(at(image, 361, 607), pal[kColourPanel]);  // outside the rounded corner
        // Rows: the selected one in colour 5, the other white; names and the unread count.
        EXPECT_EQ(at(image, 5, 60), pal[kColourSelectedRow]);
        EXPECT_EQ(at(image, 5, 140), QColor(Qt::white));
        EXPECT_TRUE(hasColour(image, annName, QColor(23, 35, 32)));
        EXPECT_TRUE(hasColour(image, bobName, QColor(139, 145, 143)));
        EXPECT_FALSE(hasColour(image, bobName, QColor(23, 35, 32)));
        EXPECT_TRUE(hasColour(image, bobUnread, pal[kColourUnread]));
        EXPECT_FALSE(hasColour(image, QRect(224, 58 + 45, 32, 22), pal[kColourUnread]));
    }
    EXPECT_EQ(images[2], images[0]);
    EXPECT_NE(images[1], images[0]);

    // The vertical separator lies under the contacts list; the frame draws it all the same.
    list->hide();
    setTheme(0);
    const QImage bare = grabOf(window.get());
    EXPECT_EQ(at(bare, 261, 300), theme_palette(0)[kColourSeparator]);
    EXPECT_EQ(at(bare, 260, 300), QColor(Qt::white));
}

TEST_F(MainWindowViewTest, ContactsOrderOnlineFirstThenNameWithTheSixteenSecondRule) {
    setPeers({
        {"Zed", 100, false, 0},      // 0
        {"adam", kNever, false, 0},  // 1: lower case sorts after every capital
        {"Bob", 0, true, 0},         // 2: blocked while it still announces itself
        {"Amy", 100, false, 0},      // 3
        {"Bob", 200, false, 0},      // 4
        {"Amy", 300, false, 0},      // 5: equal names keep table order
        {"Cat", 15999, false, 0},    // 6: still online
        {"Dan", 16000, false, 0},    // 7: offline
        {"Eve", kNever, false, 0},   // 8
    });
    window->refresh();
    EXPECT_EQ(list->displayIds(), peerIds({3, 5, 4, 6, 0, 2, 7, 8, 1}));
    EXPECT_EQ(list->count(), 9);
    struct Shown {
        int row;
        const char* second;
        bool online;
    };
    for (const Shown& s : {Shown{3, "Online", true}, Shown{5, "Blocked", false},
                           Shown{6, "Offline", false}, Shown{8, "Offline", false}}) {
        EXPECT_EQ(row(s.row).second, s.second) << s.row;
        EXPECT_EQ(row(s.row).online, s.online) << s.row;
    }

    // One millisecond later Cat is offline and moves to the lower group.
    const int rebuilds = list->rebuildCount();
    ++now;
    window->refresh();
    EXPECT_EQ(list->displayIds(), peerIds({3, 5, 4, 0, 2, 6, 7, 8, 1}));
    EXPECT_EQ(list->rebuildCount(), rebuilds + 1);
    EXPECT_EQ(row(5).second, "Offline");
}

// A refresh rebuilds nothing while the signature (order, names, online states, selection)
// stays; each of those changes rebuilds once, and an unread count or photo only repaints the
// rows that show it.
TEST_F(MainWindowViewTest, ListIsRebuiltOnlyWhenItsSignatureChanges) {
    setPeers({{"Ann", 0, false, 0}, {"Bob", 0, false, 0}, {"Cid", kNever, false, 0}});
    window->refresh();
    struct Step {
        const char* what;
        void (*change)(MainWindowViewTest*);
        bool rebuilds;
        int repaints;  // rows repainted when not rebuilt
    };
    const Step steps[] = {
        {"nothing", [](MainWindowViewTest*) {}, false, 0},
        {"unread count", [](MainWindowViewTest*) { g_app.peers[1].unread = 4; }, false, 1},
        {"photos",
         [](MainWindowViewTest*) {
             copy_text(g_app.peers[0].avatar, 65, std::string(64, 'a').c_str());
             copy_text(g_app.peers[2].avatar, 65, std::string(64, 'b').c_str());
         },
         false, 2},
        {"name", [](MainWindowViewTest*) { copy_text(g_app.peers[1].name, 256, "Bea"); }, true, 0},
        {"online state", [](MainWindowViewTest*) { g_app.peers[2].last_seen = kNow; }, true, 0},
        {"selection",
         [](MainWindowViewTest*) {
             copy_text(window_state().selected_id, kSelectedIdCap, peerId(0).c_str());
         },
         true, 0},
        {"nothing again", [](MainWindowViewTest*) {}, false, 0},
    };
    for (const Step& s : steps) {
        const int before = list->rebuildCount();
        const uint64_t signature = list->listSignature();
        const QListWidgetItem* item = list->item(0);
        {
            AppLock lock(g_app.lock);
            s.change(this);
        }
        window->refresh();
        if (!s.rebuilds) {
            EXPECT_EQ(list->repaintedRows(), s.repaints) << s.what;
        }
        window->refresh();
        EXPECT_EQ(list->rebuildCount(), before + (s.rebuilds ? 1 : 0)) << s.what;
        EXPECT_EQ(list->listSignature() != signature, s.rebuilds) << s.what;
        if (!s.rebuilds) {
            EXPECT_EQ(list->item(0), item) << s.what;
            EXPECT_EQ(list->repaintedRows(), 0) << s.what;
        }
    }
    EXPECT_EQ(list->currentRow(), 0);
    EXPECT_TRUE(list->item(0)->isSelected());
}

// The second line is the newest stored item of that peer, also when it is offline or blocked;
// another peer's newer item does not leak in.
TEST_F(MainWindowViewTest, SecondLineShowsTheNewestMessageOfThePeer) {
    setPeers({{"Ann", kNever, true, 0}, {"Bob", 0, false, 0}});
    ASSERT_NE(message_create(guid(1).c_str(), peerId(0).c_str(), "text", "first", false), nullptr);
    ASSERT_NE(
        message_create(guid(2).c_str(), peerId(0).c_str(), "text", "line one\nline two", true),
        nullptr);
    ASSERT_NE(message_create(guid(3).c_str(), peerId(1).c_str(), "text", "for Bob", false),
              nullptr);
    window->refresh();
    EXPECT_EQ(row(0).name, "Bob");
    EXPECT_EQ(row(0).second, "for Bob");
    EXPECT_EQ(row(1).name, "Ann");
    EXPECT_EQ(row(1).second, "line one\nline two");

    const std::string longText(500, 'x');
    ASSERT_NE(message_create(guid(4).c_str(), peerId(1).c_str(), "text", longText.c_str(), false),
              nullptr);
    window->refresh();
    EXPECT_EQ(row(0).second, QString(399, QLatin1Char('x')));
}

// A changed message reaches only its peer's row: the second line is read again for that peer,
// the list is not rebuilt and only that row is repainted.
TEST_F(MainWindowViewTest, MessageChangeRepaintsOnlyItsPeersRow) {
    setPeers({{"Ann", 0, false, 0}, {"Bob", 0, false, 0}, {"Cid", 0, false, 0}});
    window->refresh();
    const int rebuilds = list->rebuildCount();
    ASSERT_NE(message_create(guid(1).c_str(), peerId(1).c_str(), "text", "for Bob", false),
              nullptr);
    ASSERT_NE(message_create(guid(2).c_str(), peerId(2).c_str(), "text", "for Cid", false),
              nullptr);
    PendingChanges changes;
    changes.messages.push_back({peerId(1), guid(1)});
    window->applyChanges(changes);
    EXPECT_EQ(row(1).second, "for Bob");
    EXPECT_EQ(row(2).second, "Online");  // its change has not arrived yet
    EXPECT_EQ(list->rebuildCount(), rebuilds);
    EXPECT_EQ(list->repaintedRows(), 1);

    changes.messages = {{"", ""}};  // every conversation
    window->applyChanges(changes);
    EXPECT_EQ(row(2).second, "for Cid");
    EXPECT_EQ(list->repaintedRows(), 1);
    EXPECT_EQ(list->rebuildCount(), rebuilds);
}

// The rows held slot indices of the peer table: when a slot went to another peer before the list
// was refreshed, the row showed the newcomer and a click on it opened the newcomer's
// conversation and cleared its unread count.
TEST_F(MainWindowViewTest, RowKeepsItsPeerWhenTheSlotIsReused) {
    setPeers({{"Ann", 0, false, 2}, {"Bob", 0, false, 5}});
    window->show();
    window->refresh();
    ASSERT_EQ(row(0).name, "Ann");
    // Ann is forgotten and a newcomer takes a slot; no change reaches the window yet.
    ASSERT_TRUE(peer_remove(0));
    ASSERT_EQ(peer_upsert(peerId(7).c_str(), "Eve", "192.0.2.7", true), 1);
    {
        AppLock lock(g_app.lock);
        g_app.peers[1].unread = 3;
    }
    EXPECT_EQ(row(0).name, "Ann");
    EXPECT_EQ(row(0).unread, 2);
    clickRow(0);
    EXPECT_STREQ(window_state().selected_id, peerId(0).c_str());
    EXPECT_EQ(unreadOf(0), 5);  // Bob, now in slot 0
    EXPECT_EQ(unreadOf(1), 3);  // Eve
    // The new copy has no Ann: the header shows no contact.
    EXPECT_EQ(shownNames(), (std::vector<std::string>{"Bob", "Eve"}));
    EXPECT_EQ(window->headerTitle()->text(), "ORLIX Deru");
}

// Without a timer rescanning the contacts, a contact that stops announcing itself still turns
// offline on time: the list arms one timer for the next contact to go offline, and none while
// nobody is online.
TEST_F(MainWindowViewTest, ContactGoingOfflineIsShownWithoutAnyEvent) {
    QElapsedTimer elapsed;
    elapsed.start();
    window->setClock([this, &elapsed] { return now + static_cast<uint64_t>(elapsed.elapsed()); });
    setPeers({{"Ann", 15800, false, 0}, {"Bob", 15000, false, 0}, {"Cid", kNever, false, 0}});
    RecordingSink sink;
    g_app.main_window = &sink;
    window->refresh();
    ASSERT_TRUE(row(0).online);
    EXPECT_TRUE(list->presenceTimerActive());
    QTRY_VERIFY_WITH_TIMEOUT(!list->rowOf(peerId(0).c_str())->online, 1000);
    EXPECT_EQ(shownNames(), (std::vector<std::string>{"Bob", "Ann", "Cid"}));
    EXPECT_EQ(list->rowOf(peerId(0).c_str())->second, "Offline");
    QTRY_VERIFY_WITH_TIMEOUT(!list->rowOf(peerId(1).c_str())->online, 2000);
    EXPECT_EQ(shownNames(), (std::vector<std::string>{"Ann", "Bob", "Cid"}));
    EXPECT_FALSE(list->presenceTimerActive());
    EXPECT_TRUE(sink.changes().empty());
    g_app.main_window = nullptr;
}

// A contact seen again posts no change: when its copied last-seen time runs out, the list reads
// the table again instead of showing it offline.
TEST_F(MainWindowViewTest, ContactSeenAgainWithoutAnEventStaysOnline) {
    QElapsedTimer elapsed;
    elapsed.start();
    window->setClock([this, &elapsed] { return now + static_cast<uint64_t>(elapsed.elapsed()); });
    setPeers({{"Ann", 15800, false, 0}});
    window->refresh();
    ASSERT_TRUE(row(0).online);
    {
        AppLock lock(g_app.lock);
        g_app.peers[0].last_seen = now + 100;  // announced again, no change posted
    }
    QTest::qWait(600);
    EXPECT_TRUE(row(0).online);
    EXPECT_TRUE(list->presenceTimerActive());
}

// Only a change of the selected row clears its unread count: not a refresh, and not a click on
// the row that is already selected.
TEST_F(MainWindowViewTest, UnreadCountResetOnlyBySelectionChange) {
    setPeers({{"Ann", 0, false, 2}, {"Bob", 0, false, 5}});
    window->show();
    window->refresh();
    window->refresh();
    EXPECT_EQ(unreadOf(0), 2);
    EXPECT_EQ(window_state().selected_id[0], '\0');

    // The count is cleared through the contacts' owner, which tells every view (the window wrote
    // the table directly and nobody heard of it).
    RecordingSink sink;
    g_app.main_window = &sink;
    clickRow(0);
    g_app.main_window = nullptr;
    EXPECT_EQ(sink.count(Change::kContacts), 1);
    EXPECT_STREQ(window_state().selected_id, peerId(0).c_str());
    EXPECT_EQ(unreadOf(0), 0);
    EXPECT_EQ(unreadOf(1), 5);
    EXPECT_EQ(window->headerTitle()->text(), "Ann");
    EXPECT_EQ(window->focusWidget(), input);

    {
        AppLock lock(g_app.lock);
        g_app.peers[0].unread = 3;  // a text arrives for the open conversation
    }
    window->refresh();
    clickRow(0);
    EXPECT_EQ(unreadOf(0), 3);
    EXPECT_EQ(row(0).unread, 3);

    // The keyboard moves the selection, and that is a selection change.
    list->setFocus();
    QTest::keyClick(list, Qt::Key_Down);
    EXPECT_STREQ(window_state().selected_id, peerId(1).c_str());
    EXPECT_EQ(unreadOf(1), 0);
    EXPECT_EQ(unreadOf(0), 3);
    list->setFocus();
    QTest::keyClick(list, Qt::Key_Home);
    EXPECT_STREQ(window_state().selected_id, peerId(0).c_str());
    EXPECT_EQ(unreadOf(0), 0);
    EXPECT_EQ(window->headerTitle()->text(), "Ann");
}

// Focusing the list without a selection made its first row current without selecting it, so Down
// then opened the second contact and the first could not be reached with the arrow keys.
TEST_F(MainWindowViewTest, ArrowKeysFromNoSelectionStartAtTheFirstContact) {
    setPeers({{"Ann", 0, false, 0}, {"Bob", 0, false, 0}, {"Cid", 0, false, 0}});
    window->show();
    window->activateWindow();
    window->refresh();
    struct Key {
        Qt::Key key;
        int row;
    };
    for (const Key& k : {Key{Qt::Key_Down, 0}, Key{Qt::Key_Down, 1}, Key{Qt::Key_End, 2},
                         Key{Qt::Key_Up, 1}, Key{Qt::Key_Home, 0}}) {
        list->setFocus(Qt::TabFocusReason);
        QFocusEvent focusIn(QEvent::FocusIn, Qt::TabFocusReason);
        QCoreApplication::sendEvent(list, &focusIn);
        QTest::keyClick(list, k.key);
        EXPECT_STREQ(window_state().selected_id, peerId(k.row).c_str()) << k.row;
    }
}

// A first window showed an empty white list and controls that did nothing when used: the list
// now says who appears there and links to the connection help and to "Add by IPv4".
TEST_F(MainWindowViewTest, EmptyListSaysWhoAppearsAndLinksOn) {
    static std::vector<SettingsPart> opened;
    static int helped = 0;
    opened.clear();
    helped = 0;
    ui_hooks().open_settings = [](QWidget*, SettingsPart part) { opened.push_back(part); };
    ui_hooks().open_connection_help = [](QWidget*) { ++helped; };
    showAt(1020, 700);
    window->refresh();
    EXPECT_EQ(list->count(), 0);
    EXPECT_EQ(window->headerTitle()->text(), "ORLIX Deru");
    EXPECT_EQ(window->buildContactMenu(), nullptr);

    QLabel* notice = list->emptyNotice();
    ASSERT_TRUE(notice->isVisible());
    EXPECT_TRUE(list->viewport()->rect().contains(notice->geometry()));
    QTextDocument doc;
    doc.setHtml(notice->text());
    // The product name does not break over two lines.
    const QString plain = doc.toPlainText().replace(QChar::Nbsp, QLatin1Char(' '));
    EXPECT_TRUE(plain.startsWith(QStringLiteral("No one found yet — Connection help\n")))
        << plain.toStdString();
    EXPECT_TRUE(plain.contains("Others on this network appear here when they run ORLIX Deru."))
        << plain.toStdString();
    EXPECT_TRUE(plain.endsWith("Add by IPv4")) << plain.toStdString();

    // Each link does what it says, and only that.
    const QStringList links = notice->text().split(QStringLiteral("href=\"")).mid(1);
    ASSERT_EQ(links.size(), 2);
    emit notice->linkActivated(links[0].section(QLatin1Char('"'), 0, 0));
    EXPECT_EQ(helped, 1);
    EXPECT_TRUE(opened.empty());
    emit notice->linkActivated(links[1].section(QLatin1Char('"'), 0, 0));
    EXPECT_EQ(opened, std::vector<SettingsPart>{SettingsPart::kAddByAddress});
    EXPECT_EQ(helped, 1);
    ui_hooks().open_connection_help = nullptr;

    // The first contact replaces the notice; a list emptied again shows it again.
    setPeers({{"Ann", kNever, false, 0}});
    window->refresh();
    EXPECT_FALSE(notice->isVisible());
    setPeers({});
    window->refresh();
    EXPECT_TRUE(notice->isVisible());
}

// Without a chosen contact the input box, attach, emoji, send and the call buttons did nothing
// when used; they are greyed and say why until a contact is chosen.
TEST_F(MainWindowViewTest, ControlsWaitForAChosenContact) {
    const int ids[] = {101, 102, 103, 104, 105, 106, 107, 119};
    auto expectWaiting = [&](bool waiting, const char* when) {
        for (int id : ids) {
            QWidget* w = window->child(id);
            EXPECT_EQ(w->isEnabled(), !waiting) << when << " " << id;
            const char* own = id == 101 ? "" : button_tooltip(id);
            EXPECT_EQ(w->toolTip(), QString::fromUtf8(waiting ? "Choose a contact first" : own))
                << when << " " << id;
        }
        EXPECT_TRUE(window->child(108)->isEnabled()) << when;  // settings never waits
    };
    showAt(1020, 700);
    expectWaiting(true, "empty list");
    // A disabled control still shows its tooltip where the pointer rests (on the box's text
    // area too, whose own tooltip is empty).
    for (QWidget* w : {window->child(105), static_cast<QWidget*>(input->viewport())}) {
        QHelpEvent help(QEvent::ToolTip, QPoint(5, 5), w->mapToGlobal(QPoint(5, 5)));
        QApplication::sendEvent(w, &help);
        EXPECT_TRUE(QToolTip::isVisible()) << w->objectName().toStdString();
        EXPECT_EQ(QToolTip::text(), "Choose a contact first");
        QToolTip::hideText();
    }
    setPeers({{"Ann", kNever, false, 0}, {"Bob", kNever, false, 0}});
    window->refresh();
    expectWaiting(true, "contacts, none chosen");
    clickRow(1);
    expectWaiting(false, "Bob chosen");
    EXPECT_EQ(window->focusWidget(), input);
    // The chosen contact deleted: nothing is chosen any more.
    answerYes = true;
    window->contactCommand(MainWindow::kDeleteContact);
    expectWaiting(true, "chosen contact deleted");
    clickRow(0);
    expectWaiting(false, "Ann chosen");
}

TEST_F(MainWindowViewTest, EnterSendsShiftEnterBreaksTheLine) {
    setPeers({{"Ann", kNever, false, 0}});  // offline: the text stays queued here
    window->show();
    window->refresh();
    // No contact: the box is disabled, takes no text and its frame does not focus it.
    list->setFocus();
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, QPoint(362, 650));
    EXPECT_NE(window->focusWidget(), input);
    QTest::keyClicks(input, "hello");
    QTest::keyClick(input, Qt::Key_Return);
    EXPECT_EQ(input->text(), "");
    EXPECT_TRUE(storedTextsOf(0).empty());

    clickRow(0);
    // A click on the frame round the box types into the box.
    list->setFocus();
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, QPoint(362, 650));
    EXPECT_EQ(window->focusWidget(), input);
    QTest::keyClicks(input, "hello");
    QTest::keyClick(input, Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClicks(input, "world");
    EXPECT_EQ(input->text(), "hello\nworld");
    EXPECT_TRUE(storedTextsOf(0).empty());
    QTest::keyClick(input, Qt::Key_Enter);  // the keypad's Enter too
    EXPECT_EQ(input->text(), "");
    EXPECT_EQ(storedTextsOf(0), std::vector<std::string>{"hello\nworld"});

    // An empty box sends nothing; the send button sends like Enter.
    QTest::keyClick(input, Qt::Key_Return);
    EXPECT_EQ(storedTextsOf(0).size(), 1u);
    QTest::keyClicks(input, "again");
    static_cast<QAbstractButton*>(window->child(102))->click();
    EXPECT_EQ(storedTextsOf(0), (std::vector<std::string>{"hello\nworld", "again"}));
    EXPECT_EQ(input->text(), "");
    AppLock lock(g_app.lock);
    EXPECT_EQ(g_app.messages[1]->mine, 1u);
    EXPECT_STREQ(g_app.messages[1]->state, "queued");
}

// A text that could not be stored was wiped from the box all the same, so the user lost it.
TEST_F(MainWindowViewTest, TextThatCannotBeStoredStaysInTheBox) {
    setPeers({{"Ann", kNever, false, 0}});
    window->show();
    window->refresh();
    clickRow(0);
    // A file where the messages folder belongs: no message can be written (even as root).
    ASSERT_EQ(rmdir(dir.file("messages").c_str()), 0);
    FILE* blocker = std::fopen(dir.file("messages").c_str(), "w");
    ASSERT_NE(blocker, nullptr);
    std::fclose(blocker);

    input->setFocus();
    QTest::keyClicks(input, "keep me");
    QTest::keyClick(input, Qt::Key_Return);
    EXPECT_TRUE(storedTextsOf(0).empty());
    EXPECT_EQ(input->text(), "keep me");
}

TEST_F(MainWindowViewTest, PasteTakesPlainTextOnlyAndTheBoxHoldsAtMost8000Units) {
    struct Paste {
        const char* what;
        QString html;
        QString text;
        QString expected;
    };
    const Paste pastes[] = {
        {"html with its text", "<b>bold</b> <img src=\"x.png\">", "bold", "bold"},
        {"html alone", "<i>styled</i>", QString(), ""},
        {"text with CR LF", QString(), "one\r\ntwo", "one\ntwo"},
    };
    chooseContact();
    for (const Paste& p : pastes) {
        input->clear();
        auto* mime = new QMimeData;
        if (!p.html.isEmpty()) mime->setHtml(p.html);
        if (!p.text.isNull()) mime->setText(p.text);
        QGuiApplication::clipboard()->setMimeData(mime);
        input->paste();
        EXPECT_EQ(input->text(), p.expected) << p.what;
        EXPECT_EQ(input->document()->toHtml().contains("<img"), false) << p.what;
    }

    input->clear();
    QGuiApplication::clipboard()->setText(QString(9000, QLatin1Char('a')));
    input->paste();
    EXPECT_EQ(input->text().size(), 8000);
    input->setFocus();
    QTest::keyClicks(input, "b");
    EXPECT_EQ(input->text().size(), 8000);
    window->insertEmoji(0);
    EXPECT_EQ(input->text().size(), 8000);
    QTest::keyClick(input, Qt::Key_Backspace);
    window->insertEmoji(0);  // two units do not fit into one
    EXPECT_EQ(input->text().size(), 7999);
    QTest::keyClicks(input, "b");
    EXPECT_EQ(input->text().right(2), "ab");
}

TEST_F(MainWindowViewTest, EditMenuGreysByState) {
    enum { kUndo, kCut, kCopy, kPaste, kDelete, kSelectAll };
    struct State {
        const char* what;
        const char* text;
        bool select;
        bool clipboardText;
        bool enabled[6];
    };
    const State states[] = {
        {"empty box, empty clipboard",
         "",
         false,
         false,
         {false, false, false, false, false, false}},
        {"typed, nothing selected", "abc", false, true, {true, false, false, true, false, true}},
        {"typed and selected", "abc", true, false, {true, true, true, false, true, true}},
    };
    chooseContact();
    for (const State& s : states) {
        input->clear();
        input->document()->clearUndoRedoStacks();
        if (s.text[0]) {
            input->setFocus();
            QTest::keyClicks(input, s.text);
        }
        if (s.select) input->selectAll();
        if (s.clipboardText)
            QGuiApplication::clipboard()->setText("clip");
        else
            QGuiApplication::clipboard()->setMimeData(new QMimeData);
        std::unique_ptr<QMenu> menu(input->buildEditMenu());
        std::vector<QAction*> items;
        for (QAction* a : menu->actions())
            if (!a->isSeparator()) items.push_back(a);
        ASSERT_EQ(items.size(), 6u);
        const char* names[] = {"Undo\tCtrl+Z",  "Cut\tCtrl+X", "Copy\tCtrl+C",
                               "Paste\tCtrl+V", "Delete\tDel", "Select all\tCtrl+A"};
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(items[i]->text(), names[i]);
            EXPECT_EQ(items[i]->isEnabled(), s.enabled[i]) << s.what << " " << names[i];
        }
        if (s.select) {
            items[kDelete]->trigger();
            EXPECT_EQ(input->text(), "") << s.what;
            items[kUndo]->trigger();
            EXPECT_EQ(input->text(), s.text) << s.what;
        }
    }

    // The menu key opens the menu at the caret, not at the pointer.
    input->setFocus();
    QTest::keyClicks(input, "caret");
    QContextMenuEvent key(QContextMenuEvent::Keyboard, QPoint(-1, -1), QPoint(-1, -1));
    EXPECT_EQ(input->editMenuPosition(key),
              input->viewport()->mapToGlobal(input->cursorRect().topLeft()));
    QContextMenuEvent mouse(QContextMenuEvent::Mouse, QPoint(5, 5), QPoint(300, 200));
    EXPECT_EQ(input->editMenuPosition(mouse), QPoint(300, 200));
}

TEST_F(MainWindowViewTest, EmojiMenuInsertsItsCharacterAsOneUndoableChange) {
    std::unique_ptr<QMenu> menu(window->buildEmojiMenu());
    const QList<QAction*> actions = menu->actions();
    ASSERT_EQ(actions.size(), kEmojiCount);
    EXPECT_EQ(actions[4]->text(), "Thumbs up");
    EXPECT_EQ(menu->actionGeometry(actions[0]).size(), QSize(190, 40));

    input->setPlainText("say X now");
    QTextCursor c = input->textCursor();
    c.setPosition(4);
    c.setPosition(5, QTextCursor::KeepAnchor);
    input->setTextCursor(c);
    actions[4]->trigger();  // the selection is replaced
    EXPECT_EQ(input->text(), QString::fromUtf8("say \xF0\x9F\x91\x8D now"));
    actions[6]->trigger();  // the heart is one unit
    EXPECT_EQ(input->text(), QString::fromUtf8("say \xF0\x9F\x91\x8D\xE2\x9D\xA4 now"));
    input->undo();
    input->undo();
    EXPECT_EQ(input->text(), "say X now");
}

TEST_F(MainWindowViewTest, ContactMenuBlocksAndDeletesTheSelectedContact) {
    setPeers({{"Ann", 0, false, 0}, {"Bob", 0, false, 0}});
    ASSERT_TRUE(peers_save());
    ASSERT_NE(message_create(guid(1).c_str(), peerId(0).c_str(), "text", "kept", false), nullptr);
    window->refresh();
    clickRow(0);
    ASSERT_STREQ(window_state().selected_id, peerId(0).c_str());

    auto menuTexts = [this] {
        std::vector<std::string> texts;
        std::unique_ptr<QMenu> menu(window->buildContactMenu());
        if (menu)
            for (QAction* a : menu->actions()) texts.push_back(a->text().toStdString());
        return texts;
    };
    EXPECT_EQ(menuTexts(), (std::vector<std::string>{"Block contact", "Show profile picture",
                                                     "Verify\u2026", "Delete contact"}));
    window->contactCommand(MainWindow::kToggleBlock);
    ASSERT_TRUE(workers_wait_idle(20000));  // the window's changes are saved in the background
    EXPECT_EQ(
        read_file_bytes(dir.file("peers.jsonl")).find("\"blocked\":true") != std::string::npos,
        true);
    window->refresh();
    EXPECT_EQ(row(1).name, "Ann");  // blocked: after the online peers, greyed
    EXPECT_FALSE(row(1).online);
    EXPECT_EQ(row(1).second, "kept");
    EXPECT_EQ(menuTexts()[0], "Unblock contact");
    window->contactCommand(MainWindow::kToggleBlock);
    {
        AppLock lock(g_app.lock);
        EXPECT_EQ(g_app.peers[0].blocked, 0u);
    }

    answerYes = false;
    window->contactCommand(MainWindow::kDeleteContact);
    EXPECT_EQ(g_app.peer_count, 2);
    answerYes = true;
    window->contactCommand(MainWindow::kDeleteContact);
    EXPECT_EQ(g_app.peer_count, 1);
    EXPECT_STREQ(g_app.peers[0].id, peerId(1).c_str());
    EXPECT_EQ(window_state().selected_id[0], '\0');
    EXPECT_EQ(window->headerTitle()->text(), "ORLIX Deru");
    EXPECT_EQ(shownNames(), std::vector<std::string>{"Bob"});
    ASSERT_TRUE(workers_wait_idle(20000));
    EXPECT_EQ(read_file_bytes(dir.file("peers.jsonl")).find(peerId(0)), std::string::npos);
    EXPECT_NE(message_find(guid(1).c_str(), peerId(0).c_str()), nullptr);
    EXPECT_EQ(window->buildContactMenu(), nullptr);
}

// A new key announcing a known contact's name: its row's second line and the header say so until
// it is verified; a verified contact's row shows a check, and a new key with its name turns red.
TEST_F(MainWindowViewTest, NewKeyWithAKnownNameIsShownUntilVerified) {
    static std::vector<std::string> verifying;
    verifying.clear();
    ui_hooks().verify_contact = [](QWidget*, const char* id) { verifying.push_back(id); };
    setPeers({{"Ann", 0, false, 0}, {" ann", 0, false, 0}, {"Bob", 0, false, 0}});
    contact_keys_load();  // no file: the table is checked in order, so the second Ann is flagged
    window->show();
    window->refresh();
    auto rowOfPeer = [this](int n) { return *list->rowOf(peerId(n).c_str()); };
    const QString notice = QString::fromUtf8("New key \u2014 not the ann you talked to before");
    EXPECT_EQ(rowOfPeer(1).key, KeyNotice::kNewKey);
    EXPECT_EQ(rowOfPeer(1).second, notice);
    EXPECT_EQ(rowOfPeer(0).key, KeyNotice::kNone);
    EXPECT_EQ(rowOfPeer(0).second, "Online");
    EXPECT_FALSE(window->headerKeyNotice()->isVisible());

    const std::vector<std::string> ids = list->displayIds();
    clickRow(static_cast<int>(std::find(ids.begin(), ids.end(), peerId(1)) - ids.begin()));
    ASSERT_STREQ(window_state().selected_id, peerId(1).c_str());
    EXPECT_TRUE(window->headerKeyNotice()->isVisible());
    EXPECT_EQ(window->headerKeyNotice()->text(), notice);
    window->contactCommand(MainWindow::kVerify);
    EXPECT_EQ(verifying, std::vector<std::string>{peerId(1)});

    // Ann verified: her row has a check; the other key with her name gets the stronger notice,
    // painted red in its row.
    ASSERT_TRUE(contact_set_verified(peerId(0).c_str(), true, SaveMode::kNow));
    window->refresh();
    EXPECT_EQ(rowOfPeer(0).key, KeyNotice::kVerified);
    EXPECT_EQ(rowOfPeer(1).key, KeyNotice::kNewKeyOfVerified);
    EXPECT_EQ(window->headerKeyNotice()->notice(), KeyNotice::kNewKeyOfVerified);
    const QImage shot = list->viewport()->grab().toImage();
    int red = 0;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x) {
            const QColor c = shot.pixelColor(x, y);
            red += c.red() > 170 && c.green() < 80 && c.blue() < 80;
        }
    EXPECT_GT(red, 20);

    // Verifying the new key ends its notice; the header shows the check's word.
    ASSERT_TRUE(contact_set_verified(peerId(1).c_str(), true, SaveMode::kNow));
    window->refresh();
    EXPECT_EQ(rowOfPeer(1).key, KeyNotice::kVerified);
    EXPECT_EQ(rowOfPeer(1).second, "Online");
    EXPECT_EQ(window->headerKeyNotice()->text(), "Verified");
    ASSERT_TRUE(workers_wait_idle(20000));
}

// The header and tray commands reach the windows above through the hooks, and the call buttons
// place a call to the selected contact only.
TEST_F(MainWindowViewTest, CommandsActOnTheSelectedContact) {
    static std::vector<std::string> calls;
    calls.clear();
    ui_hooks().open_settings = [](QWidget*, SettingsPart) { calls.push_back("settings"); };
    ui_hooks().show_avatar = [](QWidget*, const char* hash) {
        calls.push_back(std::string("avatar ") + hash);
    };
    ui_hooks().update_call_window = [](QWidget*) { calls.push_back("call window"); };
    RecordingSink sink;
    g_app.main_window = &sink;
    setPeers({{"Ann", kNever, false, 0}});
    copy_text(g_app.peers[0].avatar, 65, std::string(64, 'c').c_str());
    window->refresh();
    EXPECT_EQ(calls, std::vector<std::string>{"call window"});

    auto click = [this](int id) { static_cast<QAbstractButton*>(window->child(id))->click(); };
    calls.clear();
    for (int id : {105, 106, 107, 119, 118}) click(id);
    QTest::mouseClick(window->headerTitle(), Qt::LeftButton);
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(sink.status_texts().empty());

    click(108);
    window->trayMenu()->actions()[1]->trigger();
    EXPECT_EQ(calls, (std::vector<std::string>{"settings", "settings"}));

    clickRow(0);
    calls.clear();
    click(118);
    QTest::mouseClick(window->headerTitle(), Qt::LeftButton);
    window->contactCommand(MainWindow::kShowPicture);
    const std::string avatar = "avatar " + std::string(64, 'c');
    EXPECT_EQ(calls, (std::vector<std::string>{avatar, avatar, avatar}));
    // Ann is offline: each call button reached place_call with her id, which refused.
    for (int id : {105, 106, 107, 119}) click(id);
    EXPECT_EQ(sink.status_texts(), std::vector<std::string>(4, "Contact is offline or blocked"));
    g_app.main_window = nullptr;
}
