// The program's icon: the pixel-art logo as a Windows icon file (seven PNG images of 16
// to 256 px) compiled into the program, for the window and the tray.
#pragma once

#include <string>
#include <string_view>

namespace th::main {

// The icon file's bytes.
std::string_view AppIcon();

// Writes the icon into the temporary folder as "tarnhold-app.ico" (mode 0644, replacing
// any file of that name), once per process, and answers its path; "" for the rest of
// the run when the write failed. Safe to call from any thread.
std::string IconFile();

}  // namespace th::main
