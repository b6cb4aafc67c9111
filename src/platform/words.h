// The words of the program's own texts that name this system's things: what the system
// and a user account are called, the program's file name, an example of a full path,
// the firewall, privileged ports, and where a security tool keeps what it removed.
// Messages take them from here, so that a build for another system changes them in this
// one place (the page keeps its own table, core/platform.js, chosen by `id`).
// Constant data; any thread.
#pragma once

#include <string_view>

namespace th::platform {

struct Words {
  // The name the page's table knows this system by ("linux"); `platform` of app.info.
  std::string_view id;
  // The system's name in a sentence ("Linux").
  std::string_view os;
  // A user account of the system, as in "换了电脑或 <account>".
  std::string_view account;
  // The program's file name, as in "先打开 Tarnhold（就是这个 <program_file>）".
  std::string_view program_file;
  // A full path of a server folder, as in "请填完整的路径（如 <folder_example>）".
  std::string_view folder_example;
  // Why a bind was refused without the port being in use.
  std::string_view refused_port;
  // How to get back a program that a security tool removed or blocked.
  std::string_view restore_quarantined;
  // Why a program file the program placed can no longer be run, likeliest cause first,
  // as in "frpc 不见了：<program_gone>".
  std::string_view program_gone;
  // How to make such a file runnable again, as in "要继续用：<restore_program>".
  std::string_view restore_program;
  // The Java program's file, as in "用 java.list 里的哪一个 <java_program>".
  std::string_view java_program;
  // The program that shows folders, as in "在<file_manager>中打开文件夹".
  std::string_view file_manager;
  // Why no folder can be shown here: no desktop runs, or the program that shows folders
  // is not installed; as in "<no_desktop>，没法在这里打开文件夹。它在：<path>".
  std::string_view no_desktop;
  std::string_view no_folder_opener;
  // The file a release carries for this system, as in "这个版本没有附带<release_file>".
  std::string_view release_file;
  // The component that draws the program's window, as in "<window_component> 不可用".
  std::string_view window_component;
  // The user's own folder as the start of a path, as in "<home_path>.cursor/mcp.json".
  std::string_view home_path;
  // Where a file name such as "CON" cannot be used, as in "名字<bad_names_where>不能用".
  std::string_view bad_names_where;
};

// The words of the system this build runs on.
const Words& SystemWords();

}  // namespace th::platform
