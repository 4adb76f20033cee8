#pragma once
// The names of files that cross the network: the name a received file gets in the data folder
// and the name an own file is shown and offered under.

#include <cstddef>

constexpr size_t kReceivedNameBytes = 249;  // "received/<id>_<name>"; ".part" keeps it <= 255
constexpr size_t kNameBytes = 768;          // display name buffers (767 bytes and the NUL)
// What "received/<id>_" leaves of kReceivedNameBytes for the name itself (a message id is a GUID
// text of 36 characters).
constexpr size_t kSavedNameBytes = kReceivedNameBytes - (sizeof "received/" - 1) - 36 - 1;

// The name a received file is saved under, after its "received/<id>_", and so the name the user is
// shown for it. The name is cleaned again here (control characters and < > : " / \ | ? * become
// '_', undecodable or overlong names become "attachment"), so no stored or received text can lead
// outside "received". What a file manager or the desktop's opener would read differently from what
// the user reads goes: bidirectional controls (U+061C, U+200E, U+200F, U+202A..U+202E,
// U+2066..U+2069) are dropped, and trailing dots and spaces removed. A name longer than
// kSavedNameBytes is cut between characters and keeps its extension (from its last dot) when the
// extension leaves room for at least one byte before it. An empty result becomes "attachment".
// out must hold more than kSavedNameBytes bytes, else it receives an empty text.
void saved_file_name(const char* filename, char* out, size_t cap);

// The name of a received file relative to the data folder: "received/<id>_<saved_file_name>", at
// most 249 bytes so that it and its ".part" form fit one file-name component (255 bytes). False
// (out empty) for an id that is not a GUID text or when out (cap bytes) is too small.
bool received_file_name(const char* message_id, const char* filename, char* out, size_t cap);

// The display name of a local file: the part after the last '/', with byte sequences that are
// not UTF-8 replaced by U+FFFD. text receives it whole (at most 767 bytes), filename the same
// cut to 179 UTF-16 units; both are cut only between characters. Each buffer holds 768 bytes.
void display_name_of_path(const char* path, char* text, char* filename);
