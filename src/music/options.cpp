// The capture's modes, the checks of its options and the formats it asks for.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "music/capture.h"

namespace th::music {

const Error ErrProcessExited = Error::Fixed("目标进程已退出");

std::string String(Mode m) {
  switch (m) {
    case ModeProcess:
      return "按进程录音";
    case ModeSystem:
      return "整机录音";
    default:
      return fmt::format("未知方式({})", static_cast<int>(m));
  }
}

Status validate(const Options& o) {
  if (o.Mode == ModeProcess && o.PID == 0) return Error("按进程录音要指定进程 ID");
  if (o.Mode != ModeProcess && o.Mode != ModeSystem) {
    return Error(fmt::format("未知的采集方式 {}", static_cast<int>(o.Mode)));
  }
  if (!o.Device.empty() && o.Mode != ModeSystem) return Error("只有整机录音才能指定播放设备");
  // A gain of 0 passes here, and newConverter reads it as 1.
  if (o.Gain < 0) return Error(fmt::format("音量增益不能为负：{}", o.Gain));
  // Running attemptsFor here makes an unknown format name, or native with per-process capture,
  // fail validation.
  if (auto list = attemptsFor(o.Mode, o.Format); !list) return list.error();
  return Ok();
}

Result<std::vector<initAttempt>> attemptsFor(Mode mode, const std::string& format) {
  std::vector<std::string> names;
  // An explicit format gives exactly one attempt. Otherwise per-process capture gets three
  // attempts and system capture two, in list order.
  if (!format.empty()) {
    names = {format};
  } else if (mode == ModeProcess) {
    names = {"float", "pcm16", "pcm16-44k"};
  } else {
    names = {"float", "native"};
  }
  std::vector<initAttempt> out;
  for (const std::string& name : names) {
    initAttempt a;
    a.name = name;
    if (name == "float") {
      // Stereo 48 kHz float32 with the front left/right mask 0x3. The integer formats give mask 0,
      // so the down-mix uses the default stereo layout.
      a.format = sampleFormat{2, 48000, 32, true, 0x3};
      a.convert = true;
    } else if (name == "pcm16") {
      a.format = sampleFormat{2, 48000, 16, false, 0};
      a.convert = true;
    } else if (name == "pcm16-44k") {
      a.format = sampleFormat{2, 44100, 16, false, 0};
      a.convert = true;
    } else if (name == "native") {
      if (mode == ModeProcess) return Error("按进程录音不支持读取混音格式，不能用 native 格式");
      // native leaves format at its defaults and only sets the flag.
      a.native = true;
    } else {
      // The name as a quoted literal, escapes and all.
      std::string quoted =
          nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      // dump uses no ASCII escaping and replaces invalid UTF-8 instead of throwing, so any name
      // can be shown.
      return Error(
          fmt::format("未知的初始化格式 {}（可选 float / pcm16 / pcm16-44k / native）", quoted));
    }
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace th::music
