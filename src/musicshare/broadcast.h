// The broadcast: one program's or the whole system's sound, captured on this computer,
// played to the players of one running server through the voice-bridge mod.
//
// Start runs the checks in a fixed order (each refusal an Error with its HTTP-like code
// and text), rewrites the bridge configuration, opens the capture and the audio link,
// and starts two threads per broadcast: the pump (frames to the link) and the supervisor
// (ends the broadcast when the capture or the link ends, or the server leaves
// "running"). Every end runs the stop routine once: link, capture, pump drained, `last`
// written, automatic ends told to OnAutoStop. At most one broadcast runs per Service.
//
// Threads: Start, Stop, Shutdown and view from any thread. Stop callers wait for the
// routine to finish without holding the service's lock, so a stop from the event worker
// and one from a request never deadlock; when Stop returns the broadcast is over.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "musicshare/service.h"
#include "util/json.h"
#include "util/result.h"

namespace th::musicshare {

// The request of Start.
struct StartReq {
  std::string inst;
  std::string mode;    // "process" or "system"
  uint32_t pid = 0;    // process mode: the program to capture
  std::string exe;     // process mode: the program's name (shown, and preselected next time)
  std::string device;  // system mode: the playback device; "" = the saved one
};
OrderedJson ToJson(const StartReq& r);

// The live view of a running broadcast.
struct BroadcastView {
  std::string inst;
  std::string phase;  // "connecting", "live" or "retrying"
  util::SysTime since;
  std::string mode;  // "process" or "system"
  std::string source;
  int volume = 100;
  int listeners = -1;  // the mod's counters, only while live
  int buffered = 0;
  double rttMs = 0;
  uint64_t sent = 0;
  uint64_t dropped = 0;
  uint64_t silent = 0;
  uint32_t modDropped = 0;
  uint32_t underruns = 0;
  std::string lastError;  // empty while live
  bool busy = false;
  std::string warning;
  std::string input;
};
OrderedJson ToJson(const BroadcastView& v);
OrderedJson ToJson(const EndView& v);

// End kinds of the stop routine.
enum endKind : int { endByUser = 0, endNormal = 1, endFailed = 2 };

// Starts a broadcast; the view of the new broadcast, or the first refusal.
Result<BroadcastView> Start(Service& s, const StartReq& req);
// The user's stop; 400 "没在给「<inst>」广播" when that instance is not broadcasting.
Status Stop(Service& s, const std::string& inst);
// Ends the running broadcast, if any, as an automatic end with `reason`.
void Shutdown(Service& s, const std::string& reason);
// Shutdown of every service made by New, in the order they were made.
void ShutdownAll(const std::string& reason);
// Adds a service to the list ShutdownAll goes through (New does).
void registerForShutdown(const std::shared_ptr<Service>& s);

// The routines of one broadcast.
void pump(broadcast& b);
void supervise(broadcast& b);
// Runs the stop routine once per broadcast; every caller returns once it is complete.
void stop(broadcast& b, const std::string& reason, endKind kind);
BroadcastView view(const broadcast& b);

}  // namespace th::musicshare
