// One program per data folder: the lock the running program holds for its whole life,
// and the record through which a second start finds it.
//
// The lock is flock(2) on "data/running.lock" under the data root, taken without
// waiting and never given back: the kernel drops it when the process ends, however it
// ends (kill -9 too). Its descriptor is close-on-exec, so the servers and the other
// programs the application starts never keep it. The record "data/running.json" (the
// process id, the port and whether it can open its page; no secret: the API token stays in the
// program's memory) is written whole once the listener is open and removed at an orderly end; a
// second start believes it only while the process it names has the lock file open.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace th::app {

// The lock file and the record, under "data/" of the data root.
std::string RunLockPath(const std::string& root);
std::string RunRecordPath(const std::string& root);

// Takes the lock of data root `root` for the life of the process, making "data/" when
// it is missing: true when this process holds it now, false when another one does, an
// error when it could not be tried. Makes nothing else.
Result<bool> HoldRunLock(const std::string& root);

// What the record says of the program running from a data root.
struct RunningProgram {
  int pid = 0;
  int port = 0;
  // Whether it opens its page when a second start asks (it has a display); records
  // written without it count as yes.
  bool opens_page = true;
};

// The record's text: pid, port and whether the program opens its page on request.
std::string EncodeRunRecord(int pid, int port, bool opens_page = true);
// The record in `text`; an error for any text that is not a record (bounded: at most a
// few kilobytes are ever read).
Result<RunningProgram> DecodeRunRecord(std::string_view text);

// Writes the record of this process (whole, mode 0600). A failure is only returned:
// a second start then says that the folder is in use without the address.
Status WriteRunRecord(const std::string& root, int port, bool opens_page = true);
// The program that holds the lock of `root`, by its record: nullopt when there is no
// readable record or the process it names does not have the lock file open (a record
// left by a program that was killed, or one not written yet).
std::optional<RunningProgram> ReadRunRecord(const std::string& root);
// Removes the record when it names this process; called at the end of an orderly run.
void RemoveRunRecord(const std::string& root);

}  // namespace th::app
