/*
 * Provides the embedded icon bytes and writes them once to a file in the temporary folder.
 */
#include "main/icon.h"

#include <filesystem>
#include <mutex>

#include "platform/system_info.h"
#include "util/embed.h"
#include "util/files.h"
#include "util/log.h"

namespace th::main {

std::span<const util::EmbeddedFile> IconFiles();

std::string_view AppIcon() {
  // Built on the first call, with thread-safe initialisation. A missing entry gives an empty view.
  static const util::EmbeddedTree tree(IconFiles());
  const util::EmbeddedFile* f = tree.Find("tarnhold-app.ico");
  return f != nullptr ? f->data : std::string_view();
}

std::string IconFile() {
  static std::once_flag once;
  static std::string path;
  // With call_once a failed write is final: path stays "" and later calls do not retry.
  std::call_once(once, [] {
    std::filesystem::path target = std::filesystem::path(platform::TempDir()) / "tarnhold-app.ico";
    if (Status s = util::WriteFileAtomic(target, AppIcon(), 0644); !s) {
      util::Logf("写入程序图标失败: {}", s.error().message());
      return;
    }
    path = target.string();
  });
  return path;
}

}  // namespace th::main
