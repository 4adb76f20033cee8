#include "ui/apply_theme.h"

#include <QPalette>
#include <QWidget>

#include "ui/theme.h"

void apply_theme(QWidget* main_window) {
    if (!main_window) return;
    QPalette palette = main_window->palette();
    palette.setColor(QPalette::Window, current_palette()[kColourPanel]);
    main_window->setPalette(palette);
    // Owner-drawn children read the palette only when they paint, so each is asked to.
    main_window->update();
    for (QWidget* child : main_window->findChildren<QWidget*>()) child->update();
}
