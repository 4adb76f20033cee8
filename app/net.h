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
