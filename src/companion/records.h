// The JSON records of the companion link: what the mod says in WELCOME, EVENT, STATUS
// and RESPONSE frames, and the companion, task and configuration records the program
// shows again in its own views.
//
// Decoding is lenient where the mod may grow (unknown keys are ignored, a missing or
// null member keeps its zero value) and strict where a value could be misread (a member
// of the wrong JSON type makes the whole record undecodable, and integers must be
// integers). Payloads nest at most kMaxNesting levels. Every text a record carries is
// cleaned with CleanModText while it is decoded, so nothing the mod writes reaches the
// console or the event list with control characters or without a bound.
//
// Plain values; safe to copy between threads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace th::companion {

inline constexpr int kMaxNesting = 64;

// The mod's own limits.
struct Limits {
  int64_t maxCount = 0, maxText = 0, maxName = 0, maxZones = 0;
};

// A no-dig zone: a dimension and two corners (kept as written, either may be smaller).
struct Zone {
  std::string name;
  std::string dim;
  std::array<int64_t, 3> min{};
  std::array<int64_t, 3> max{};

  // The name, the dimension id and the coordinates' ranges, in that order (config.h).
  Status Check() const;
  // The zone as a value of the file: "dim x1 y1 z1 x2 y2 z2".
  std::string value() const;
};

// The configuration the mod says it applied.
struct ModConfig {
  int64_t maxCompanions = 0;
  std::vector<std::string> attackDeny;
  std::vector<Zone> zones;
  std::vector<std::string> problems;  // the mod's complaints about the file
};

struct ItemSlot {
  int64_t slot = 0;
  std::string item;
  int64_t count = 0;
};

// One running companion task.
struct Task {
  int64_t id = 0;
  int64_t companion = 0;
  std::string op;
  std::optional<OrderedJson> args;  // as sent
  int64_t timeout = 0;
  int64_t startedAt = 0;
  std::string command;
};

// A task inside events and results: the mod may send the whole record or only its id.
struct TaskRef : Task {};

struct Pos {
  std::string dim;
  double x = 0, y = 0, z = 0;
};

// How a task ended (the mod's "result" record).
struct TaskResult {
  std::optional<TaskRef> task;
  std::string result;  // "done", "failed", "timeout", "cancelled", "incomplete", "superseded"
  std::string detail;
  double seconds = 0;
  std::optional<Pos> pos;
  std::optional<int64_t> have, gained, want, killed, given;
  int64_t at = 0;  // milliseconds since the Unix epoch
};

// One companion as the mod reports it; keyed by its positive id.
struct Companion {
  int64_t id = 0;
  std::string uuid, name, owner, ownerUuid, tag;
  std::string dim;
  double x = 0, y = 0, z = 0;
  double health = 0, maxHealth = 0;
  std::string state;  // "starting", "idle", "busy"
  std::optional<Task> task;
  std::optional<TaskResult> lastResult;
  std::string engineTask;
  std::vector<ItemSlot> inventory;
  std::optional<int64_t> selectedSlot;
};

struct Welcome {
  int64_t protocol = 0;  // 0 counts as 1
  std::string session;
  std::string mod, loader, minecraft, playerEngine;
  std::vector<std::string> ops, events, features;
  Limits limits;
  std::optional<ModConfig> config;
  std::vector<Companion> companions;
};

struct Event {
  std::string event;  // the kind; empty events are dropped on receipt
  int64_t companion = 0;
  std::optional<Companion> info;
  std::optional<TaskRef> task;
  std::string result, detail;
  double seconds = 0;
  std::optional<Pos> pos;
  std::optional<int64_t> have, gained, want, killed, given;
  std::string reason, uuid, name, cause;
  std::optional<ModConfig> config;
};

// The STATUS frame: every companion now in the world.
struct StatusReport {
  std::vector<Companion> companions;
};

// A RESPONSE: `id` as sent back (matched as a 64-bit integer), the outcome, and the whole
// object, whose other members are the operation's result.
struct Response {
  OrderedJson id;
  bool ok = false;
  std::string code;
  std::string error;
  OrderedJson body = OrderedJson::object();
};

Result<Welcome> DecodeWelcome(std::string_view json);
Result<Event> DecodeEvent(std::string_view json);
Result<StatusReport> DecodeStatus(std::string_view json);
Result<Response> DecodeResponse(std::string_view json);
// The request id a response names; nothing when `id` is not an integer that fits.
std::optional<int64_t> ResponseID(const Response& r);

// Decoders of parsed members, for records nested in responses.
Result<Companion> DecodeCompanion(const OrderedJson& j);
Result<Task> DecodeTask(const OrderedJson& j);
// A full task object, or a bare integer that is the task's id.
Result<TaskRef> DecodeTaskRef(const OrderedJson& j);
// An array of strings, of objects whose "message", "error", "detail" or "text" is a
// non-empty string, or of anything else (kept as its JSON text); null is an empty list.
Result<std::vector<std::string>> DecodeTexts(const OrderedJson& j);

// The program's views of the records. Keys in the record's order; the optional members
// are left out when empty, zero or absent.
OrderedJson ToJson(const Companion& c);
OrderedJson ToJson(const Task& t);
OrderedJson ToJson(const TaskResult& r);
OrderedJson ToJson(const Pos& p);
OrderedJson ToJson(const ModConfig& m);
OrderedJson ToJson(const Zone& z);

// A RESPONSE whose `ok` is false. Read with Error::DetailOf<OpError>.
struct OpError : ErrorDetail {
  std::string Op;    // the operation sent
  std::string Code;  // the response's `code`
  std::string Msg;   // the response's `error`
  Response Reply;
  // The mod's message, else the text of the code, else "伙伴模组拒绝了这条指令（code）".
  std::string Text() const;
};
Error OpErrorOf(std::string op, Response reply);
// The text of an error code of the mod ("limit" is "伙伴数量到上限了"); "" for others.
std::string_view OpErrorCodeText(std::string_view code);

}  // namespace th::companion
