#pragma once
// The contacts list of the main window (id 100): one owner-drawn row of 78 px per known peer,
// online peers first, then by name. The list paints from its own copy of the contacts, keyed by
// peer id: a slot of the peer table that goes to another peer meanwhile changes nothing here
// until the next copy. It never takes the application lock; the copies come from the stores.

#include <QLabel>
#include <QListWidget>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "storage/contact_keys.h"
#include "storage/peer_store.h"

class ContactsList : public QListWidget {
    Q_OBJECT

  public:
    static constexpr int kRowHeight = 78;

    explicit ContactsList(QWidget* parent = nullptr);

    // The monotonic clock in milliseconds that decides who is online; tests replace it.
    void setClock(std::function<uint64_t()> clock) { clock_ = std::move(clock); }
    uint64_t now() const { return clock_(); }

    // Takes a new copy of the contacts (and the newest text of every contact when allTexts, else
    // only of contacts not seen before), then recomputes the rows (recompute()). Returns true
    // when the list was rebuilt.
    bool refreshContacts(bool allTexts = false);

    // Reads the newest text of each peer again (every contact's for an empty peer) and repaints
    // the rows whose second line changed.
    void messagesChanged(const std::vector<std::string>& peers);

    // Recomputes the display order and its signature from the copy held, the clock and the
    // selected id; takes no new copy. Only when the signature changed is the list rebuilt (rows,
    // selection, top row kept); otherwise only the rows whose content changed are repainted.
    // Does not emit selection signals. Then arms the presence timer for the next moment a
    // contact of the copy goes offline (none while nobody is online): that timer only runs
    // recompute(), so a contact going offline is shown without any event or lock. Returns true
    // when the list was rebuilt.
    bool recompute();

    // Milliseconds from now until the first contact of the copy held goes offline (at least 1),
    // or -1 when nobody is online.
    int64_t msUntilPresenceChange() const;
    bool presenceTimerActive() const { return presenceTimer_.isActive(); }

    // The peer id of each row, as of the last recompute.
    std::vector<std::string> displayIds() const;
    // The peer id of row; empty outside the list.
    std::string idAt(int row) const;
    uint64_t listSignature() const { return signature_; }
    int rebuildCount() const { return rebuilds_; }
    // Rows repainted by the last recompute that did not rebuild the list.
    int repaintedRows() const { return repainted_; }

    // What row shows: its peer's name, the second line (the newest stored message of the peer,
    // else its status word), the unread count and photo hash; online picks the name colour. False
    // for a row outside the list.
    struct Row {
        std::string id;
        QString name;
        QString second;
        int unread = 0;
        bool online = false;
        bool blocked = false;
        // The key's notice: a check after the name when verified; for a new key the second line
        // is the notice, painted in its colours.
        KeyNotice key = KeyNotice::kNone;
        char avatar[65] = {};
        bool operator==(const Row& o) const;
    };
    bool rowContent(int row, Row* out) const;
    // The row of the contact id, or null when it is not listed.
    const Row* rowOf(const char* id) const;

    // The notice an empty list shows in place of rows: "No one found yet — Connection help"
    // (connectionHelpRequested), who appears here, and "Add by IPv4" (addByAddressRequested).
    // Shown exactly while the list has no row.
    QLabel* emptyNotice() const { return emptyNotice_; }

  signals:
    void addByAddressRequested();
    void connectionHelpRequested();

  protected:
    void focusInEvent(QFocusEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    struct Newest {
        bool found = false;
        QString text;  // cut for the second line
    };
    // Reads the newest text of each of peers into newest_ (one pass of the store).
    void readNewest(const std::vector<std::string>& peers);
    bool recomputeRows();
    void repaintRow(int row);
    void placeEmptyNotice();
    void openEmptyNoticeLink(const QString& link);

    std::function<uint64_t()> clock_;
    QLabel* emptyNotice_ = nullptr;  // owned (child of the viewport)
    QTimer presenceTimer_;
    std::vector<Peer> peers_;                         // the last copy, in slot order
    std::vector<ContactKeyState> keys_;               // the key state of each of peers_
    std::unordered_map<std::string, Newest> newest_;  // by peer id
    std::vector<Row> rows_;                           // in display order
    uint64_t signature_ = 0;
    int rebuilds_ = 0;
    int repainted_ = 0;
};
