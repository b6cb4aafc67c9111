// The plain records of background tasks and their JSON forms.
//
// These are copies handed out by Task and Manager; nobody shares them with a task,
// so any thread may read or change its own copy. The JSON writers keep the keys in
// the order the task page reads them and leave out the members marked optional.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"

namespace th::tasks {

// Step statuses.
inline constexpr char kPending[] = "pending";
inline constexpr char kRunning[] = "running";
inline constexpr char kDone[] = "done";
inline constexpr char kError[] = "error";

struct Step {
  std::string name;
  std::string status;  // kPending, kRunning, kDone or kError
};

struct WarnItem {
  std::string name;
  std::string url;  // optional
};

struct Warning {
  std::string kind;
  std::string title;
  std::string note;             // optional
  std::vector<WarnItem> items;  // optional
};

// A file waiting for the user's decision; the job that sets it gives the fields
// their meaning.
struct PendingItem {
  std::string id;
  std::string path;
  std::string reason;
  std::string note;               // optional
  std::string host;               // optional
  std::int64_t size = 0;          // optional (0)
  std::vector<std::string> urls;  // optional
  std::string sha1;               // optional
  std::vector<std::string> options;
};

// The network-retry note of a running task.
struct NetRetry {
  int count = 0;
  std::string host;  // optional
  std::string what;
  std::int64_t ago = 0;  // whole seconds since the last retry
};

// What a summary and a snapshot of a task both show.
struct Basics {
  std::string id;
  std::string title;
  std::string kind;  // optional
  std::string label;
  std::int64_t done = 0;
  std::int64_t total = 0;
  bool ended = false;
  std::string error;   // optional
  std::string result;  // optional
};

// One row of the task list.
struct Summary : Basics {
  int warning_count = 0;
  int pending_count = 0;
};

// The full view for the task page.
struct Snapshot : Basics {
  std::vector<Step> steps;
  std::vector<std::string> log;        // with the marker line when lines were dropped
  std::vector<Warning> warnings;       // optional
  std::vector<PendingItem> pending;    // optional
  std::optional<tasks::NetRetry> net;  // optional
};

OrderedJson ToJson(const Step& step);
OrderedJson ToJson(const WarnItem& item);
OrderedJson ToJson(const Warning& warning);
OrderedJson ToJson(const PendingItem& item);
OrderedJson ToJson(const NetRetry& net);
OrderedJson ToJson(const Summary& summary);
OrderedJson ToJson(const Snapshot& snapshot);

}  // namespace th::tasks
