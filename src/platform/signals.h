// Delivery of console interrupts (SIGINT from Ctrl+C, SIGTERM) and of requests to show
// the interface (SIGUSR1, sent by a second start on the same data folder) to ordinary
// code.
//
// The signal handler only writes one byte into a pipe; a background thread reads it
// and calls the callback there, so the callback may lock, allocate and log. Installing
// again replaces the callback. Safe from any thread.
#pragma once

#include <functional>

#include "util/result.h"

namespace th::platform {

// From now on every SIGINT and SIGTERM calls `on_interrupt` on the delivery thread.
Status DeliverInterrupts(std::function<void()> on_interrupt);
// From now on every SIGUSR1 calls `on_request` on the delivery thread. Only a process
// of the same user (or the system's administrator) can send it.
Status DeliverShowRequests(std::function<void()> on_request);

// Writes to a closed connection fail with an error instead of ending the process.
void IgnoreBrokenPipe();

}  // namespace th::platform
