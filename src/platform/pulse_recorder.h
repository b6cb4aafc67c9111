// The libpulse recorder behind SessionAudio().Connect: the monitor of one sink for the
// whole system, or monitor streams of every sink input of one process tree, summed.
#pragma once

#include <memory>

#include "platform/audio.h"

namespace th::platform {

Result<std::unique_ptr<AudioRecorder>> ConnectPulseRecorder(const RecordTarget& target);

}  // namespace th::platform
