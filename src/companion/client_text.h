// Durations in the link's messages, written as people read them in logs: "500ms",
// "3s", "1.5s", "1m30s".
#pragma once

#include "util/duration_text.h"

namespace th::companion {

using util::GoDuration;

}  // namespace th::companion
