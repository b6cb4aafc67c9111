// The desktop's folder dialogs: "zenity" (GNOME and most desktops) and "kdialog" (KDE),
// each run as a child program with an argument vector (never through a shell) while the
// caller waits for the user.
//
// Stateless; any thread may call. Serialising dialogs is the caller's business (see
// hostdlg/hostdlg.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/result.h"

namespace th::platform {

enum class FolderDialogKind { kZenity, kKdialog };

struct FolderDialogOptions {
  FolderDialogKind kind = FolderDialogKind::kZenity;
  // The program: a bare name looked up in PATH, or a path.
  std::string program;
  // The dialog's title; passed as one argument, shown as written.
  std::string title;
  // The X11 window the dialog belongs to (kept in front of it); 0 = none.
  uint64_t owner = 0;
};

// The argument vector after the program name.
std::vector<std::string> FolderDialogArgs(const FolderDialogOptions& opts);

// Shows the dialog and waits until it closes. Returns the chosen folder's path, or
// empty text when the user cancelled (exit status 1, or nothing printed). Errors: the
// program cannot be started ("无法启动 <program>：..."), it ended otherwise
// ("<program> 出错（exit status N）：<its trimmed standard error>"), or it printed
// something that is no absolute path ("<program> 返回的内容读不懂：\"...\"", the output
// quoted with escapes).
Result<std::string> ShowFolderDialog(const FolderDialogOptions& opts);

}  // namespace th::platform
