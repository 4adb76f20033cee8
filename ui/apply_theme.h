#pragma once
// Switching the colour theme while the client runs: the main window takes its background from
// colour 0 of the current palette, and everything painted from the palette is painted anew.

class QWidget;

// Sets the main window's background to colour 0 of current_palette() and repaints the window with
// every child. Null does nothing. Main thread only.
void apply_theme(QWidget* main_window);
