// What the operations on the files of a server folder share (mod list, configuration
// files, troubleshooting reads): the add-on folder of a core, file bytes as text and a
// byte count as a short text. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace th::ops::catalog {

// The name of the folder that holds a core's add-ons: the folder of resourceLayout ("mods"
// for forge, mohist, fabric, banner and neoforge; "plugins" for paper, folia, leaves,
// purpur, velocity and waterfall), else "plugins" for any other proxy core, else ""
// (no add-on folder: vanilla and unknown cores).
std::string modsDir(std::string_view core);

// File bytes as UTF-8 text: a leading byte-order mark dropped, valid UTF-8 kept, else
// decoded as GBK; bytes that are not GBK either become "?".
std::string decodeText(std::string_view raw);

// "%d B" below 1 KiB, "%.1f KB" below 1 MiB, else "%.1f MB".
std::string fmtSize(std::int64_t bytes);

}  // namespace th::ops::catalog
