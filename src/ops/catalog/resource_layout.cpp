/*
 * Looks up the Modrinth project type, loaders and add-on folder of a server core by a linear scan
 * of a constant table. modsDir uses that lookup for the folder and falls back to "plugins" for
 * proxy cores missing from the table.
 */
#include "ops/catalog/resource_layout.h"

#include <array>

#include "mcsrc/registry.h"
#include "ops/catalog/server_files.h"

namespace th::ops::catalog {

namespace {

struct row {
  std::string_view core;
  resLayout layout;
};

// The array size must equal the number of rows listed. Forks share their parent's loaders, so
// "purpur" searches paper, spigot and bukkit files.
const std::array<row, 11>& table() {
  static const std::array<row, 11> rows = {{
      {"paper", {"plugin", {"paper", "spigot", "bukkit"}, "plugins"}},
      {"folia", {"plugin", {"paper", "spigot", "bukkit"}, "plugins"}},
      {"leaves", {"plugin", {"paper", "spigot", "bukkit"}, "plugins"}},
      {"purpur", {"plugin", {"paper", "spigot", "bukkit"}, "plugins"}},
      {"velocity", {"plugin", {"velocity"}, "plugins"}},
      {"waterfall", {"plugin", {"waterfall", "bungeecord"}, "plugins"}},
      {"forge", {"mod", {"forge"}, "mods"}},
      {"mohist", {"mod", {"forge"}, "mods"}},
      {"fabric", {"mod", {"fabric"}, "mods"}},
      {"banner", {"mod", {"fabric"}, "mods"}},
      {"neoforge", {"mod", {"neoforge"}, "mods"}},
  }};
  return rows;
}

}  // namespace

std::optional<resLayout> resourceLayout(std::string_view core) {
  for (const row& r : table()) {
    if (r.core == core) return r.layout;
  }
  return std::nullopt;
}

std::string modsDir(std::string_view core) {
  if (auto layout = resourceLayout(core)) return layout->folder;
  // A core that mcsrc accepts and classes as "proxy" still gets "plugins" without a table row.
  // Every other unknown core, such as "vanilla", gets "".
  if (mcsrc::ValidCore(core) && mcsrc::KindOf(core) == "proxy") return "plugins";
  return "";
}

}  // namespace th::ops::catalog
