// Windows file-name rules.
//
// Names and relative paths taken from outside (modpack manifests, handover packs, server
// archives, uploaded mod files) must stay valid on Windows even on this platform, so
// that a server folder can move between systems. These functions only judge names;
// callers refuse or skip names that fail, nothing here repairs them. Fold gives a form of
// a path for comparing paths without regard to letter case or separator.
// Pure functions; safe on any thread.
#pragma once

#include <string>
#include <string_view>

namespace th::winname {

// Whether one name (no separators) is a valid Windows file name: not empty, not ending
// in a dot or space, no character below U+0020 nor any of < > : " / \ | ? *, and not a
// reserved device name.
bool OK(std::string_view name);

// Whether every "/"-separated part of a relative path passes OK (an empty path fails).
bool PathOK(std::string_view path);

// Whether a name is a reserved device name (CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM0-9,
// LPT0-9 and the superscript-digit forms), whatever its case and extension.
bool Reserved(std::string_view name);

// The path with every "\" replaced by "/" and in upper case (Unicode), for comparisons.
std::string Fold(std::string_view path);

}  // namespace th::winname
