/*
 * Returns the Linux build's words as one constant table, built at compile time and returned by
 * reference, so every caller shares one object whose string views point into literals that last
 * the whole run.
 */
#include "platform/words.h"

namespace th::platform {

const Words& SystemWords() {
  static constexpr Words kLinux{
      .id = "linux",
      .os = "Linux",
      .account = "Linux 用户",
      .program_file = "tarnhold",
      .folder_example = "/home/你的用户名/MyServer",
      .refused_port = "1024 以下的端口要管理员权限才能用",
      .restore_quarantined = "到杀毒软件（如 ClamAV）的隔离区里恢复它，或把它加进白名单",
      .program_gone = "多半是文件被删掉了，或者没了执行权限；也可能被杀毒软件（如 ClamAV）隔离了",
      .restore_program = "把文件放回这个文件夹并给它执行权限（chmod +x 文件名）",
      .java_program = "java",
      .file_manager = "文件管理器",
      .no_desktop = "这台电脑没有图形桌面",
      .no_folder_opener = "这台电脑上没有装打开文件夹用的 xdg-open",
      .release_file = " Linux 版的程序文件（Tarnhold-linux-x86_64）",
      .window_component = "程序窗口（WebKitGTK）",
      .home_path = "~/",
      .bad_names_where = "在 Windows 上",
  };
  return kLinux;
}

}  // namespace th::platform
