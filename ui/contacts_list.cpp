/*
 * Shows the contacts as a single-selection list whose rows are painted by a delegate from the
 * rows_ vector, not from item text. refreshContacts copies the peer table and key states and reads
 * the newest message text of peers it does not hold yet; recompute then rebuilds the rows and arms
 * a single-shot timer for the next moment an online contact goes offline. recomputeRows sorts
 * online contacts first, then by name, and hashes the order and the selected id into a signature.
 * When the signature and row count are unchanged it repaints only the rows that differ; otherwise
 * it refills the widget's items and restores selection and scroll. A notice label with two links
 * covers the viewport while there are no rows.
 */
#include "ui/contacts_list.h"

#include <QPainter>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStyledItemDelegate>
#include <algorithm>
#include <cstring>

#include "core/limits.h"
#include "core/util.h"
#include "storage/message_store.h"
#include "ui/key_marks.h"
#include "ui/theme.h"
#include "ui/window_state.h"

namespace {

constexpr uint64_t kSignatureSeed = 0x14650fb0739d0383ULL;
// The 64-bit FNV prime; fold and fold_value mix with it in FNV-1a fashion (xor, then multiply).
constexpr uint64_t kSignaturePrime = 0x100000001b3ULL;
constexpr int kSecondLineMax = 399;  // UTF-16 units of a message shown on the second line
// Bytes of a text decoded for the second line: 399 units never need more than 4 bytes each.
constexpr size_t kSecondLineBytesMax = 4 * kSecondLineMax;

const QColor kTextColour(23, 35, 32);
const QColor kOfflineNameColour(139, 145, 143);
const QColor kSecondLineColour(113, 128, 121);
constexpr int kEmptyNoticeMargin = 18;
constexpr int kCheckRoom = 18;  // room after a verified contact's name for its check
// The link of the empty list's notice that asks for the settings' address field.
constexpr const char* kAddByAddressLink = "add-by-address";
// The link that opens the connection help.
constexpr const char* kConnectionHelpLink = "connection-help";

// Folds each byte up to the terminating NUL, so text must be NUL-terminated; an empty string
// leaves h unchanged.
void fold(uint64_t* h, const char* text) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
        *h = (*h ^ *p) * kSignaturePrime;
}

// Folds the whole 64-bit value in one step, not byte by byte; used for the 0 or 1 online flag.
void fold_value(uint64_t* h, uint64_t value) {
    *h = (*h ^ value) * kSignaturePrime;
}

// Online first, then the UTF-8 names byte by byte; equal keys keep peer-table order (a stable
// insertion sort, as cheap as anything for 200 rows that are mostly in order already).
bool sorts_before(const Peer& a, bool a_online, const Peer& b, bool b_online) {
    // Returns a_online, so an online contact sorts before an offline one whatever the names.
    if (a_online != b_online) return a_online;
    // strcmp compares as unsigned bytes, so names order by UTF-8 byte value, not by locale; equal
    // names give false, which the insertion sort treats as already in order.
    return std::strcmp(a.name, b.name) < 0;
}

class RowDelegate : public QStyledItemDelegate {
  public:
    explicit RowDelegate(ContactsList* list) : QStyledItemDelegate(list), list_(list) {}

    // Every row is kRowHeight tall, matching the item size hints and setUniformItemSizes.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
        return QSize(option.rect.width(), ContactsList::kRowHeight);
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        ContactsList::Row row;
        // An index outside rows_ paints nothing.
        if (!list_->rowContent(index.row(), &row)) return;
        const QRect r = option.rect;
        const int left = r.left();
        const int top = r.top();
        const int right = r.left() + r.width();  // exclusive, like the rest of the geometry
        const ThemePalette& palette = current_palette();
        // save and restore keep this row's font and pen changes from reaching other rows.
        painter->save();
        painter->fillRect(r, (option.state & QStyle::State_Selected) ? palette[kColourSelectedRow]
                                                                     : QColor(Qt::white));
        draw_avatar(*painter, row.avatar, QRect(left + 12, top + 13, 46, 46));

        // Text starts 72 px in, past the 12 px margin and the 46 px avatar, and ends 8 px before
        // the right edge: a 300 px row at x 0 gives 300 - 8 - 72 = 220 px.
        const int textWidth = right - 8 - (left + 72);
        const bool check = row.key == KeyNotice::kVerified;
        painter->setFont(bold_font());
        painter->setPen(row.online ? kTextColour : kOfflineNameColour);
        const QString name = painter->fontMetrics().elidedText(
            row.name, Qt::ElideRight, check ? textWidth - kCheckRoom : textWidth);
        painter->drawText(QRect(left + 72, top + 12, textWidth, 25),
                          Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, name);
        if (check) {
            // The 13 px mark sits 4 px after the drawn width of the elided name, centred on the
            // bold font's line height.
            const int x = left + 72 + painter->fontMetrics().horizontalAdvance(name) + 4;
            draw_key_mark(*painter, row.key,
                          QRect(x, top + 12 + (painter->fontMetrics().height() - 13) / 2, 13, 13));
        }

        painter->setFont(small_font());
        const QRect second(left + 72, top + 42, textWidth, 23);
        // A new-key state replaces the second line with a notice one small-font line high.
        if (is_new_key(row.key)) {
            draw_key_notice(*painter, row.key, row.second,
                            QRect(second.left(), second.top(), second.width(),
                                  painter->fontMetrics().height()));
        } else {
            painter->setPen(kSecondLineColour);
            painter->drawText(
                second, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
                painter->fontMetrics().elidedText(row.second, Qt::ElideRight, textWidth));
        }

        // The unread count appears only from 1 up, centred in a 32 px box that ends 6 px before
        // the right edge.
        if (row.unread >= 1) {
            painter->setFont(bold_font());
            painter->setPen(palette[kColourUnread]);
            painter->drawText(QRect(right - 38, top + 45, 32, 22),
                              Qt::AlignCenter | Qt::TextSingleLine, QString::number(row.unread));
        }
        painter->restore();
    }

  private:
    ContactsList* list_;
};

}  // namespace

ContactsList::ContactsList(QWidget* parent) : QListWidget(parent), clock_(tick_ms) {
    setObjectName(QStringLiteral("contacts"));
    setFrameShape(QFrame::NoFrame);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Uniform sizes let the view skip measuring each item.
    setUniformItemSizes(true);
    setFocusPolicy(Qt::StrongFocus);
    // The delegate is parented to the list, which deletes it with itself.
    setItemDelegate(new RowDelegate(this));
    QPalette pal = palette();
    pal.setColor(QPalette::Base, Qt::white);
    setPalette(pal);
    // Single-shot: recompute re-arms it for the next presence change or stops it.
    presenceTimer_.setSingleShot(true);
    // Precise: a coarse timer may fire early, and the row would then wait for the next turn.
    presenceTimer_.setTimerType(Qt::PreciseTimer);
    // A contact seen again posts no change, so the copy's last-seen times may be old by now: the
    // table tells whether the contact really went offline.
    connect(&presenceTimer_, &QTimer::timeout, this, [this] { refreshContacts(false); });

    // A child of the viewport, so it covers the list area.
    emptyNotice_ = new QLabel(viewport());
    emptyNotice_->setObjectName(QStringLiteral("emptyNotice"));
    emptyNotice_->setWordWrap(true);
    emptyNotice_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    emptyNotice_->setTextFormat(Qt::RichText);
    emptyNotice_->setTextInteractionFlags(Qt::LinksAccessibleByMouse |
                                          Qt::LinksAccessibleByKeyboard);
    connect(emptyNotice_, &QLabel::linkActivated, this, &ContactsList::openEmptyNoticeLink);
    // The product name is HTML-escaped and its spaces become non-breaking, so it never wraps
    // across lines.
    emptyNotice_->setText(
        QStringLiteral("<p>No one found yet — <a href=\"%1\">Connection help</a></p><p>Others on "
                       "this network appear here when they run %2. Someone elsewhere can be "
                       "added by address: <a href=\"%3\">Add by IPv4</a></p>")
            .arg(QLatin1String(kConnectionHelpLink),
                 QString::fromUtf8(kProductName)
                     .toHtmlEscaped()
                     .replace(QLatin1Char(' '), QLatin1String("&nbsp;")),
                 QLatin1String(kAddByAddressLink)));
    // Placed once now so the notice shows before the first resize.
    placeEmptyNotice();
}

void ContactsList::openEmptyNoticeLink(const QString& link) {
    // Links other than the two constants are ignored.
    if (link == QLatin1String(kAddByAddressLink))
        emit addByAddressRequested();
    else if (link == QLatin1String(kConnectionHelpLink))
        emit connectionHelpRequested();
}

void ContactsList::placeEmptyNotice() {
    const QRect area = viewport()->rect().adjusted(kEmptyNoticeMargin, kEmptyNoticeMargin,
                                                   -kEmptyNoticeMargin, -kEmptyNoticeMargin);
    // The height comes from heightForWidth so the wrapped text fits the margins' width.
    emptyNotice_->setGeometry(area.x(), area.y(), area.width(),
                              emptyNotice_->heightForWidth(area.width()));
    emptyNotice_->setVisible(rows_.empty());
}

void ContactsList::resizeEvent(QResizeEvent* event) {
    QListWidget::resizeEvent(event);
    placeEmptyNotice();
}

bool ContactsList::Row::operator==(const Row& o) const {
    // Compares every field the delegate draws, the avatar by strcmp because it is a character
    // array; recomputeRows repaints only rows where this is false.
    return id == o.id && name == o.name && second == o.second && unread == o.unread &&
           online == o.online && blocked == o.blocked && key == o.key &&
           std::strcmp(avatar, o.avatar) == 0;
}

void ContactsList::readNewest(const std::vector<std::string>& peers) {
    if (peers.empty()) return;
    std::vector<NewestText> texts;
    // One store call for all the peers, each text capped at kSecondLineBytesMax bytes; texts is
    // indexed like peers.
    messages_newest_texts(peers, kSecondLineBytesMax, &texts);
    for (size_t i = 0; i < peers.size(); ++i) {
        // operator[] creates the entry for a peer not held yet.
        Newest& n = newest_[peers[i]];
        n.found = texts[i].found;
        n.text =
            QString::fromUtf8(texts[i].text.data(), static_cast<qsizetype>(texts[i].text.size()))
                .left(kSecondLineMax);
        // left() counts UTF-16 units and can cut a surrogate pair in two: when unit 398 opens a
        // pair, 398 units are kept, not 399.
        if (!n.text.isEmpty() && n.text.back().isHighSurrogate()) n.text.chop(1);
    }
}

// Returns whether the widget's items were rebuilt; allTexts reads every contact's text again.
bool ContactsList::refreshContacts(bool allTexts) {
    peers_copy(&peers_);
    contact_key_states_copy(peers_, &keys_);
    // Texts of contacts no longer listed go; those of new contacts (or all) are read in one go.
    std::unordered_map<std::string, Newest> kept;
    std::vector<std::string> unread;
    kept.reserve(peers_.size());
    for (const Peer& p : peers_) {
        auto known = newest_.find(p.id);
        if (!allTexts && known != newest_.end())
            kept.emplace(p.id, std::move(known->second));
        else
            unread.emplace_back(p.id);
    }
    // Entries for peers no longer in the table are dropped because only kept ones survive.
    newest_ = std::move(kept);
    readNewest(unread);
    return recompute();
}

void ContactsList::messagesChanged(const std::vector<std::string>& peers) {
    std::vector<std::string> read;
    for (const std::string& peer : peers) {
        // An empty peer means every held text is read again, and the rest of the list is ignored.
        if (peer.empty()) {
            read.clear();
            for (const auto& entry : newest_) read.push_back(entry.first);
            break;
        }
        // A contact not listed yet has its text read when a contacts change lists it.
        if (newest_.count(peer)) read.push_back(peer);
    }
    // Nothing held changed, so the rows are left as they are.
    if (read.empty()) return;
    readNewest(read);
    recompute();
}

bool ContactsList::recompute() {
    const bool rebuilt = recomputeRows();
    const int64_t wait = msUntilPresenceChange();
    if (wait < 0)
        presenceTimer_.stop();
    else
        presenceTimer_.start(static_cast<int>(std::min<int64_t>(wait, INT32_MAX)));
    return rebuilt;
}

bool ContactsList::recomputeRows() {
    // Read before clear(), which resets the scroll bar.
    const int top = verticalScrollBar()->value();
    const uint64_t now_ms = now();
    const char* selected = window_state().selected_id;

    const size_t n = peers_.size();
    std::vector<size_t> order(n);
    std::vector<char> online(n);
    for (size_t i = 0; i < n; ++i) {
        order[i] = i;
        // One now_ms for every peer, so the sort and the rows agree on who is online.
        online[i] = peer_is_online(peers_[i], now_ms) ? 1 : 0;
    }
    // Stable insertion sort over indices into peers_.
    for (size_t i = 1; i < n; ++i) {
        const size_t key = order[i];
        size_t j = i;
        while (j > 0 &&
               sorts_before(peers_[key], online[key], peers_[order[j - 1]], online[order[j - 1]])) {
            order[j] = order[j - 1];
            --j;
        }
        order[j] = key;
    }

    uint64_t h = kSignatureSeed;
    std::vector<Row> rows(n);
    for (size_t r = 0; r < n; ++r) {
        const Peer& p = peers_[order[r]];
        // keys_ may hold fewer entries than peers_; a peer without one gets kNone.
        const KeyNotice key = order[r] < keys_.size() ? keys_[order[r]].notice : KeyNotice::kNone;
        // The signature covers id, online flag and name, which fix the order, plus the selected
        // id; unread, avatar, key and second line changes only repaint.
        fold(&h, p.id);
        fold_value(&h, static_cast<uint64_t>(online[order[r]]));
        fold(&h, p.name);

        Row& row = rows[r];
        row.id = p.id;
        row.name = QString::fromUtf8(p.name);
        row.online = online[order[r]] != 0;
        row.unread = p.unread;
        row.blocked = p.blocked != 0;
        copy_text(row.avatar, sizeof row.avatar, p.avatar);
        row.key = key;
        const auto text = newest_.find(row.id);
        // Second line by priority: the new-key notice, then the newest message, then the words
        // Blocked, Online or Offline in that order.
        if (is_new_key(key))
            row.second = key_notice_line(key, row.name.trimmed());
        else if (text != newest_.end() && text->second.found)
            row.second = text->second.text;
        else
            row.second = QString::fromLatin1(p.blocked    ? "Blocked"
                                             : row.online ? "Online"
                                                          : "Offline");
    }
    fold(&h, selected);

    // Same order and count: rows_ is updated in place, repainted_ counts the repaints, and false
    // reports no rebuild.
    if (h == signature_ && rows.size() == rows_.size()) {
        // Same rows in the same order: repaint only those that show something else now.
        repainted_ = 0;
        for (size_t r = 0; r < rows.size(); ++r) {
            if (rows[r] == rows_[r]) continue;
            rows_[r] = std::move(rows[r]);
            repaintRow(static_cast<int>(r));
            ++repainted_;
        }
        return false;
    }
    rows_ = std::move(rows);
    signature_ = h;
    ++rebuilds_;
    placeEmptyNotice();

    // Blocks the list's signals so clear and setCurrentRow report no selection change.
    const QSignalBlocker block(this);
    setUpdatesEnabled(false);
    clear();
    int selectedRow = -1;
    for (size_t row = 0; row < rows_.size(); ++row) {
        auto* item = new QListWidgetItem(this);
        item->setSizeHint(QSize(0, kRowHeight));
        // The row shows no text of its own; a screen reader reads the contact's name.
        item->setData(Qt::AccessibleTextRole, rows_[row].name);
        // An empty selected id matches no row.
        if (selected[0] && rows_[row].id == selected) selectedRow = static_cast<int>(row);
    }
    if (selectedRow >= 0)
        setCurrentRow(selectedRow, QItemSelectionModel::ClearAndSelect);
    else
        setCurrentRow(-1);
    // Restores the position saved before clear; the view limits it to the new range.
    verticalScrollBar()->setValue(top);
    setUpdatesEnabled(true);
    viewport()->update();
    return true;
}

void ContactsList::repaintRow(int row) {
    // Repaints only that item's rectangle; a row with no item repaints nothing.
    if (QListWidgetItem* it = item(row)) viewport()->update(visualItemRect(it));
}

int64_t ContactsList::msUntilPresenceChange() const {
    const uint64_t now_ms = now();
    int64_t soonest = -1;
    for (const Peer& p : peers_) {
        if (!peer_is_online(p, now_ms)) continue;
        // Unsigned arithmetic, positive for online peers: a window of W ms and a contact seen 5000
        // ms ago leaves W - 5000. The result is -1 when no one is online.
        const uint64_t left = p.last_seen + kOnlineWindowMs - now_ms;  // > 0 while online
        if (soonest < 0 || static_cast<int64_t>(left) < soonest)
            soonest = static_cast<int64_t>(left);
    }
    return soonest;
}

std::vector<std::string> ContactsList::displayIds() const {
    std::vector<std::string> ids;
    ids.reserve(rows_.size());
    // Ids in display order, as sorted by recomputeRows.
    for (const Row& r : rows_) ids.push_back(r.id);
    return ids;
}

std::string ContactsList::idAt(int row) const {
    // Out of range gives an empty id.
    if (row < 0 || static_cast<size_t>(row) >= rows_.size()) return {};
    return rows_[static_cast<size_t>(row)].id;
}

bool ContactsList::rowContent(int row, Row* out) const {
    if (row < 0 || static_cast<size_t>(row) >= rows_.size()) return false;
    *out = rows_[static_cast<size_t>(row)];
    return true;
}

// The pointer points into rows_; a rebuild replaces the vector and leaves it dangling.
const ContactsList::Row* ContactsList::rowOf(const char* id) const {
    for (const Row& r : rows_)
        if (r.id == id) return &r;
    return nullptr;
}

void ContactsList::focusInEvent(QFocusEvent* event) {
    QListWidget::focusInEvent(event);
    // The view makes its first row current on focus without selecting it; from there Down would
    // open the second contact. Without a current row Down, Up, Home and End start at the ends.
    if (selectedItems().isEmpty() && currentIndex().isValid())
        selectionModel()->setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
}
