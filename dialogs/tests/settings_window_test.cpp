// The settings window: what it shows, the save rules, the theme switch, start at sign-in, the
// actions that take effect at once, and that only one exists.
#include "dialogs/settings_window.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QUrl>
#include <filesystem>
#include <string>

#include "dialogs/autostart.h"
#include "dialogs/tests/dialog_fixture.h"
#include "protocol/netif.h"
#include "storage/settings.h"
#include "ui/tests/url_recorder.h"
#include "ui/theme.h"

namespace {

// Adds three helpers to the shared dialog fixture: opening or raising the settings window, reading
// the stored settings file as raw bytes, and listing a combo box's entries in order so that a
// whole list can be compared in one expectation.
class SettingsWindowTest : public DialogTest {
  protected:
    // Returns whatever settings_window() reports after opening, not a new object, so a test sees
    // the single existing instance when one is already open.
    SettingsWindow* open() {
        open_settings_window(main.get());
        return settings_window();
    }
    // The save tests look for whole key=value lines in these bytes rather than parsing the file.
    std::string settingsFile() const { return read_file_bytes(dir.file("settings.ini")); }
    static QStringList items(const QComboBox* box) {
        QStringList out;
        for (int i = 0; i < box->count(); ++i) out << box->itemText(i);
        return out;
    }
};

// Every shown value is set under the app lock to something other than the defaults before the
// window opens, so each field proves it shows the stored value.
TEST_F(SettingsWindowTest, ShowsTheSettings) {
    {
        AppLock g(g_app.lock);
        g_app.settings.camera = 1;
        g_app.settings.width = 1920;
        g_app.settings.height = 1080;
        g_app.settings.fps = 24;
        g_app.settings.bitrate = 2500999;  // shown in kbit/s, cut toward zero
        g_app.settings.theme = 1;
        g_app.settings.minimize_screen_share = 0;
    }
    SettingsWindow* w = open();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->objectName(), "OrlixSettings");
    EXPECT_EQ(w->windowTitle(), "ORLIX Deru - Settings");
    EXPECT_EQ(w->parentWidget(), main.get());
    // Equal minimum and maximum sizes mean the window cannot be resized.
    EXPECT_EQ(w->minimumSize(), QSize(500, 595));
    EXPECT_EQ(w->maximumSize(), QSize(500, 595));
    EXPECT_FALSE(w->windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));

    EXPECT_EQ(w->nameEdit()->text(), "Desk");
    // The names come from the fixture's FakeCameras; Back is selected because settings.camera is
    // 1.
    EXPECT_EQ(items(w->cameraList()), QStringList({"Front", "Back"}));
    EXPECT_EQ(w->cameraList()->currentIndex(), 1);
    // Back's sizes are listed, not Front's, so the list follows the selected camera; 1920 x 1080
    // is chosen because it matches the stored width and height.
    EXPECT_EQ(items(w->resolutionList()), QStringList({"320 x 240", "1920 x 1080"}));
    EXPECT_EQ(w->resolutionList()->currentText(), "1920 x 1080");
    EXPECT_EQ(w->fpsEdit()->text(), "24");
    // 2500999 bit/s divided by 1000 is 2500.999, shown as 2500, not rounded up to 2501.
    EXPECT_EQ(w->bitrateEdit()->text(), "2500");
    EXPECT_EQ(items(w->themeList()), QStringList({"Green", "Petrol blue"}));
    EXPECT_EQ(w->themeList()->currentIndex(), 1);
    EXPECT_FALSE(w->minimizeBox()->isChecked());
    EXPECT_FALSE(w->autostartBox()->isChecked());
    // The prefix of this machine's own network (netif's tests cover the route table), not a
    // fixed one.
    char prefix[16];
    own_address_prefix(prefix, sizeof prefix);
    EXPECT_EQ(w->addressEdit()->text(), QString::fromLatin1(prefix));
    // The rows follow each other without an empty row between the bit rate and sign-in.
    EXPECT_EQ(w->autostartBox()->y() - w->bitrateEdit()->y(), 43);
    EXPECT_EQ(w->themeList()->y() - w->autostartBox()->y(), 40);
    EXPECT_TRUE(w->saveButton()->isDefault());

    // Collects every label's text, so each expected string, the two-line note included, must equal
    // one whole label.
    QStringList labels;
    for (QLabel* label : w->findChildren<QLabel*>()) labels << label->text();
    for (const char* text :
         {"Device name", "Camera", "Resolution", "Target FPS (1-60)", "Bitrate (kbit/s)",
          "Color theme", "Add by IPv4", "Version 0.1.7 (build 8)",
          "Calls use the default microphone and speaker.\nUse a headset to avoid echo. Video "
          "changes apply to the next call."})
        EXPECT_TRUE(labels.contains(QString::fromUtf8(text))) << text;
}

// Each row starts from the same state (name Desk, 15 fps, 4000000 bit/s, no settings file), types
// a name, an FPS and a kbit/s value, and saves. Empty or zero fields keep the stored values, 1 to
// 60 fps and 50 to 20000 kbit/s are accepted with the rate stored as kbit/s times 1000, and a long
// name is cut to 79 characters. An empty name or any value out of range gives the warning.
TEST_F(SettingsWindowTest, SaveRules) {
    // 100 characters, more than the stored name holds; the row expects the first 79.
    const std::string long_name(100, 'n');
    const struct {
        std::string name;
        const char* fps;
        const char* kbps;
        bool accepted;
        std::string stored_name;
        int32_t fps_stored;
        int32_t bitrate_stored;
    } cases[] = {
        {"Desk 2", "", "", true, "Desk 2", 15, 4000000},
        {"Desk 2", "0", "0", true, "Desk 2", 15, 4000000},
        {"Desk 2", "60", "20000", true, "Desk 2", 60, 20000000},
        {"Desk 2", "1", "50", true, "Desk 2", 1, 50000},
        {long_name, "30", "1000", true, std::string(79, 'n'), 30, 1000000},
        {"Desk 2", "61", "4000", false},
        {"Desk 2", "30", "49", false},
        {"Desk 2", "30", "20001", false},
        {"", "30", "4000", false},
    };
    for (const auto& c : cases) {
        // Only the first 8 characters of the name go into the trace, so the 100-character row
        // stays readable.
        SCOPED_TRACE(c.name.substr(0, 8) + " fps '" + c.fps + "' kbit/s '" + c.kbps + "'");
        // Removed for every row, so a rejected row can show nothing was written simply by the file
        // being absent.
        std::filesystem::remove(dir.file("settings.ini"));
        {
            AppLock g(g_app.lock);
            copy_text(g_app.user_name, sizeof g_app.user_name, "Desk");
            g_app.settings.fps = 15;
            g_app.settings.bitrate = 4000000;
        }
        // Taken before the save, so an accepted row can require at least one more refresh from the
        // event sink.
        const int refreshes = sink.refresh_count();
        // A QPointer becomes null when the accepted save closes and deletes the window; a raw
        // pointer would dangle.
        QPointer<SettingsWindow> w = open();
        w->nameEdit()->setText(QString::fromStdString(c.name));
        w->fpsEdit()->setText(c.fps);
        w->bitrateEdit()->setText(c.kbps);
        w->saveButton()->click();
        // Runs the deferred delete of a closed window and waits for the background save, so the
        // pointer and file checks below see the finished result.
        flush();

        AppLock g(g_app.lock);
        if (c.accepted) {
            EXPECT_TRUE(w.isNull()) << "the window closes";
            EXPECT_TRUE(boxes().empty());
            EXPECT_EQ(std::string(g_app.user_name), c.stored_name);
            EXPECT_EQ(g_app.settings.fps, c.fps_stored);
            EXPECT_EQ(g_app.settings.bitrate, c.bitrate_stored);
            const std::string file = settingsFile();
            // For the third row this looks for fps=60 and bitrate=20000000.
            EXPECT_NE(file.find("fps=" + std::to_string(c.fps_stored)), std::string::npos);
            EXPECT_NE(file.find("bitrate=" + std::to_string(c.bitrate_stored)), std::string::npos);
            EXPECT_GT(sink.refresh_count(), refreshes);
        } else {
            // Exactly one warning box: a rejected save opens one box, not several.
            ASSERT_EQ(boxes().size(), 1u);
            QMessageBox* box = boxes()[0];
            EXPECT_EQ(box->text(), "Check name, FPS (1-60), and bitrate (50-20000).");
            EXPECT_EQ(box->windowTitle(), "ORLIX Deru");
            EXPECT_EQ(box->icon(), QMessageBox::Warning);
            ASSERT_FALSE(w.isNull()) << "the window stays open";
            EXPECT_TRUE(w->isVisible());
            EXPECT_EQ(w->fpsEdit()->text(), c.fps) << "with its contents";
            EXPECT_EQ(std::string(g_app.user_name), "Desk");
            EXPECT_EQ(g_app.settings.fps, 15);
            EXPECT_EQ(g_app.settings.bitrate, 4000000);
            EXPECT_FALSE(std::filesystem::exists(dir.file("settings.ini"))) << "nothing stored";
            // The box and the window are both closed and flushed, so the next row's open() builds
            // a fresh window instead of raising this one with its old text.
            closeBoxes();
            w->close();
            flush();
        }
    }
}

// With the defaults Front (camera 0) is selected, so its two sizes are listed first.
TEST_F(SettingsWindowTest, SaveStoresCameraResolutionThemeAndSharingOption) {
    SettingsWindow* w = open();
    EXPECT_EQ(items(w->resolutionList()), QStringList({"640 x 480", "1280 x 720"}));
    w->cameraList()->setCurrentIndex(1);  // the resolutions follow the camera
    ASSERT_EQ(items(w->resolutionList()), QStringList({"320 x 240", "1920 x 1080"}));
    // Index 1 of Back's list is 1920 x 1080, which is expected below as the stored width and
    // height.
    w->resolutionList()->setCurrentIndex(1);
    w->themeList()->setCurrentIndex(1);
    w->minimizeBox()->setChecked(false);
    // A call window turns the received video while this window is open: Save keeps that.
    const int32_t turned = settings_rotate_received_video();
    w->saveButton()->click();
    flush();

    {
        AppLock g(g_app.lock);
        // Compared with the value the rotation returned, whatever it is, so the test does not
        // depend on the rotation's steps.
        EXPECT_EQ(g_app.settings.rx_rotate, turned);
        EXPECT_EQ(g_app.settings.camera, 1);
        EXPECT_EQ(g_app.settings.width, 1920);
        EXPECT_EQ(g_app.settings.height, 1080);
        EXPECT_EQ(g_app.settings.theme, 1);
        EXPECT_EQ(g_app.settings.minimize_screen_share, 0);
    }
    const std::string file = settingsFile();
    // Each key is searched with its trailing newline, so camera=1 cannot match a longer value such
    // as camera=10.
    for (const char* line :
         {"camera=1\n", "width=1920\n", "height=1080\n", "theme=1\n", "minimize_screen_share=0\n"})
        EXPECT_NE(file.find(line), std::string::npos) << line;
    EXPECT_NE(file.find("rx_rotate=" + std::to_string(turned) + "\n"), std::string::npos);
}

// Counts the paint events a widget receives.
class PaintCounter : public QObject {
  public:
    int paints = 0;
    // It only counts; returning false lets every event, paints included, reach the widget as
    // before.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints;
        return false;
    }
};

// The main window is shown so it can be painted, then the theme is switched 1, 0, 1 so both
// directions and a return to an earlier theme are checked.
TEST_F(SettingsWindowTest, ThemeSwitchRepaintsTheMainWindowInTheNewPalette) {
    main->show();
    flush();
    // An owner-drawn button: it reads the palette only when it paints.
    QWidget* child = main->findChild<IconButton*>();
    ASSERT_NE(child, nullptr);
    for (int theme : {1, 0, 1}) {
        SCOPED_TRACE(theme);
        // New counters each round, installed before the window opens and removed after the flush,
        // so they count only this round's repaints.
        PaintCounter window_paints, child_paints;
        main->installEventFilter(&window_paints);
        child->installEventFilter(&child_paints);
        SettingsWindow* w = open();
        w->themeList()->setCurrentIndex(theme);
        w->saveButton()->click();
        flush();
        main->removeEventFilter(&window_paints);
        child->removeEventFilter(&child_paints);
        EXPECT_GT(window_paints.paints, 0);
        EXPECT_GT(child_paints.paints, 0);
        // grab renders the main window into an image; pixel (1, 1) must be the panel colour of the
        // chosen theme's palette, so the repaint really used the new palette.
        const QImage shot = main->grab().toImage();
        EXPECT_EQ(shot.pixel(1, 1), theme_palette(theme).rgb[kColourPanel]);
    }
}

TEST_F(SettingsWindowTest, StartWhenISignInWritesAndRemovesTheEntry) {
    // The entry lies under the XDG_CONFIG_HOME that the fixture points into the temporary folder,
    // so the real autostart folder is not touched.
    const std::string entry = dir.file("config/autostart/orlix-deru.desktop");
    char program[kPathCap];
    // The expected Exec line puts this program's path in quotes and adds --tray.
    ASSERT_TRUE(autostart_program_path(program, sizeof program));

    SettingsWindow* w = open();
    EXPECT_FALSE(w->autostartBox()->isChecked());
    w->autostartBox()->setChecked(true);
    w->saveButton()->click();
    flush();
    ASSERT_TRUE(std::filesystem::exists(entry));
    EXPECT_NE(read_file_bytes(entry).find(std::string("Exec=\"") + program + "\" --tray\n"),
              std::string::npos);

    // A new window, since the accepted save closed the last one; its checkbox is read again from
    // the entry on disk.
    w = open();
    EXPECT_TRUE(w->autostartBox()->isChecked());
    w->autostartBox()->setChecked(false);
    w->saveButton()->click();
    flush();
    EXPECT_FALSE(std::filesystem::exists(entry));

    // An entry of the same name that starts another program is not this program's.
    write_file_bytes(entry, "[Desktop Entry]\nExec=\"/usr/bin/something-else\" --tray\n");
    w = open();
    EXPECT_FALSE(w->autostartBox()->isChecked());
    // Closed without saving.
    w->close();
}

// A settings file or an autostart entry that could not be written was dropped without a word:
// the window closed as if all had been stored.
TEST_F(SettingsWindowTest, ASaveThatFailsKeepsTheWindowOpenWithTheError) {
    // Each row blocks one write with the wrong kind of entry in its place: a folder named
    // settings.ini; a file named autostart where the folder must be made; or, for turning sign-in
    // off, a folder holding a file at the entry's own path, which cannot be removed as a file.
    const struct {
        const char* what;
        std::string blocked;  // made a folder or a file, so that nothing can be written there
        bool as_folder;
        bool autostart;
        const char* text;
    } cases[] = {
        {"settings file", dir.file("settings.ini"), true, false, "Could not save the settings."},
        {"autostart entry on", dir.file("config/autostart"), false, true,
         "Could not change start at sign-in."},
        {"autostart entry off", dir.file("config/autostart/orlix-deru.desktop/x"), false, false,
         "Could not change start at sign-in."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // remove_all, since an earlier row may have left a folder at either path.
        std::filesystem::remove_all(dir.file("settings.ini"));
        std::filesystem::remove_all(dir.file("config"));
        // Creates the blocked path's parents; for the third row this makes orlix-deru.desktop
        // itself a folder, which then holds the file x.
        std::filesystem::create_directories(std::filesystem::path(c.blocked).parent_path());
        if (c.as_folder)
            std::filesystem::create_directories(c.blocked);
        else
            write_file_bytes(c.blocked, "x");
        QPointer<SettingsWindow> w = open();
        // A changed name, checked after the failure to show that the typed contents survive it.
        w->nameEdit()->setText("Desk 3");
        w->autostartBox()->setChecked(c.autostart);
        w->saveButton()->click();
        flush();
        ASSERT_EQ(boxes().size(), 1u);
        EXPECT_EQ(boxes()[0]->text(), c.text);
        // Critical, unlike the Warning that SaveRules expects for rejected input.
        EXPECT_EQ(boxes()[0]->icon(), QMessageBox::Critical);
        ASSERT_FALSE(w.isNull()) << "the window stays open";
        EXPECT_TRUE(w->isVisible());
        EXPECT_EQ(w->nameEdit()->text(), "Desk 3");
        closeBoxes();
        w->close();
        flush();
    }
    std::filesystem::remove_all(dir.file("settings.ini"));
    std::filesystem::remove_all(dir.file("config"));
}

// Removing the photo, searching an address and opening the data folder take effect without Save,
// while the name typed before them is discarded when the window closes.
TEST_F(SettingsWindowTest, PhotoRemovalAddressSearchAndDataFolderActAtOnce) {
    // Set directly under the lock, so there is a photo to remove.
    const char* hash = "abababababababababababababababababababababababababababababababab";
    {
        AppLock g(g_app.lock);
        copy_text(g_app.own_avatar, sizeof g_app.own_avatar, hash);
    }
    UrlRecorder recorder;
    // Routes file URLs to the recorder instead of the desktop, so opening the data folder is
    // recorded, not performed; the handler is unset after the flush.
    QDesktopServices::setUrlHandler("file", &recorder, "open");

    SettingsWindow* w = open();
    w->nameEdit()->setText("Changed but not saved");
    w->removePhotoButton()->click();
    w->addressEdit()->setText("192.168.100.");
    w->findButton()->click();  // a prefix is no address
    w->dataFolderButton()->click();
    w->close();
    flush();
    QDesktopServices::unsetUrlHandler("file");

    AppLock g(g_app.lock);
    EXPECT_EQ(std::string(g_app.own_avatar), "");
    // An empty avatar= line in the file shows the removal was stored at once, although the window
    // was closed, not saved.
    EXPECT_NE(settingsFile().find("avatar=\n"), std::string::npos);
    // The address error is the only status text; a prefix such as 192.168.100. fails the IPv4
    // check.
    EXPECT_EQ(sink.status_texts(), std::vector<std::string>{"Enter a valid IPv4 address"});
    ASSERT_EQ(recorder.urls.size(), 1);
    EXPECT_EQ(recorder.urls[0], QUrl::fromLocalFile(QString::fromStdString(dir.path())));
    EXPECT_EQ(std::string(g_app.user_name), "Desk") << "closing discards the other edits";
}

// A machine without a camera showed an empty list, and saving then stored camera 0 over the
// camera chosen before.
TEST_F(SettingsWindowTest, NoCameraIsSaidAndSavingKeepsTheStoredCamera) {
    // A device list with no names and nothing to open, used for this test only; the fixture's
    // TearDown sets the devices back to null.
    class NoCameras : public CameraDevices {
      public:
        std::vector<std::string> names() override { return {}; }
        MediaSource* open(int32_t, uint32_t* error) override {
            *error = kCameraBadIndex;
            return nullptr;
        }
    } none;
    camera_set_devices(&none);
    {
        AppLock g(g_app.lock);
        g_app.settings.camera = 1;
    }
    SettingsWindow* w = open();
    EXPECT_EQ(items(w->cameraList()), QStringList({"No camera"}));
    EXPECT_FALSE(w->cameraList()->isEnabled());
    // Even with no camera the resolution list offers one size, 320 x 240.
    EXPECT_EQ(items(w->resolutionList()), QStringList({"320 x 240"}));
    w->saveButton()->click();
    flush();
    AppLock g(g_app.lock);
    EXPECT_EQ(g_app.settings.camera, 1);
    EXPECT_NE(settingsFile().find("camera=1\n"), std::string::npos);
}

// The empty contacts list's "Add by IPv4" opens the window with the cursor after the prefix.
TEST_F(SettingsWindowTest, OpensAtTheAddressField) {
    main->show();
    open_settings_window(main.get(), SettingsPart::kAddByAddress);
    SettingsWindow* w = settings_window();
    ASSERT_NE(w, nullptr);
    w->activateWindow();
    EXPECT_EQ(w->focusWidget(), w->addressEdit());
    // The cursor at the text's end and nothing selected mean typing continues the prefix instead
    // of replacing it.
    EXPECT_EQ(w->addressEdit()->cursorPosition(), w->addressEdit()->text().size());
    EXPECT_FALSE(w->addressEdit()->hasSelectedText());
}

// A second open returns the same window with its unsaved text, even with the main window shown and
// active.
TEST_F(SettingsWindowTest, OpeningTwiceRaisesTheOneWindow) {
    SettingsWindow* first = open();
    first->nameEdit()->setText("typed");
    main->show();
    main->activateWindow();
    EXPECT_EQ(open(), first);
    EXPECT_EQ(main->findChildren<SettingsWindow*>().size(), 1);
    EXPECT_EQ(first->nameEdit()->text(), "typed");
    EXPECT_TRUE(first->isVisible());

    // After close and flush the window is deleted, so settings_window() is null and the next open
    // builds a fresh window from the stored name, Desk.
    first->close();
    flush();
    EXPECT_EQ(settings_window(), nullptr);
    SettingsWindow* second = open();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->nameEdit()->text(), "Desk");
}

}  // namespace
