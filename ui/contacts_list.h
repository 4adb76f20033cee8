#pragma once
// The contacts list of the main window (id 100): one owner-drawn row of 78 px per known peer,
// online peers first, then by name. The rows hold no data of their own; each is painted from the
// peer at its place in the display order, under the application lock.

#include <QListWidget>
#include <QString>
#include <cstdint>
#include <functional>
#include <vector>

class ContactsList : public QListWidget {
    Q_OBJECT

  public:
    static constexpr int kRowHeight = 78;

    explicit ContactsList(QWidget* parent = nullptr);

    // The monotonic clock in milliseconds that decides who is online; tests replace it.
    void setClock(std::function<uint64_t()> clock) { clock_ = std::move(clock); }
    uint64_t now() const { return clock_(); }

    // Recomputes the display order and its signature from the peer table and the selected id.
    // Only when the signature changed is the list rebuilt (rows, selection, top row kept);
    // otherwise the rows are only repainted, and that only when something they show changed.
    // Does not emit selection signals. Returns true when the list was rebuilt.
    bool refreshContacts();

    // Peer-table indices, one per row, as of the last refresh.
    const std::vector<int>& displayOrder() const { return order_; }
    uint64_t listSignature() const { return signature_; }
    int rebuildCount() const { return rebuilds_; }

    // What row shows, read under the lock: its peer's name, the second line (the newest stored
    // message of the peer, else its status word), the unread count and photo hash; online picks
    // the name colour. False for a row outside the display order.
    struct Row {
        QString name;
        QString second;
        int unread = 0;
        bool online = false;
        char avatar[65] = {};
    };
    bool rowContent(int row, Row* out) const;

  protected:
    void focusInEvent(QFocusEvent* event) override;

  private:
    std::function<uint64_t()> clock_;
    std::vector<int> order_;
    uint64_t signature_ = 0;
    uint64_t paintSignature_ = 0;
    int rebuilds_ = 0;
};
