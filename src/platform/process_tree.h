// Facts about other processes read from /proc: the executable's path, the parent, and
// whether a process still runs. A process that vanished or cannot be looked into gives
// the empty answer, never an error. The /proc root is a parameter so that tests can hand
// in a tree of their own.
//
// Every function is stateless and safe from any thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/port_owners.h"

namespace th::platform {

// The full path of the process's executable (/proc/<pid>/exe, without the kernel's
// " (deleted)" mark), "" when it cannot be read.
std::string processPath(pid_t pid,
                        const std::filesystem::path& proc = std::filesystem::path(kProcRoot));

// The parent's process id, 0 when it cannot be read.
pid_t ParentPid(pid_t pid, const std::filesystem::path& proc = std::filesystem::path(kProcRoot));
// The parent field of a /proc/<pid>/stat text ("1234 (name) S 1 ..."; the name may hold
// blanks and parentheses), 0 when the text does not have one.
pid_t ParentPidOfStat(std::string_view stat);

// The process group of a process, or 0 when it cannot be learned (gone, or /proc
// unreadable).
pid_t processGroup(pid_t pid,
                   const std::filesystem::path& proc = std::filesystem::path(kProcRoot));

// Whether `pid` is `ancestor` or one of its descendants, following the parent chain (at
// most a few thousand steps, so a changing tree cannot keep it going).
bool IsSameOrDescendant(pid_t pid, pid_t ancestor,
                        const std::filesystem::path& proc = std::filesystem::path(kProcRoot));

// Whether `pid` names a process that has not ended (a zombie has ended).
bool ProcessRunning(pid_t pid,
                    const std::filesystem::path& proc = std::filesystem::path(kProcRoot));

}  // namespace th::platform
