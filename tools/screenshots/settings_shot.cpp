// Paints the settings window into a PNG, for the documentation, with the test pattern's cameras
// and this machine's own address prefix in "Add by IPv4":
//   QT_QPA_PLATFORM=offscreen build/test/tools/screenshots/settings_shot docs/settings.png

#include <QApplication>
#include <QLineEdit>
#include <cstdio>
#include <cstdlib>

#include "core/testing/fakes.h"
#include "core/util.h"
#include "dialogs/settings_window.h"
#include "media/camera.h"
#include "storage/settings.h"
#include "ui/main_window.h"
#include "ui/theme.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: settings_shot OUT.png\n");
        return 2;
    }
    QApplication app(argc, argv);
    TempDir dir;
    // Start at sign-in reads the autostart folder: a private one shows it unchecked.
    setenv("XDG_CONFIG_HOME", dir.file("config").c_str(), 1);
    app_state_init_in(dir, "1111111111111111111111111111111111111111111111111111111111111111",
                      "Studio desk");
    settings_load();
    copy_text(g_app.user_name, sizeof g_app.user_name, "Studio desk");
    theme_init();
    camera_set_devices(camera_test_pattern_devices());
    int status = 1;
    {
        MainWindow main;
        main.setTrayProbe([] { return true; });
        open_settings_window(&main);
        SettingsWindow* settings = settings_window();
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
        settings->nameEdit()->setFocus();
        settings->nameEdit()->end(false);
        if (settings->grab().save(QString::fromLocal8Bit(argv[1]), "PNG")) status = 0;
        std::printf("%s\n", argv[1]);
    }
    camera_set_devices(nullptr);
    return status;
}
