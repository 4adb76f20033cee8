/*
 * Keeps what is known about each contact's key in a fixed table under the application lock and
 * mirrors it into the contact-keys file. contact_keys_load fills the table from the file, or
 * derives name records from the peer table when there is no file. The peer store then adds records
 * through contact_keys_note_name_locked and drops them through contact_keys_forget_locked, and
 * contact_set_verified changes the flag. Saves copy the table under the lock and write it after
 * releasing it, through g_saves. The state functions turn a record into the notice a window shows.
 */
#include "storage/contact_keys.h"

#include <atomic>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <new>

#include "core/events.h"
#include "core/fd.h"
#include "core/json.h"
#include "core/util.h"
#include "storage/paths.h"
#include "storage/peer_store.h"

namespace {

// Records are packed: slots 0 .. g_record_count-1 are in use and every later slot is zeroed,
// because load and drop_record clear them.
ContactKeyRecord g_records[kMaxContactKeys] GUARDED_BY(g_app.lock);
int g_record_count GUARDED_BY(g_app.lock) = 0;

// g_saves keeps writes of the file from overlapping; g_save_queued merges background saves that
// are asked for while one is still waiting to start.
SaveQueue g_saves;
std::atomic<bool> g_save_queued{false};

// Code points of Unicode White_Space; contact_name_key uses them only to trim the ends of a name.
bool is_white_space(uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

// The small letter of a capital of Basic Latin, Latin-1, Latin Extended-A, Greek or Cyrillic;
// every other code point is its own.
uint32_t lower_case(uint32_t cp) {
    if (cp >= 'A' && cp <= 'Z') return cp + 32;
    // 0xD7 lies inside the Latin-1 capital range but is the multiplication sign, which has no
    // small form.
    if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) return cp + 32;
    if (cp == 0x130) return 'i';                           // I with dot above
    if (cp >= 0x100 && cp <= 0x137) return cp | 1;         // pairs: upper even, lower odd
    if (cp >= 0x139 && cp <= 0x148) return cp + (cp & 1);  // pairs: upper odd, lower even
    if (cp >= 0x14A && cp <= 0x177) return cp | 1;
    if (cp == 0x178) return 0xFF;
    if (cp >= 0x179 && cp <= 0x17E) return cp + (cp & 1);
    if (cp == 0x386) return 0x3AC;
    // For example, 0x388 + 37 gives 0x3AD, and 0x38A gives 0x3AF.
    if (cp >= 0x388 && cp <= 0x38A) return cp + 37;
    if (cp == 0x38C) return 0x3CC;
    if (cp == 0x38E || cp == 0x38F) return cp + 63;
    if (cp >= 0x391 && cp <= 0x3AB && cp != 0x3A2) return cp + 32;
    if (cp == 0x3C2) return 0x3C3;  // final sigma
    if (cp >= 0x400 && cp <= 0x40F) return cp + 80;
    if (cp >= 0x410 && cp <= 0x42F) return cp + 32;
    return cp;
}

// A linear search. Ids are unique in the table because record_for adds a record only after this
// search misses.
int record_index(const char* id) REQUIRES(g_app.lock) {
    for (int i = 0; i < g_record_count; ++i)
        if (strcmp(g_records[i].id, id) == 0) return i;
    return -1;
}

// Shifts the later records down so that their order is kept, then zeroes the slot that was freed.
// Example: with 3 records, dropping index 0 moves records 1 and 2 to slots 0 and 1, sets the count
// to 2 and zeroes slot 2.
void drop_record(int index) REQUIRES(g_app.lock) {
    int later = g_record_count - index - 1;
    if (later > 0)
        memmove(&g_records[index], &g_records[index + 1],
                static_cast<size_t>(later) * sizeof(ContactKeyRecord));
    --g_record_count;
    memset(&g_records[g_record_count], 0, sizeof(ContactKeyRecord));
}

// The record of id, made when missing. A full table gives up the record of an id that is no
// contact; null when every record belongs to one.
ContactKeyRecord* record_for(const char* id) REQUIRES(g_app.lock) {
    int index = record_index(id);
    if (index >= 0) return &g_records[index];
    // When the table is full, the first record whose id is missing from the peer table is evicted
    // to make room.
    if (g_record_count == kMaxContactKeys) {
        int orphan = -1;
        for (int i = 0; i < g_record_count && orphan < 0; ++i)
            if (peer_index(g_records[i].id) < 0) orphan = i;
        if (orphan < 0) return nullptr;
        drop_record(orphan);
    }
    ContactKeyRecord& r = g_records[g_record_count++];
    memset(&r, 0, sizeof r);
    copy_text(r.id, sizeof r.id, id);
    return &r;
}

// Whether slot index has a name some contact in another slot holds too; *holder is then that
// contact: the first unflagged one, else the contact the first match took the name from.
bool finds_name_holder(int index, const int* only_before, char* holder) REQUIRES(g_app.lock) {
    const Peer& p = g_app.peers[index];
    char key[kNameKeyCap];
    char other_key[kNameKeyCap];
    contact_name_key(p.name, key, sizeof key);
    if (!key[0]) return false;
    // only_before limits the scan to slots before it; load uses this so that each contact is
    // compared only with the contacts listed earlier.
    const int end = only_before ? *only_before : g_app.peer_count;
    int first = -1;  // the first match, when every match is flagged
    for (int i = 0; i < end; ++i) {
        const Peer& other = g_app.peers[i];
        if (i == index || strcmp(other.id, p.id) == 0) continue;
        contact_name_key(other.name, other_key, sizeof other_key);
        if (strcmp(other_key, key) != 0) continue;
        int r = record_index(other.id);
        // A match with no record, or whose record has no name, holds the name unflagged and is
        // taken at once.
        if (r < 0 || !g_records[r].same_name_as[0]) {
            copy_text(holder, 65, other.id);
            return true;
        }
        if (first < 0) first = i;
    }
    if (first < 0) return false;
    // A contact that was removed and comes back does not take the name from itself.
    const char* first_holder = g_records[record_index(g_app.peers[first].id)].same_name_as;
    copy_text(holder, 65, strcmp(first_holder, p.id) == 0 ? g_app.peers[first].id : first_holder);
    return true;
}

// A contact is flagged once. An existing name record is kept, and when record_for finds no room,
// nothing is recorded. True only when a record gained a name.
bool note_name(int index, const int* only_before) REQUIRES(g_app.lock) {
    const Peer& p = g_app.peers[index];
    int existing = record_index(p.id);
    if (existing >= 0 && g_records[existing].same_name_as[0]) return false;
    char holder[65];
    if (!finds_name_holder(index, only_before, holder)) return false;
    ContactKeyRecord* r = record_for(p.id);
    if (!r) return false;
    copy_text(r->same_name_as, sizeof r->same_name_as, holder);
    return true;
}

bool append_record(std::string* out, const ContactKeyRecord& r) {
    return json_object_begin(out) && json_member_string(out, "id", r.id) &&
           json_member_bool(out, "verified", r.verified) &&
           json_member_string(out, "same_name_as", r.same_name_as) && json_object_end(out);
}

// The copy buffer is allocated before the lock is taken. The JSON is built after the lock is
// released, and a std::bad_alloc from the string is caught, so a memory failure only returns
// false.
bool write_records() {
    char path[kPathCap];
    std::unique_ptr<ContactKeyRecord[]> copy(new (std::nothrow) ContactKeyRecord[kMaxContactKeys]);
    int count;
    {
        AppLock g(g_app.lock);
        if (!copy || !data_file_path_locked(kContactKeysFile, path, sizeof path)) return false;
        count = g_record_count;
        memcpy(copy.get(), g_records, static_cast<size_t>(count) * sizeof(ContactKeyRecord));
    }
    std::string out;
    try {
        for (int i = 0; i < count; ++i)
            if (!append_record(&out, copy[i])) return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
    return write_file_atomic(path, out.data(), out.size());
}

// Adapts the bool-returning save to the void function that run_save takes.
void save_records() {
    contact_keys_save();
}

}  // namespace

// Both ids are checked to be 64 hexadecimal characters, so the concatenation is exactly 128
// characters and fits both[129].
bool contact_key_code(const char* id_a, const char* id_b, char* out, size_t cap) {
    if (cap > 0) out[0] = '\0';
    if (cap < kKeyCodeCap || !id_a || !id_b || !is_hex_id(id_a, 64) || !is_hex_id(id_b, 64))
        return false;
    // Putting the smaller id first makes the code the same whichever side computes it.
    const bool a_first = strcmp(id_a, id_b) <= 0;
    char both[129];
    if (!format_text(both, sizeof both, "%s%s", a_first ? id_a : id_b, a_first ? id_b : id_a))
        return false;
    char digest[65];
    if (!sha256_hex(both, 128, digest)) return false;
    uint64_t value = 0;
    for (int i = 0; i < 16; ++i) {  // the first 8 bytes, most significant first
        const char c = digest[i];
        // Reads one lower-case hexadecimal digit of the digest, four bits at a time, into a 64-bit
        // value.
        value = (value << 4) | static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    // The value is reduced to twelve decimal digits and split into groups. For example,
    // 123456789012 becomes "1234 5678 9012", and 42 becomes "0000 0000 0042".
    value %= 1000000000000ULL;
    return format_text(out, cap, "%04" PRIu64 " %04" PRIu64 " %04" PRIu64, value / 100000000,
                       value / 10000 % 10000, value % 10000);
}

bool contact_verification_code(const char* id, char* out, size_t cap) {
    // The own id is written once, before any window or command exists, and read-only after.
    return contact_key_code(g_app.own_id, id, out, cap);
}

// The first pass finds the trimmed span of the name. The second pass lower-cases that span into
// out and stops before any character that would leave no room for the NUL.
void contact_name_key(const char* name, char* out, size_t cap) {
    if (cap == 0) return;
    // The bytes from the first to the last character that is not white space.
    const unsigned char* s = reinterpret_cast<const unsigned char*>(name ? name : "");
    const unsigned char* begin = nullptr;
    const unsigned char* end = s;
    for (const unsigned char* p = s; *p;) {
        uint32_t cp;
        size_t n = decode_utf8(p, &cp);
        const bool white = n > 0 && is_white_space(cp);
        if (n == 0) n = 1;  // a byte of invalid UTF-8 stands for itself
        if (!white) {
            if (!begin) begin = p;
            end = p + n;
        }
        p += n;
    }
    size_t o = 0;
    // An empty name, or one made only of white space, leaves begin null, so out becomes empty and
    // never matches another name.
    for (const unsigned char* p = begin; p && p < end;) {
        uint32_t cp;
        size_t n = decode_utf8(p, &cp);
        char bytes[4];
        size_t length;
        if (n == 0) {
            bytes[0] = static_cast<char>(*p);
            n = length = 1;
        } else {
            length = encode_utf8(lower_case(cp), bytes);
        }
        // The >= keeps one byte for the NUL. For example, with cap 4 the name "abcd" becomes
        // "abc".
        if (o + length >= cap) break;
        memcpy(out + o, bytes, length);
        o += length;
        p += n;
    }
    out[o] = '\0';
}

// A missing id gets the default state, kNone. A verified record shows only the check, and its name
// record stays stored but hidden.
ContactKeyState contact_key_state_locked(const char* id) {
    ContactKeyState state;
    int index = id ? record_index(id) : -1;
    if (index < 0) return state;
    const ContactKeyRecord& r = g_records[index];
    state.verified = r.verified;
    if (r.verified) {
        state.notice = KeyNotice::kVerified;
    } else if (r.same_name_as[0]) {
        copy_text(state.same_name_as, sizeof state.same_name_as, r.same_name_as);
        // The stronger notice depends on the verified flag of the contact whose name was taken,
        // looked up in this same table.
        int holder = record_index(r.same_name_as);
        state.notice = holder >= 0 && g_records[holder].verified ? KeyNotice::kNewKeyOfVerified
                                                                 : KeyNotice::kNewKey;
    }
    return state;
}

ContactKeyState contact_key_state(const char* id) {
    AppLock g(g_app.lock);
    return contact_key_state_locked(id);
}

void contact_key_states_copy(const std::vector<Peer>& peers, std::vector<ContactKeyState>* out) {
    // Resizing before the lock is taken keeps the allocation out of the locked region.
    out->resize(peers.size());
    AppLock g(g_app.lock);
    for (size_t i = 0; i < peers.size(); ++i) (*out)[i] = contact_key_state_locked(peers[i].id);
}

std::string key_notice_text(const char* name) {
    return std::string("New key \u2014 not the ") + (name ? name : "") + " you talked to before";
}

bool contact_set_verified(const char* id, bool verified, SaveMode mode) {
    if (!id) return false;
    {
        AppLock g(g_app.lock);
        if (peer_index(id) < 0) return false;
        int index = record_index(id);
        // Unverifying an id that has no record changes nothing, so it returns at once, with no
        // save and no change posted.
        if (index < 0 && !verified) return true;  // nothing to remove
        ContactKeyRecord* r = index >= 0 ? &g_records[index] : record_for(id);
        if (!r) return false;
        r->verified = verified;
        // A record that says nothing any more goes.
        if (!r->verified && !r->same_name_as[0]) drop_record(static_cast<int>(r - g_records));
    }
    // Both the save and the post run after the lock is released, because the save functions take
    // the lock themselves.
    contact_keys_save_as(mode);
    post_contacts_changed();
    return true;
}

bool contact_keys_note_name_locked(int index) {
    // A slot outside the table is refused, so note_name never reads beyond the peer table.
    if (index < 0 || index >= g_app.peer_count) return false;
    return note_name(index, nullptr);
}

bool contact_keys_forget_locked(const char* id) {
    int index = id ? record_index(id) : -1;
    if (index < 0) return false;
    drop_record(index);
    return true;
}

bool contact_keys_save() {
    return g_saves.save(write_records);
}

void contact_keys_save_as(SaveMode mode) {
    run_save(mode, &g_save_queued, save_records);
}

// Any failure leaves *out zeroed. A line that is neither verified nor names another valid id is
// refused, just as such a record is dropped in memory.
bool contact_key_parse_line(const char* line, ContactKeyRecord* out) {
    memset(out, 0, sizeof *out);
    JsonReader r;
    if (!json_parse(&r, line) || !json_get_string(&r, "id", out->id, sizeof out->id) ||
        !is_hex_id(out->id, 64)) {
        memset(out, 0, sizeof *out);
        return false;
    }
    out->verified = json_get_true(&r, "verified");
    // A same_name_as that is missing, invalid or equal to the record's own id reads as empty.
    if (!json_get_string(&r, "same_name_as", out->same_name_as, sizeof out->same_name_as) ||
        !is_hex_id(out->same_name_as, 64) || strcmp(out->same_name_as, out->id) == 0)
        out->same_name_as[0] = '\0';
    if (!out->verified && !out->same_name_as[0]) {
        memset(out, 0, sizeof *out);
        return false;
    }
    return true;
}

// max counts distinct ids. A later line for an id that was already read overwrites it in the
// position where that id first appeared.
int contact_keys_read(FILE* f, ContactKeyRecord* out, int max) {
    int count = 0;
    char line[kContactKeyLineCap];
    ContactKeyRecord r;
    while (count < max && read_line(f, line, sizeof line)) {
        if (!contact_key_parse_line(line, &r)) continue;
        int at = 0;
        while (at < count && strcmp(out[at].id, r.id) != 0) ++at;
        out[at] = r;
        if (at == count) ++count;
    }
    return count;
}

// The file is read into a heap buffer before the lock is taken. If that buffer cannot be
// allocated, count stays 0 and found stays false, so the table is emptied and rebuilt from the
// peer table.
void contact_keys_load() {
    std::unique_ptr<ContactKeyRecord[]> loaded(new (std::nothrow)
                                                   ContactKeyRecord[kMaxContactKeys]);
    int count = 0;
    bool found = false;
    char path[kPathCap];
    if (loaded && data_file_path(kContactKeysFile, path, sizeof path)) {
        FilePtr f(fopen(path, "rbe"));
        found = f != nullptr;
        if (f) count = contact_keys_read(f.get(), loaded.get(), kMaxContactKeys);
    }
    AppLock g(g_app.lock);
    memset(g_records, 0, sizeof g_records);
    if (count > 0)
        memcpy(g_records, loaded.get(), static_cast<size_t>(count) * sizeof(ContactKeyRecord));
    g_record_count = count;
    // An existing file, even an empty one, skips the rebuild from the peer table.
    if (found) return;
    // Contacts from before this file existed: the table is in order of first appearance, so the
    // earlier of two contacts with one name is the one the user knew first.
    for (int i = 0; i < g_app.peer_count; ++i) note_name(i, &i);
}
