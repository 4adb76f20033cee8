#pragma once
// The ring of an incoming call: the freedesktop sound event "phone-incoming-call" played through
// libcanberra, loaded at run time so that the client also runs where it is not installed; without
// it, or when the sound theme has no such event, the toolkit's beep. Main thread only.

// Starts one ring (asynchronous; it does not wait for the sound).
void ring_start();
// Stops a ring that is still playing.
void ring_stop();
