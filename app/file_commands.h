#pragma once
// The file and photo commands of the running client's command socket (see
// platform/command_socket.h):
//   send-file PEER PATH   stages PATH (absolute) as a file offer to PEER -> {"id":"<message id>"}
//   download MESSAGE-ID   starts downloading a received file -> {"ok":true}; "messages PEER"
//                         then shows "receiving N%", then "downloaded" and the path, or
//                         "retry download"
//   set-photo IMAGE-PATH  makes the image (absolute path) the own photo
//                         -> {"ok":true,"avatar":"<hash>"}
//   remove-photo          removes the own photo -> {"ok":true}
// PEER is a contact's full id or a unique prefix of at least 8 characters.

// Registers the commands. REQUIRES: main thread, before the command server starts.
void file_commands_install();
