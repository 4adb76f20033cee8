#pragma once
// The periodic thread, the third of the long-lived network threads beside the accept loop
// (protocol/dispatch.h) and the discovery receiver (protocol/discovery.h).

// Body of the periodic thread: announce, outbox pass, ring time-out, refresh; then 20 sleeps of
// 200 ms, checking running before each, so it ends within 200 ms of shutdown. Before each sleep
// the subnet sweep gets its turn (protocol/sweep.h).
void periodic_worker();
