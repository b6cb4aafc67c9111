// The broadcast's pump: moves the captured frames to the audio link at the set volume.
//
// Silent frames are counted and never sent. Any other frame goes out as it is at volume
// 100, else as a scaled copy (the captured samples are never changed). The pump never
// waits on the link: sending is the link's non-blocking Send.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "music/frame_queue.h"

namespace th::musicshare {

// Each sample times volume / 100 in 32-bit integers, truncated toward zero and limited to
// the 16-bit range.
std::vector<int16_t> scaled(std::span<const int16_t> samples, int32_t volume);

// Takes frames from `frames` until it is closed and drained. A frame whose samples are
// all 0 (or that has none) adds 1 to `silent`; any other is handed to `send`, read
// against `volume` once per frame. The silence test comes first: at volume 0 a frame
// with sound is sent as zeros.
void pumpFrames(music::FrameQueue& frames, const std::atomic<int32_t>& volume,
                std::atomic<uint64_t>& silent,
                const std::function<void(std::span<const int16_t>)>& send);

}  // namespace th::musicshare
