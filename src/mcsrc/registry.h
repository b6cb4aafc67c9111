// The registry of the twelve server cores: their descriptions in display order,
// kinds and fixed Java majors.
//
// The table is fixed at build time and never changes; these functions read it
// without locks from any thread. Listing versions, builds and artifacts of a core
// goes through `Sources` (sources.h), which binds each entry to its source.
#pragma once

#include <string_view>
#include <vector>

#include "mcsrc/types.h"

namespace th::mcsrc {

// Every core's description, copied, in registry order (vanilla first, waterfall last).
std::vector<CoreInfo> Cores();
// True when `core` is registered (exact, case-sensitive).
bool ValidCore(std::string_view core);
// The core's kind; "game" for an unregistered id.
CoreKind KindOf(std::string_view core);
// The Java major the core always uses, 0 when it follows the game version or the id
// is unregistered.
int FixedJavaOf(std::string_view core);

}  // namespace th::mcsrc
