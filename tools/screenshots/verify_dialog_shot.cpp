// Paints "Verify…" into a PNG, for the documentation: a new key that announced a verified
// contact's name, with its verification code:
//   QT_QPA_PLATFORM=offscreen build/test/tools/screenshots/verify_dialog_shot docs/verify.png

#include <QApplication>
#include <cstdio>

#include "core/testing/fakes.h"
#include "dialogs/verify_dialog.h"
#include "storage/contact_keys.h"
#include "storage/peer_store.h"
#include "ui/theme.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: verify_dialog_shot OUT.png\n");
        return 2;
    }
    QApplication app(argc, argv);
    TempDir dir;
    app_state_init_in(dir, test_peer_id(100).c_str(), "Studio desk");
    theme_init();
    contact_keys_load();
    peer_upsert(test_peer_id(1).c_str(), "Maya Lindqvist", "192.0.2.7", true);
    contact_set_verified(test_peer_id(1).c_str(), true, SaveMode::kNow);
    peer_upsert(test_peer_id(2).c_str(), "maya lindqvist", "192.0.2.9", true);
    show_verify_dialog(nullptr, test_peer_id(2).c_str());
    VerifyDialog* dialog = verify_dialog();
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    const int status =
        dialog && dialog->grab().save(QString::fromLocal8Bit(argv[1]), "PNG") ? 0 : 1;
    std::printf("%s\n", argv[1]);
    delete dialog;
    return status;
}
