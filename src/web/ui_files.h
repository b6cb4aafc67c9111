// The files of the web interface (the ui/ folder beside this header), compiled into the
// program by the build; library th_web_ui.
#pragma once

#include <span>

#include "util/embed.h"

namespace th::web {

// Every interface file, sorted by path ("app.css", "fonts/fonts.css", "index.html", ...).
std::span<const util::EmbeddedFile> UIFiles();

}  // namespace th::web
