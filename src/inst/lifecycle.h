// The server process lifecycle: the helpers and hook types behind the Manager's Start,
// Stop, Kill, Restart, CommandEcho and ShutdownAll (declared in manager.h).
//
// Each server runs as a child Java process. Start launches it and a pump thread reads its
// merged output into the instance's console, recognises the ready line and, when the
// process ends, closes the run (state, console line, event, crash hand-off). Stop sends
// "stop" and a watcher thread ends the process when it is still there after the stop
// limit. Every background thread of a run knows that run's process record and never
// acts on a newer run.
//
// The functions here are pure and may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "util/result.h"

namespace th::inst {

class Instance;
struct proc;

// The longest console line kept whole; a longer one is cut to this many bytes and
// marked with kCutLineMarker, and reading goes on with the next line.
inline constexpr size_t kMaxConsoleLine = 1 << 20;
inline constexpr std::string_view kCutLineMarker = "……（这一行超过 1 MiB，后面的部分没有显示）";

// Hand-off of a run that ended without a stop request while the crash-restart policy
// is on. Called on a thread of its own with the instance and the generation of the run
// that ended; `stop` is requested when the manager goes away.
using CrashHandler =
    std::function<void(std::shared_ptr<Instance> in, int64_t run_gen, std::stop_token stop)>;

// Whether a console command typed by the user is the stop command of the core: the
// command loses one leading "/", is lower-cased, and its first word is "stop" ("shutdown",
// "end" or "stop" for "velocity"; "end" for "waterfall").
bool stopCommand(std::string_view core, std::string_view command);

// A ready line: holds both "Done (" and ")!", or "Mohist 启动成功", "Mohist started" or
// "Listening on /".
bool serverReady(std::string_view line);

// A log line whose message, after at most one bracketed prefix, is "Stopping the server".
bool isStopLine(std::string_view line);
// The fixed text every stop line ends with (but for one "]" and white space).
inline constexpr std::string_view kStopLineText = "Stopping the server";

// Decodes one output line: "gbk" as GBK, "utf-8" as it is, anything else ("auto", "")
// as it is when it is valid UTF-8 and as GBK otherwise. Bytes that the GBK decoder
// refuses are kept as they are.
std::string decodeConsole(std::string bytes, std::string_view encoding);
// Whether decodeConsole would change `bytes` (most lines are kept as they are).
bool consoleNeedsDecoding(std::string_view bytes, std::string_view encoding);

// Marks the run of `rec` as asked to stop (a starting or running server becomes
// "stopping"). Returns whether a stop had already been asked for, or true when `rec` is
// no longer the instance's current run. Takes the instance lock.
bool markUserStop(Instance& in, const std::shared_ptr<proc>& rec);

// Writes `text` and a line feed to the child's input in one piece, under the record's
// input lock; the error of the write is returned.
Status writeLine(proc& rec, std::string_view text);

// Whether a console command holds a control character (one call is one command). that holds a
// control character (one call is one command).
bool commandHasControl(std::string_view command);

}  // namespace th::inst
