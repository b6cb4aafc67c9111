// The desktop facilities start-up needs: opening a link in the default browser and the
// start-up error box. Programs are started with an argument vector, never through a
// shell. Safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "util/result.h"

namespace th::platform {

// Whether a graphical session is there (DISPLAY or WAYLAND_DISPLAY set).
bool HasDisplay();

// Opens `url` in the default browser ("xdg-open" with the URL as its one argument;
// `opener` replaces the program in tests). Does not wait; the program is reaped in the
// background. Returns the error when it cannot be started.
Status OpenURL(const std::string& url, const std::string& opener = "xdg-open");

// Opens the folder `path` in the file manager ("xdg-open" with the path as its one
// argument; `opener` replaces the program in tests) and waits up to `limit` for the
// opener: when it cannot be started or ends with another status than 0 the error says
// why ("系统没能打开它（<opener> 退出码 N）"). An opener still running then stays with the
// file manager it started: that counts as opened, and it is reaped in the background.
Status OpenFolder(const std::string& path, const std::string& opener = "xdg-open",
                  std::chrono::milliseconds limit = std::chrono::seconds(10));

// Shows the folder `path` (absolute and clean) to the user of this computer: every
// open-folder action goes through here. Where nothing can show it (`has_display` false,
// or no `opener` to run) it fails with code 409 and the sentence that says why, ending in
// "。它在：<path>" so that the user can go there another way; the page shows that path
// to copy. An opener that fails says its cause, followed by the same ending.
Status ShowFolder(const std::string& path, const std::string& opener, bool has_display);

// The start-up error box: writes "Tarnhold 启动失败：" and the message to standard
// error, then, when a display is present, shows it with "zenity --error" (`dialog`
// replaces the program in tests) and waits until the box is closed. When the dialog
// program cannot be run, only the standard-error text remains.
void ShowStartupError(const std::string& message, const std::string& dialog = "zenity");

// The argument vector of the error box for `message`: the text is shown as written
// (no markup, backslashes kept).
std::vector<std::string> ErrorBoxArgv(const std::string& dialog, const std::string& message);

}  // namespace th::platform
