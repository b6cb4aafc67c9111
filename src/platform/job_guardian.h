// The guardian of the process job (process_job.h): the loop that reads the job's group
// records from a pipe and, once the pipe reaches end-of-file because the application has
// ended however it ended, kills every group still registered.
//
// It runs as the small program "tarnhold-guardian" beside the executable (the pipe on its
// standard input), or, when that program is missing, in a forked copy of the application.
// It never allocates, so that it is safe in a forked copy of a threaded process.
#pragma once

#include <cstdint>

namespace th::platform {

// One record on the guardian pipe: a group id, positive to add and negative to remove.
using GuardianRecord = int32_t;

// The file name of the guardian program, looked for beside the executable.
inline constexpr const char* kGuardianProgram = "tarnhold-guardian";

// Detaches from the terminal's signals, closes every descriptor but `ctl`, follows the
// records on `ctl` and kills the groups left when it ends. Never returns.
[[noreturn]] void RunJobGuardian(int ctl);

}  // namespace th::platform
