// Why a link to a mod ended when a write to it failed.
//
// The program's links to the mods inside a game server write on one thread and read on
// another. A write fails when the mod has gone, having said why first (its ERROR, its END
// or the end of its stream), or when it has stopped reading (the write's deadline). What
// the mod said is still there for the reader to read, and it is what the user must see
// and what decides whether the link is tried again; so the writing side asks for the
// reader's reason before it falls back on its own failure.
//
// Any thread may call it; it waits on the caller's own lock and condition.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>

#include "util/result.h"

namespace th::util {

// The reader leaves why its side ended in `reason` (guarded by `mu`) and then notifies
// `cv`. Waits until it has, for at most `wait` and no longer than `stop` allows, and
// returns that reason; `said`, when given, tells which reasons are the mod's own word,
// and any other (the reader's own failure) does not count. When no reason that counts
// comes, or `stopped_reading` says that the mod is there but reads no more (so nothing
// better is on its way and nothing is waited for), the result is "发送失败：" and the
// write's failure, which stays reachable as the cause.
Error ReasonAfterWriteFailure(std::mutex& mu, std::condition_variable_any& cv,
                              const std::optional<Error>& reason, const Error& write_err,
                              bool stopped_reading, std::chrono::milliseconds wait,
                              std::stop_token stop,
                              const std::function<bool(const Error&)>& said = nullptr);

}  // namespace th::util
