#pragma once
// The names of files that cross the network: the name a received file gets in the data folder
// and the name an own file is shown and offered under.

#include <cstddef>

constexpr size_t kReceivedNameBytes = 249;  // "received/<id>_<name>"; ".part" keeps it <= 255
constexpr size_t kNameBytes = 768;          // display name buffers (767 bytes and the NUL)

// The name of a received file relative to the data folder: "received/<id>_<cleaned name>", cut at
// a UTF-8 character boundary to 249 bytes so that it and its ".part" form fit one file-name
// component (255 bytes). The name is cleaned again here (control characters and < > : " / \ | ?
// * become '_', undecodable or overlong names become "attachment"), so no stored or received
// text can lead outside "received". False (out empty) for an id that is not a GUID text or when
// out (cap bytes) is too small.
bool received_file_name(const char* message_id, const char* filename, char* out, size_t cap);

// The display name of a local file: the part after the last '/', with byte sequences that are
// not UTF-8 replaced by U+FFFD. text receives it whole (at most 767 bytes), filename the same
// cut to 179 UTF-16 units; both are cut only between characters. Each buffer holds 768 bytes.
void display_name_of_path(const char* path, char* text, char* filename);
