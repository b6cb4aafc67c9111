// The add-on folder of a server, shared by the operations on the files inside a server
// folder (mod list, configuration files, troubleshooting). Stateless; any thread.
#pragma once

#include <string>
#include <string_view>

namespace th::ops::catalog {

// The name of the folder that holds a core's add-ons: "mods" for forge, mohist, fabric,
// banner and neoforge; "plugins" for paper, folia, leaves, purpur, velocity, waterfall
// and any other proxy core; "" (no add-on folder) for every other core, vanilla included.
std::string modsDir(std::string_view core);

}  // namespace th::ops::catalog
