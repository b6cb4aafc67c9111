// The server list's row of one server as text, kept with the instance between lists.
//
// The list is asked for every few seconds by every open page, while what a row shows of
// the settings, of "server.properties" and of the run state changes rarely. So the list
// operation writes that text once, in pieces, and keeps it here with the generations of
// the settings and of the shown properties and the state it was made from; a list
// writes only the fields that change at any time (players online, uptime) between the
// pieces, and makes the row again when a generation or the state moved. The pieces are
// opaque to this package.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace th::inst {

struct ListRow {
  uint64_t settings_generation = 0;  // Instance::SettingsSnapshot's generation
  uint64_t props_generation = 0;     // ListedPropsCache's generation
  std::string status;                // the run state, as Instance::Status
  std::vector<std::string> pieces;   // the text around the run fields' values
};

// One look at what the list reads of a run, taken under the instance lock at once.
struct ListLook {
  std::string status;      // as Instance::Status
  int64_t uptime_sec = 0;  // as Instance::UptimeSec
  uint64_t settings_generation = 0;
  std::shared_ptr<const ListRow> row;  // the row kept, or null
};

}  // namespace th::inst
