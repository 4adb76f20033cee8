#include "protocol/control.h"

#include <cstring>
#include <new>
#include <vector>

#include "core/app_state.h"
#include "core/json.h"
#include "core/util.h"
#include "platform/command_socket.h"
#include "protocol/doctor.h"
#include "protocol/outbox.h"
#include "protocol/requests.h"
#include "storage/contact_keys.h"
#include "storage/peer_store.h"

namespace {

constexpr size_t kMinPrefix = 8;

// What a --messages line shows of one record, copied under the lock so that the formatting,
// which for a long history takes a while, runs without it. The texts are copied into one shared
// buffer, each followed by its NUL, so that the copy costs few allocations.
struct MessageLine {
    enum { kId, kKind, kState, kText, kFilename, kHash, kPath, kTexts };
    size_t at[kTexts];  // offsets into the buffer
    uint32_t size;
    uint64_t created;
    bool mine;
};

// Appends the copy of m to lines and texts (std::bad_alloc when memory is short).
void copy_line(const MessageRecord& m, std::vector<MessageLine>* lines, std::string* texts)
    REQUIRES(g_app.lock) {
    MessageLine line;
    const char* fields[MessageLine::kTexts] = {m.id,       m.kind, m.state, m.text ? m.text : "",
                                               m.filename, m.hash, m.path};
    for (int k = 0; k < MessageLine::kTexts; ++k) {
        line.at[k] = texts->size();
        texts->append(fields[k]).push_back('\0');
    }
    line.size = m.size;
    line.created = m.created;
    line.mine = m.mine != 0;
    lines->push_back(line);
}

}  // namespace

bool command_answer_ok(std::string* out) {
    return json_object_begin(out) && json_member_bool(out, "ok", true) && json_object_end(out);
}

bool command_fail(std::string* out, const char* reason) {
    *out = reason;
    return false;
}

bool resolve_peer(const char* arg, char* id, std::string* error) {
    id[0] = '\0';
    size_t len = arg ? strlen(arg) : 0;
    if (len < kMinPrefix || len > 64) {
        *error = "PEER must be a contact id or a prefix of at least 8 characters";
        return false;
    }
    int matches = 0;
    AppLock g(g_app.lock);
    for (int i = 0; i < g_app.peer_count; ++i) {
        if (strncmp(g_app.peers[i].id, arg, len) != 0) continue;
        if (matches == 0) copy_text(id, 65, g_app.peers[i].id);
        // The same id on two slots (a duplicated store line) is still one contact.
        if (matches == 0 || strcmp(id, g_app.peers[i].id) != 0) ++matches;
    }
    if (matches == 1) return true;
    id[0] = '\0';
    *error = matches == 0 ? "no such contact" : "ambiguous contact prefix";
    return false;
}

bool command_contacts(std::string* out) {
    std::vector<Peer> rows;
    std::vector<ContactKeyState> keys;
    uint64_t now = tick_ms();
    {
        AppLock g(g_app.lock);
        try {
            rows.assign(g_app.peers, g_app.peers + g_app.peer_count);
            keys.reserve(rows.size());
            for (const Peer& p : rows) keys.push_back(contact_key_state_locked(p.id));
        } catch (const std::bad_alloc&) {
            return command_fail(out, "out of memory");
        }
    }
    for (size_t i = 0; i < rows.size(); ++i) {
        const Peer& p = rows[i];
        const ContactKeyState& key = keys[i];
        bool ok =
            json_object_begin(out) && json_member_string(out, "id", p.id) &&
            json_member_string(out, "name", p.name) && json_member_string(out, "ip", p.ip) &&
            json_member_bool(out, "online", peer_is_online(p, now)) &&
            json_member_bool(out, "blocked", p.blocked != 0) &&
            json_member_int(out, "unread", p.unread) &&
            json_member_string(out, "avatar", p.avatar) &&
            json_member_bool(out, "verified", key.verified) &&
            (!key.same_name_as[0] || json_member_string(out, "same_name_as", key.same_name_as)) &&
            json_object_end(out);
        if (!ok) return command_fail(out, "out of memory");
    }
    return true;
}

bool command_messages(const char* peer, std::string* out) {
    char id[65];
    std::string error;
    if (!resolve_peer(peer, id, &error)) {
        // The history of a removed contact stays readable by its full id.
        if (!peer || !is_hex_id(peer, 64)) return command_fail(out, error.c_str());
        copy_text(id, sizeof id, peer);
    }
    std::vector<MessageLine> lines;
    std::string texts;
    {
        AppLock g(g_app.lock);
        try {
            for (int i = 0; i < g_app.message_count; ++i) {
                const MessageRecord* m = g_app.messages[i];
                if (m && strcmp(m->peer, id) == 0) copy_line(*m, &lines, &texts);
            }
        } catch (const std::bad_alloc&) {
            return command_fail(out, "out of memory");
        }
    }
    for (const MessageLine& m : lines) {
        auto text = [&](int k) { return texts.c_str() + m.at[k]; };
        bool ok = json_object_begin(out) && json_member_string(out, "id", text(MessageLine::kId)) &&
                  json_member_string(out, "kind", text(MessageLine::kKind)) &&
                  json_member_string(out, "state", text(MessageLine::kState)) &&
                  json_member_bool(out, "mine", m.mine) &&
                  json_member_string(out, "text", text(MessageLine::kText)) &&
                  json_member_string(out, "filename", text(MessageLine::kFilename)) &&
                  json_member_uint64(out, "size", m.size) &&
                  json_member_string(out, "hash", text(MessageLine::kHash)) &&
                  json_member_string(out, "path", text(MessageLine::kPath)) &&
                  json_member_uint64(out, "created", m.created) && json_object_end(out);
        if (!ok) return command_fail(out, "out of memory");
    }
    return true;
}

bool command_send(const char* peer, const char* text, std::string* out) {
    char id[65];
    std::string error;
    if (!resolve_peer(peer, id, &error)) return command_fail(out, error.c_str());
    long units = utf16_length(text);
    if (units < 1 || units > 8000) return command_fail(out, "Message exceeds 8000 characters");
    const MessageRecord* record = send_text(id, text);
    if (!record) return command_fail(out, "Could not save message");
    char message_id[sizeof record->id];
    {
        AppLock g(g_app.lock);
        copy_text(message_id, sizeof message_id, record->id);
    }
    if (!json_object_begin(out) || !json_member_string(out, "id", message_id) ||
        !json_object_end(out)) {
        return command_fail(out, "out of memory");
    }
    return true;
}

bool command_add_ip(const char* address, std::string* out) {
    char dotted[16];
    if (!normalize_ipv4(address, dotted, sizeof dotted)) {
        return command_fail(out, "Enter a valid IPv4 address");
    }
    if (!add_by_ip(dotted)) return command_fail(out, "could not start the hello");
    if (!command_answer_ok(out)) return command_fail(out, "out of memory");
    return true;
}

bool command_doctor(std::string* out) {
    // Runs on the command thread: the connect tests take up to kDoctorConnectMs, which no window
    // waits for, and the gathering takes the lock only to copy the contacts.
    DoctorFacts facts;
    doctor_gather(&facts, true, true);
    if (!doctor_json_lines(facts, doctor_diagnose(facts), out))
        return command_fail(out, "out of memory");
    return true;
}

bool command_block(const char* peer, bool blocked, std::string* out) {
    char id[65];
    std::string error;
    if (!resolve_peer(peer, id, &error)) return command_fail(out, error.c_str());
    // The contact may have been removed since it was resolved; the answer is the same then. The
    // file is written in the background, as for the window's own menu: commands are answered one
    // after the other, and none waits behind the disk.
    peer_set_blocked(id, blocked);
    if (!command_answer_ok(out)) return command_fail(out, "out of memory");
    return true;
}

bool command_remove(const char* peer, std::string* out) {
    char id[65];
    std::string error;
    if (!resolve_peer(peer, id, &error)) return command_fail(out, error.c_str());
    peer_delete(id);
    if (!command_answer_ok(out)) return command_fail(out, "out of memory");
    return true;
}

namespace {

using Args = std::vector<std::string>;

// Set once by peer_commands_install, before the command server's thread starts.
MainThreadRunner g_on_main_thread = nullptr;

bool on_contacts(const Args& args, std::string* out) {
    return command_takes(args, 0, "", out) && command_contacts(out);
}

bool on_messages(const Args& args, std::string* out) {
    return command_takes(args, 1, " PEER", out) && command_messages(args[1].c_str(), out);
}

bool on_send(const Args& args, std::string* out) {
    if (!command_takes(args, 2, " PEER TEXT", out)) return false;
    std::string peer = args[1], text = args[2];
    return g_on_main_thread(
        [peer, text](std::string* o) { return command_send(peer.c_str(), text.c_str(), o); }, out);
}

bool on_add_ip(const Args& args, std::string* out) {
    if (!command_takes(args, 1, " ADDRESS", out)) return false;
    std::string address = args[1];
    return g_on_main_thread(
        [address](std::string* o) { return command_add_ip(address.c_str(), o); }, out);
}

bool on_doctor(const Args& args, std::string* out) {
    return command_takes(args, 0, "", out) && command_doctor(out);
}

// Block, unblock and remove run on the command's own thread: the store makes each change in one
// locked step, and the file is written there, so the window never waits for the disk.
bool set_blocked(const Args& args, bool blocked, std::string* out) {
    return command_takes(args, 1, " PEER", out) && command_block(args[1].c_str(), blocked, out);
}

bool on_block(const Args& args, std::string* out) {
    return set_blocked(args, true, out);
}
bool on_unblock(const Args& args, std::string* out) {
    return set_blocked(args, false, out);
}

bool on_remove(const Args& args, std::string* out) {
    return command_takes(args, 1, " PEER", out) && command_remove(args[1].c_str(), out);
}

}  // namespace

void peer_commands_install(MainThreadRunner on_main_thread) {
    g_on_main_thread = on_main_thread;
    command_register("contacts", on_contacts, EmptyAnswer::kNoEntries);
    command_register("messages", on_messages, EmptyAnswer::kNoEntries);
    command_register("send", on_send);
    command_register("add-ip", on_add_ip);
    command_register("block", on_block);
    command_register("unblock", on_unblock);
    command_register("remove", on_remove);
    command_register("doctor", on_doctor);
}
