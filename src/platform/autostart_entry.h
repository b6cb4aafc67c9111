// Per-user start-at-login entries: desktop entries in the XDG autostart folder, which
// desktop sessions start when the user signs in.
//
// An entry is one file "<id>.desktop" in the folder; its Exec line is the command. The
// folder is a parameter so that tests use a temporary one; `AutostartDir` is the user's
// real folder. Stateless; safe from any thread (two writers of one entry race like any
// two writers of one file, the last complete write wins).
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace th::platform {

// "$XDG_CONFIG_HOME/autostart" when that variable holds an absolute path, else
// "$HOME/.config/autostart"; empty when neither can be found.
std::string AutostartDir();

// The command of entry `id` in `dir`: the raw value of its Exec key in the
// "[Desktop Entry]" group, as written in the file. Empty when the file is missing or
// unreadable, has no such key, or is marked "Hidden=true" (the session ignores a hidden
// entry, so it does not start anything).
std::string ReadAutostartCommand(const std::string& dir, std::string_view id);

// Writes entry `id` in `dir` (made when missing), replacing the whole file atomically:
// an application entry named `name` whose Exec line is `exec`, given already in
// desktop-entry form (see DesktopExecQuote). Returns the file system's error.
Status WriteAutostartEntry(const std::string& dir, std::string_view id, std::string_view name,
                           std::string_view exec);

// Removes entry `id` from `dir`. A missing entry or folder is no error; any other
// failure is returned.
Status RemoveAutostartEntry(const std::string& dir, std::string_view id);

// One Exec argument in desktop-entry form: in double quotes, with `"`, `` ` ``, `$` and
// `\` escaped by a backslash, "%" doubled (a lone one would be a field code), and then
// the string-value escapes applied (each backslash doubled, line breaks and tabs as
// \n, \r, \t), so that the session hands the program exactly `arg`.
std::string DesktopExecQuote(std::string_view arg);

}  // namespace th::platform
