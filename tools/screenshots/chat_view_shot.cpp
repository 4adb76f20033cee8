// Paints the message view with a sample conversation (Latin, Arabic, Hebrew, CJK, emoji
// pictures, a link, a running download and an offered file) into a PNG, for the documentation:
//   QT_QPA_PLATFORM=offscreen build/test/tools/screenshots/chat_view_shot docs/message-view.png
// CJK text needs a CJK font on the desktop (Debian: fonts-noto-cjk).

#include <QApplication>
#include <QImage>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/app_state.h"
#include "core/util.h"
#include "ui/chat_view.h"
#include "ui/tests/message_fixture.h"
#include "ui/theme.h"
#include "ui/window_state.h"

namespace {

// Every message is added under this id, and the same id is copied into selected_id, so the view
// shows this conversation.
const char kPeer[] = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

// Returns the record, so the file messages below can get a size and a busy flag after they are
// added.
MessageRecord* add(const char* kind, const char* text, bool mine, const char* state) {
    return add_message(kPeer, kind, text, mine, state);
}

}  // namespace

int main(int argc, char** argv) {
    // The arguments are checked before QApplication is built, so the usage message needs no
    // display.
    if (argc != 2) {
        std::fprintf(stderr, "usage: chat_view_shot OUT.png\n");
        return 2;
    }
    QApplication app(argc, argv);
    app_state_init();
    theme_init();
    // Non-ASCII text in these messages is spelled out as UTF-8 byte escapes.
    add("text", "Hi! Are we still meeting at ten tomorrow? \xF0\x9F\x98\x80", false, "delivered");
    add("text",
        "Yes \xF0\x9F\x91\x8D I will bring the printed draft.\nThe agenda is at "
        "https://example.org/agenda",
        true, "delivered");
    add("text",
        "\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7! \xD9\x83\xD9\x8A\xD9\x81 \xD8\xAD\xD8\xA7\xD9"
        "\x84\xD9\x83 \xD8\xA7\xD9\x84\xD9\x8A\xD9\x88\xD9\x85\xD8\x9F \xD8\xB3\xD9\x86\xD9\x84"
        "\xD8\xAA\xD9\x82\xD9\x8A \xD8\xB9\xD9\x86\xD8\xAF \xD8\xA7\xD9\x84\xD8\xB3\xD8\xA7\xD8"
        "\xB9\xD8\xA9 \xD8\xA7\xD9\x84\xD8\xB9\xD8\xA7\xD8\xB4\xD8\xB1\xD8\xA9 \xF0\x9F\x98\x8D",
        false, "delivered");
    add("text",
        "\xE4\xBB\x8A\xE5\xA4\xA9\xE7\x9A\x84\xE4\xBC\x9A\xE8\xAE\xAE\xE6\x94\xB9\xE5\x88\xB0\xE4"
        "\xB8\x8B\xE5\x8D\x88\xE4\xB8\x89\xE7\x82\xB9\xEF\xBC\x8C\xE8\xAF\xB7\xE5\xA4\xA7\xE5\xAE"
        "\xB6\xE6\x8F\x90\xE5\x89\x8D\xE5\x87\x86\xE5\xA4\x87\xE5\xA5\xBD\xE6\x9D\x90\xE6\x96\x99"
        "\xE3\x80\x82\xE8\xB0\xA2\xE8\xB0\xA2\xEF\xBC\x81 \xE2\x9D\xA4\xEF\xB8\x8F "
        "\xF0\x9F\x8E\x89",
        true, "queued");
    add("text", "hello \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xF0\x9F\x91\x8B \xF0\x9F\x99\x8F", false,
        "delivered");
    MessageRecord* running = add("file", "holiday-photos.zip", false, "receiving 42%");
    // 52428800 bytes is 50 × 1048576, that is 50 MiB; the offered file's 1536000 is 1500 × 1024.
    running->size = 52428800;
    running->busy = 1;
    MessageRecord* offered = add("file", "agenda.pdf", false, "offered");
    offered->size = 1536000;

    // The copy is bounded by kSelectedIdCap.
    copy_text(window_state().selected_id, kSelectedIdCap, kPeer);
    ChatView view;
    view.resize(758, 700);
    view.show();
    // Lets the shown widget handle its pending events before refreshView fills it and grab paints
    // it.
    QApplication::processEvents();
    view.refreshView();
    const QImage image = view.grab().toImage();
    // A save failure exits with 1, distinct from the usage error's 2.
    if (!image.save(QString::fromLocal8Bit(argv[1]))) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
