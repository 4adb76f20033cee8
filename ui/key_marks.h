#pragma once
// How a contact's key shows in the windows: the small check of a verified contact, and the notice
// of a new key that took a known contact's name, amber, or red with a warning sign when the name
// it took is a verified contact's. The contacts list, the conversation header and the call window
// draw them alike.

#include <QColor>
#include <QRect>
#include <QString>

#include "storage/contact_keys.h"

class QPainter;

// The colour of the mark and text of notice.
QColor key_mark_colour(KeyNotice notice);

// Whether notice is one of the two new-key notices.
bool is_new_key(KeyNotice notice);

// "New key — not the <name> you talked to before" for the new-key notices; empty otherwise.
QString key_notice_line(KeyNotice notice, const QString& name);

// Draws the mark of notice centred in box: a check (verified), a ring with "!" (new key), a red
// triangle with "!" (new key of a verified contact's name). Nothing for kNone.
void draw_key_mark(QPainter& painter, KeyNotice notice, const QRect& box);

// Draws the mark at the left of rect and text after it, in the notice's colour and painter's
// font (bold for the stronger notice), on one line cut with an ellipsis.
void draw_key_notice(QPainter& painter, KeyNotice notice, const QString& text, const QRect& rect);
