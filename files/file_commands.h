#pragma once
// The file and photo commands of the running client's command socket (platform/command_socket.h):
//   send-file PEER PATH   stages PATH (absolute) as a file offer to PEER -> {"id":"<message id>"}
//   download MESSAGE-ID   starts downloading a received file -> {"ok":true}; "messages PEER"
//                         then shows "receiving N%", then "downloaded" and the path, or
//                         "retry download"
//   set-photo IMAGE-PATH  makes the image (absolute path) the own photo
//                         -> {"ok":true,"avatar":"<hash>"}
//   remove-photo          removes the own photo -> {"ok":true}
// PEER is a contact's full id or a unique prefix of at least 8 characters.
//
// The handlers below, in the manner of protocol/control.h: each appends its answer lines (one
// JSON object per line) to out and returns true, or sets out to a short reason and returns false.
// Paths are taken as they are, so they must be absolute (the running client's working folder is
// not the caller's). None needs the main thread: staging and downloads run on workers, and the
// photo change touches only files and the locked state, as the settings window's own calls do.
// They may run on any thread; they take the app lock.

#include <string>

#include "core/app_state.h"

// Registers the commands. REQUIRES: main thread, before the command server starts.
void file_commands_install();

// Stages PATH as a file offer to PEER (full id or unique prefix of at least 8 characters).
// Answers {"id":"<message id>"} once staging has started; the item appears in --messages when
// the copy and hash are done (or a status text tells why it failed).
bool command_send_file(const char* peer, const char* path, std::string* out) EXCLUDES(g_app.lock);

// Starts the download of the received file item MESSAGE-ID (Download / Retry download in the
// message view). Answers {"ok":true}; --messages then shows "receiving N%", and finally
// "downloaded" with the path, or "retry download".
bool command_download(const char* message_id, std::string* out) EXCLUDES(g_app.lock);

// Sets the own photo from an image file. Answers {"ok":true,"avatar":"<hash>"}.
bool command_set_photo(const char* path, std::string* out) EXCLUDES(g_app.lock);

// Removes the own photo. Answers {"ok":true}.
bool command_remove_photo(std::string* out) EXCLUDES(g_app.lock);
