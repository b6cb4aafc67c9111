// Which Modrinth projects fit a server software and where they go: the project type,
// the Modrinth loader names and the add-on folder of each core. Exact, case-sensitive
// match on the core id. A constant table; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace th::ops::catalog {

struct resLayout {
  std::string ptype;                 // "mod" or "plugin"
  std::vector<std::string> loaders;  // Modrinth loader names, in order
  std::string folder;                // "mods" or "plugins"
};

// The description of a core; none for cores that take no mods or plugins (vanilla).
std::optional<resLayout> resourceLayout(std::string_view core);

}  // namespace th::ops::catalog
