// The rules a pack's manifest must keep before anything else looks at the pack, and
// the summary a user sees before importing it.
#include <fmt/format.h>

#include <filesystem>

#include "mcsrc/registry.h"
#include "transfer/manifest.h"
#include "util/text.h"

namespace th::transfer {

namespace {

// A value quoted the way messages show one: in double quotes, with escapes.
std::string Quote(std::string_view s) {
  // error_handler_t::replace swaps bytes that are not valid UTF-8 instead of letting dump throw.
  // The result includes the surrounding double quotes.
  return OrderedJson(std::string(s)).dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace

Status Manifest::check() const {
  // The newer-version test comes first, so a pack from a newer program gets the upgrade message
  // even when its other fields would fail the rules below.
  if (FormatVersion > kFormatVersion) {
    return Errorf(
        "这是用更新版本的 Tarnhold 导出的交接包（清单版本 {}，本程序支持 {}），请先升级 Tarnhold",
        FormatVersion, kFormatVersion);
  }
  // DecodeManifest leaves zero values for missing keys, so a version of zero or an empty mode
  // marks JSON that does not carry a manifest's fields.
  if (FormatVersion <= 0 || Mode.empty()) {
    return Error("manifest.json 缺少版本或模式信息，这可能不是 Tarnhold 的交接包");
  }
  if (Mode != "handover" && Mode != "distributable") {
    return Errorf("不认识的交接包类型：{}", Mode);
  }
  if (!mcsrc::ValidCore(Core.Core)) {
    return Errorf("交接包里的服务端类型 {} 不被这个版本支持", Quote(Core.Core));
  }
  // A name made only of blanks counts as missing.
  if (util::TrimSpace(Instance.Name).empty()) return Error("manifest 里没有服务器信息");
  if (!versionLike(Core.MC)) {
    return Errorf("交接包里的{}写法不对：{}", "Minecraft 版本", Quote(Core.MC));
  }
  if (!versionLike(Core.Build)) {
    return Errorf("交接包里的{}写法不对：{}", "构建版本", Quote(Core.Build));
  }
  return Ok();
}

Result<Summary> Summarize(const std::string& path) {
  auto m = ReadManifest(path);
  if (!m) return m.error();
  if (Status s = m->check(); !s) return s.error();
  std::error_code ec;
  // The error_code form turns a pack that vanished since ReadManifest into an error message rather
  // than an exception.
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return Errorf("读取 {} 失败: {}", path, ec.message());
  // Port comes from packPort, which opens the pack again and yields 0 on any failure, so the
  // summary never fails because of it.
  return Summary{
      .Name = m->Instance.Name,
      .Core = m->Core.Core,
      .MC = m->Core.MC,
      .Build = m->Core.Build,
      .Kind = m->Core.Kind,
      .Mode = m->Mode,
      .Full = m->Full,
      .Port = packPort(path),
      .WorldBytes = m->WorldBytes,
      .Mods = static_cast<int64_t>(m->Mods.size()),
      .Plugins = static_cast<int64_t>(m->Plugins.size()),
      .XmxMB = m->Instance.XmxMB,
      .JavaMajor = m->Instance.JavaMajor,
      .ExportedAt = util::FormatLocal(m->ExportedAt, "%Y-%m-%d %H:%M"),
      .TarnholdVersion = m->TarnholdVersion,
      .FileBytes = static_cast<int64_t>(size),
  };
}

}  // namespace th::transfer
