#include "ui/contacts_list.h"

#include <QPainter>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStyledItemDelegate>
#include <cstring>

#include "core/app_state.h"
#include "core/util.h"
#include "ui/theme.h"
#include "ui/window_state.h"

namespace {

constexpr uint64_t kSignatureSeed = 0x14650fb0739d0383ULL;
constexpr uint64_t kSignaturePrime = 0x100000001b3ULL;
constexpr int kSecondLineMax = 399;  // UTF-16 units of a message shown on the second line

const QColor kTextColour(23, 35, 32);
const QColor kOfflineNameColour(139, 145, 143);
const QColor kSecondLineColour(113, 128, 121);

void fold(uint64_t* h, const char* text) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
        *h = (*h ^ *p) * kSignaturePrime;
}

void fold_value(uint64_t* h, uint64_t value) {
    *h = (*h ^ value) * kSignaturePrime;
}

// Online first, then the UTF-8 names byte by byte; equal keys keep peer-table order (a stable
// insertion sort, as cheap as anything for 200 rows that are mostly in order already).
bool sorts_before(const Peer& a, bool a_online, const Peer& b, bool b_online) {
    if (a_online != b_online) return a_online;
    return std::strcmp(a.name, b.name) < 0;
}

// The text of the newest stored item of peer, or null.
const char* newest_text(const char* peer) REQUIRES(g_app.lock) {
    for (int i = g_app.message_count - 1; i >= 0; --i) {
        const MessageRecord* m = g_app.messages[i];
        // The first byte rejects almost every other peer's item without a call.
        if (m && m->peer[0] == peer[0] && std::strcmp(m->peer, peer) == 0) return m->text;
    }
    return nullptr;
}

class RowDelegate : public QStyledItemDelegate {
  public:
    explicit RowDelegate(ContactsList* list) : QStyledItemDelegate(list), list_(list) {}

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
        return QSize(option.rect.width(), ContactsList::kRowHeight);
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        ContactsList::Row row;
        if (!list_->rowContent(index.row(), &row)) return;
        const QRect r = option.rect;
        const int left = r.left();
        const int top = r.top();
        const int right = r.left() + r.width();  // exclusive, like the rest of the geometry
        const ThemePalette& palette = current_palette();
        painter->save();
        painter->fillRect(r, (option.state & QStyle::State_Selected) ? palette[kColourSelectedRow]
                                                                     : QColor(Qt::white));
        draw_avatar(*painter, row.avatar, QRect(left + 12, top + 13, 46, 46));

        const int textWidth = right - 8 - (left + 72);
        painter->setFont(bold_font());
        painter->setPen(row.online ? kTextColour : kOfflineNameColour);
        painter->drawText(QRect(left + 72, top + 12, textWidth, 25),
                          Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
                          painter->fontMetrics().elidedText(row.name, Qt::ElideRight, textWidth));

        painter->setFont(small_font());
        painter->setPen(kSecondLineColour);
        painter->drawText(QRect(left + 72, top + 42, textWidth, 23),
                          Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
                          painter->fontMetrics().elidedText(row.second, Qt::ElideRight, textWidth));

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
    setUniformItemSizes(true);
    setFocusPolicy(Qt::StrongFocus);
    setItemDelegate(new RowDelegate(this));
    QPalette pal = palette();
    pal.setColor(QPalette::Base, Qt::white);
    setPalette(pal);
}

bool ContactsList::refreshContacts() {
    const int top = verticalScrollBar()->value();
    const uint64_t now_ms = now();
    const char* selected = window_state().selected_id;

    AppLock lock(g_app.lock);
    const int n = g_app.peer_count;
    std::vector<int> order(static_cast<size_t>(n));
    std::vector<char> online(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        order[static_cast<size_t>(i)] = i;
        online[static_cast<size_t>(i)] = peer_is_online(g_app.peers[i], now_ms) ? 1 : 0;
    }
    for (int i = 1; i < n; ++i) {
        const int key = order[static_cast<size_t>(i)];
        int j = i - 1;
        while (j >= 0) {
            const int other = order[static_cast<size_t>(j)];
            if (!sorts_before(g_app.peers[key], online[static_cast<size_t>(key)],
                              g_app.peers[other], online[static_cast<size_t>(other)]))
                break;
            order[static_cast<size_t>(j + 1)] = other;
            --j;
        }
        order[static_cast<size_t>(j + 1)] = key;
    }

    uint64_t h = kSignatureSeed;
    for (int index : order) {
        const Peer& p = g_app.peers[index];
        fold(&h, p.id);
        fold_value(&h, online[static_cast<size_t>(index)]);
        fold(&h, p.name);
    }
    fold(&h, selected);

    // What the rows show beyond the signature: unread counts, photos, a new newest item.
    uint64_t shown = kSignatureSeed;
    for (int index : order) {
        fold_value(&shown, static_cast<uint32_t>(g_app.peers[index].unread));
        fold(&shown, g_app.peers[index].avatar);
    }
    fold_value(&shown, static_cast<uint64_t>(g_app.message_count));
    if (g_app.message_count > 0 && g_app.messages[g_app.message_count - 1])
        fold_value(&shown, g_app.messages[g_app.message_count - 1]->created);

    order_ = std::move(order);
    if (h == signature_) {
        if (shown != paintSignature_) {
            paintSignature_ = shown;
            viewport()->update();
        }
        return false;
    }
    signature_ = h;
    paintSignature_ = shown;
    ++rebuilds_;

    const QSignalBlocker block(this);
    setUpdatesEnabled(false);
    clear();
    int selectedRow = -1;
    for (size_t row = 0; row < order_.size(); ++row) {
        auto* item = new QListWidgetItem(this);
        item->setSizeHint(QSize(0, kRowHeight));
        // The row shows no text of its own; a screen reader reads the contact's name.
        item->setData(Qt::AccessibleTextRole, QString::fromUtf8(g_app.peers[order_[row]].name));
        if (selected[0] && std::strcmp(g_app.peers[order_[row]].id, selected) == 0)
            selectedRow = static_cast<int>(row);
    }
    if (selectedRow >= 0)
        setCurrentRow(selectedRow, QItemSelectionModel::ClearAndSelect);
    else
        setCurrentRow(-1);
    verticalScrollBar()->setValue(top);
    setUpdatesEnabled(true);
    viewport()->update();
    return true;
}

bool ContactsList::rowContent(int row, Row* out) const {
    if (row < 0 || static_cast<size_t>(row) >= order_.size()) return false;
    const uint64_t now_ms = now();
    AppLock lock(g_app.lock);
    const int index = order_[static_cast<size_t>(row)];
    if (index >= g_app.peer_count) return false;
    const Peer& p = g_app.peers[index];
    out->name = QString::fromUtf8(p.name);
    out->online = peer_is_online(p, now_ms);
    out->unread = p.unread;
    copy_text(out->avatar, sizeof out->avatar, p.avatar);
    if (const char* text = newest_text(p.id)) {
        out->second = QString::fromUtf8(text).left(kSecondLineMax);
        if (!out->second.isEmpty() && out->second.back().isHighSurrogate()) out->second.chop(1);
    } else {
        out->second = QString::fromLatin1(p.blocked     ? "Blocked"
                                          : out->online ? "Online"
                                                        : "Offline");
    }
    return true;
}

void ContactsList::focusInEvent(QFocusEvent* event) {
    QListWidget::focusInEvent(event);
    // The view makes its first row current on focus without selecting it; from there Down would
    // open the second contact. Without a current row Down, Up, Home and End start at the ends.
    if (selectedItems().isEmpty() && currentIndex().isValid())
        selectionModel()->setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
}
