// The CurseForge API key and the application's secret store.
//
// The key lives sealed under "cf.key" in "secrets.json" of the data root; a plain key
// left in "config.json" by earlier versions still wins while it is there (`Init` moves
// it into the store at start). Safe from any thread.
#pragma once

#include <string>

#include "secret/store.h"
#include "util/result.h"

namespace th::app {

// The store on "secrets.json" in the data root.
secret::Store Secrets();

// The key, or "" when none is set or the stored one cannot be opened.
std::string CFKey();
// Whether a key is set, and whether a stored one is broken.
secret::KeyState CFKeyState();
// Stores the trimmed key ("" deletes it) and clears a legacy plain key.
Status SetCFKey(const std::string& key);

// The start-up move of a plain key from "config.json" into the store. Part of InitAt.
void MoveLegacyCFKey();

}  // namespace th::app
