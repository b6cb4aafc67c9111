// Delivery of console interrupts (SIGINT from Ctrl+C, SIGTERM) to ordinary code.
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

// Writes to a closed connection fail with an error instead of ending the process.
void IgnoreBrokenPipe();

}  // namespace th::platform
