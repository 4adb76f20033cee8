#pragma once
// What the dialogs' tests share: a data folder in a temporary folder with the default settings,
// a recording event sink, a private autostart folder, two fake cameras, the main window that owns
// the dialogs, and helpers to find the windows and message boxes they open.

#include <QApplication>
#include <QImage>
#include <QMessageBox>
#include <QPointer>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/app_state.h"
#include "core/testing/fakes.h"
#include "core/workers.h"
#include "media/camera.h"
#include "storage/settings.h"
#include "ui/main_window.h"

// Two cameras: "Front" offers 640 x 480 and 1280 x 720, "Back" 320 x 240 and 1920 x 1080.
class FakeCameraSource : public MediaSource {
  public:
    explicit FakeCameraSource(std::vector<CameraSize> sizes) : sizes_(std::move(sizes)) {}
    std::vector<CameraSize> native_sizes(int32_t, int32_t) override { return sizes_; }
    uint32_t start(int32_t, int32_t, int32_t*, int32_t*) override { return kCameraFail; }
    CameraRead read(CameraPicture*, uint32_t* error) override {
        *error = kCameraFail;
        return CameraRead::kError;
    }

  private:
    std::vector<CameraSize> sizes_;
};

class FakeCameras : public CameraDevices {
  public:
    std::vector<std::string> names() override { return {"Front", "Back"}; }
    MediaSource* open(int32_t index, uint32_t* error) override {
        if (index == 0) return new FakeCameraSource({{640, 480}, {1280, 720}});
        if (index == 1) return new FakeCameraSource({{320, 240}, {1920, 1080}});
        *error = kCameraBadIndex;
        return nullptr;
    }
};

class DialogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        app_state_init_in(dir, "1111111111111111111111111111111111111111111111111111111111111111",
                          "Desk");
        settings_load();
        {
            AppLock g(g_app.lock);
            copy_text(g_app.user_name, sizeof g_app.user_name, "Desk");
        }
        g_app.main_window = &sink;
        camera_set_devices(&cameras);
        const char* config = std::getenv("XDG_CONFIG_HOME");
        savedConfig = {config != nullptr, config ? config : ""};
        setenv("XDG_CONFIG_HOME", dir.file("config").c_str(), 1);
        main = std::make_unique<MainWindow>();
    }

    void TearDown() override {
        main.reset();  // with every dialog it owns
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<QMessageBox*>(w)) delete w;
        flush();
        camera_set_devices(nullptr);
        g_app.main_window = nullptr;
        if (savedConfig.first)
            setenv("XDG_CONFIG_HOME", savedConfig.second.c_str(), 1);
        else
            unsetenv("XDG_CONFIG_HOME");
    }

    // Runs posted events, deferred deletes included (windows closed with WA_DeleteOnClose).
    // Runs what the windows queued, and waits for the saves they started in the background.
    static void flush() {
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
        EXPECT_TRUE(workers_wait_idle(20000));
    }

    // The visible windows of a type with the given object name.
    template <class Window>
    static std::vector<Window*> windows(const char* object_name) {
        std::vector<Window*> out;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* typed = qobject_cast<Window*>(w);
                typed && w->isVisible() && w->objectName() == object_name)
                out.push_back(typed);
        return out;
    }

    // The message boxes that are open.
    static std::vector<QMessageBox*> boxes() {
        std::vector<QMessageBox*> out;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible())
                out.push_back(box);
        return out;
    }

    static void closeBoxes() {
        for (QMessageBox* box : boxes()) box->close();
        flush();
    }

    // Writes a picture file (PNG, whatever the name says: the decoder goes by the bytes).
    static void writePicture(const std::string& path, const QImage& image) {
        ASSERT_TRUE(image.save(QString::fromStdString(path), "PNG"));
    }

    TempDir dir;
    RecordingSink sink;
    FakeCameras cameras;
    std::pair<bool, std::string> savedConfig;
    std::unique_ptr<MainWindow> main;
};
