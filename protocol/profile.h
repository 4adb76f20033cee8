#pragma once
// Profile-photo hooks of the listener and discovery, implemented with the photo exchange in
// files/profile_photo.cpp.

// The reply to a "profile" request from a requester that holds the picture of hash known (may be
// empty): a new heap JSON text (free()), or null when none can be built (no reply is sent).
char* build_profile_reply(const char* known);

// Called by discovery after it updated a peer from a datagram: starts a photo fetch when due.
void schedule_profile_fetch(const char* peer_id);
