// An instance's persisted description: the record kept in the server folder's
// "instance.json", and the reader and writer of that file.
//
// The file is a JSON object whose keys follow the field order below, indented by two
// spaces, without a final line feed, with '<', '>' and '&' written as \u escapes.
// Reading accepts a leading byte-order mark, matches keys whatever their letter case
// and applies no defaults. Plain values; no locking here (the Instance guards its copy).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/clock.h"
#include "util/json.h"
#include "util/result.h"

namespace th::inst {

// One daily schedule of an instance (its meaning belongs to the scheduler).
struct Schedule {
  std::string Type;  // "type": "restart", "command" or "backup"
  std::string At;    // "at": "HH:MM"
  std::string Args;  // "args": left out when empty
};

struct Policies {
  bool CrashRestart = false;        // "crashRestart"
  std::vector<Schedule> Schedules;  // "schedules": left out when empty
};

struct Settings {
  std::string Name;                   // "name": unique among listed instances; never empty
  std::string Core;                   // "core": server-core id
  std::string MC;                     // "mc": game version id
  std::string Build;                  // "build": may be empty
  int64_t JavaMajor = 0;              // "javaMajor"
  std::string JavaPath;               // "javaPath"
  int64_t XmxMB = 0;                  // "xmxMb"
  int64_t XmsMB = 0;                  // "xmsMb"
  std::string LaunchTarget;           // "launchTarget": "jar:<file>" or "args:<relative path>"
  std::vector<std::string> ExtraJVM;  // "extraJvm": left out when empty
  std::string ConsoleEncoding;        // "consoleEncoding": "", "auto", "utf-8", "gbk"
  inst::Policies Policies;            // "policies"
  // "createdAt": the zero value (the clock's epoch) stands for "no time" and is
  // written as "0001-01-01T00:00:00Z".
  util::SysTime CreatedAt{};
  // The offset (seconds east of UTC) that "createdAt" was written with, kept so that the
  // time is shown and written again in that zone; none: the local zone.
  std::optional<int> CreatedAtOffset;
  bool Adopted = false;  // "adopted": left out when false
};

// The JSON object of the settings, keys in file order.
OrderedJson SettingsJSON(const Settings& s);
// Binds a decoded JSON value into `out` (letter case of keys ignored, unknown keys
// ignored, null leaves a field). A type mismatch is reported after the rest was bound.
Status SettingsFromJSON(const OrderedJson& j, Settings* out);
// The exact bytes of "instance.json".
std::string EncodeSettings(const Settings& s);

// The fixed error carried (as cause) by the error of a missing "instance.json".
const Error& ErrSettingsNotExist();

// Reads a settings file: the read error (a missing file wraps ErrSettingsNotExist()),
// a JSON error, or "没有 name" when the name is empty. On error `out` keeps whatever
// was decoded.
Status readSettingsFile(const std::filesystem::path& file, Settings* out);
// readSettingsFile of "instance.json" in `dir`.
Status readSettings(const std::filesystem::path& dir, Settings* out);

// The text form of CreatedAt (at `offset`, else in the local zone) and its reverse (the
// zero time for year-one values).
std::string FormatCreatedAt(util::SysTime t, std::optional<int> offset = std::nullopt);
Result<util::SysTime> ParseCreatedAt(std::string_view text);

}  // namespace th::inst
