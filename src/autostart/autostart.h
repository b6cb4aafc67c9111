// Start with login: turns starting the application when the user signs in on and off,
// reports whether it is on, and removes the entry that the product's earlier name left
// behind.
//
// On this platform the entry is a desktop entry in the user's autostart folder
// ("tarnhold.desktop", the earlier name's "varnstead.desktop"), whose command is the
// running executable with "-minimized", so that the application starts hidden in the
// tray. `Autostart` takes the folder and the executable look-up so that tests use a
// temporary folder; the free functions use the user's real folder and this executable.
// Stateless; safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace th::autostart {

// The entry's name, and the earlier product's one (removed at start).
inline constexpr std::string_view kValueName = "Tarnhold";
inline constexpr std::string_view kLegacyValueName = "Varnstead";

class Autostart {
 public:
  // `dir`: the autostart folder (empty when none can be found; then Enabled is false
  // and Set fails). `exe`: returns the full path of the running executable.
  Autostart(std::string dir, std::function<Result<std::string>()> exe);

  // Whether start with login is on: the entry exists and its command, trimmed, is not
  // empty. The command is not compared with this executable's path: an entry that
  // starts another copy of the program also counts as on. Never fails; every problem
  // reads as off.
  bool Enabled() const;

  // On: writes the entry with the command "\"<executable>\" -minimized", replacing an
  // earlier one; the executable look-up's or the file system's error is returned.
  // Off: removes the entry; a missing one is no error, and whatever else the removal
  // reports is ignored. Fails only when there is no autostart folder at all.
  Status Set(bool on) const;

  // Removes the earlier name's entry. A missing entry or folder is no error; any other
  // failure is returned.
  Status RemoveLegacy() const;

  // The command written for `exe`: the path quoted for a desktop entry, a space, then
  // "-minimized".
  static std::string CommandFor(const std::string& exe);

 private:
  std::string dir_;
  std::function<Result<std::string>()> exe_;
};

// The user's real autostart folder and this executable.
Autostart Default();

bool Enabled();
Status Set(bool on);
Status RemoveLegacy();

}  // namespace th::autostart
