#pragma once
// Start and stop of networking: the TCP listener on 0.0.0.0:45871, the discovery socket on
// 0.0.0.0:45872 and the three long-lived network threads.

// Creates and binds both sockets (the listener with SO_REUSEADDR, see net.cpp) and starts the
// accept loop, the discovery receiver and the periodic worker, in that order. On failure it logs
// "NET_ERROR" with the failing step, closes what it opened, and returns false; the client then runs
// without networking. REQUIRES: main thread, g_app.running is 1, networking not started.
bool net_start();

// Sets running to 0, wakes and closes both sockets, waits up to 6000 ms for each network thread
// (accept, discovery, periodic, in that order) and up to 20000 ms for the workers. Threads that
// do not end in time are left running. Returns true when everything ended in time. Safe to call
// when net_start failed or never ran. REQUIRES: main thread.
bool net_stop();

// True from a successful net_start until net_stop begins. Any thread.
bool net_is_up();

// The three network threads, defined with the peer protocol (protocol/dispatch.cpp and
// protocol/discovery.cpp). Each runs until its end condition:
// accept_loop until the listener fails, discovery_receiver until the UDP socket fails or is shut
// down, periodic_worker within 200 ms after running becomes 0.
// To end them, net_stop (and a failing net_start) sets the socket fields of g_app to -1 and shuts
// the sockets down; the descriptors are closed only after the threads were waited for. A loop
// must therefore also end when its socket field no longer holds the descriptor it started with:
// a shut-down UDP socket returns 0 at once, like an empty datagram.
void accept_loop();
void discovery_receiver();
void periodic_worker();
