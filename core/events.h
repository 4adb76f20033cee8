#pragma once
// Worker threads never touch windows: they change the state under the lock and post what changed,
// one kind of change per event. The user interface installs a sink in g_app.main_window that
// merges what is still pending (at most one event per kind and key); tests install a recording
// fake.

#include <cstdint>

// What changed. A window updates only what the kind names.
enum class Change : uint8_t {
    kContacts,  // a contact's name, address, photo, block, unread count or presence
    kMessage,   // one item of a conversation (peer and id), or several of a peer (id empty)
    kCall,      // the current call began, changed its phase or ended
    kPicture,   // a new picture waits in a video slot (slot)
};

struct ChangeEvent {
    Change kind = Change::kContacts;
    char peer[65] = {};  // kMessage: the conversation's peer id
    char id[40] = {};    // kMessage: the item's id; empty for every item of the peer
    int slot = 0;        // kPicture: the video slot
};

class EventSink {
  public:
    virtual ~EventSink() = default;
    // Called from any thread; a sink never blocks on the window.
    virtual void changed(const ChangeEvent& event) = 0;
    // A short text for the user (a tray balloon): a heap copy (malloc) that the sink owns after
    // returning true and must free() after use; on false the poster frees it. peer (borrowed for
    // the call, never null) names the conversation the text is about, a new item that arrived
    // there, or is empty.
    virtual bool status(char* text, const char* peer) = 0;
};

// Each posts to the installed sink, when there is one; none takes a lock of the state.
void post_contacts_changed();
void post_message_changed(const char* peer, const char* id);
void post_call_changed();
void post_picture(int slot);
// Posts a copy of text; the copy is freed whenever it is not delivered.
void post_status(const char* text);
// The same for a text about a new item in peer's conversation (a text or an offer arrived): the
// window may tell the user through the desktop's notifications and open that conversation when
// the user clicks one.
void post_status_about(const char* text, const char* peer);
