// The folder picker: lets the user choose a folder on the computer that runs the
// application (a servers or backups folder, a server folder to adopt) through the
// desktop's own folder dialog.
//
// The system dialog is "zenity"; when it cannot be shown, "kdialog" is tried. Only one
// dialog may be open at a time in the whole process: a second request is refused at
// once with `ErrBusy`, never queued. The window code tells the package which window
// owns the dialogs (`SetOwner`), so that they stay in front of it.
//
// Threads: any thread may call; `PickFolder` blocks its caller until the dialog closes.
// `SetOwner` may run on the window thread while a request thread reads the owner.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "util/result.h"

namespace th::hostdlg {

// "选择文件夹的窗口已经开着了，..." — another dialog is open (the operation answers 409).
extern const Error ErrBusy;
// "没能打开选择文件夹的窗口，请再试一次" — neither dialog could be shown.
extern const Error ErrFailed;

// Receives one formatted log line; an empty function logs nothing.
using LogFunc = std::function<void(std::string_view line)>;

// Stores `window` (an X11 window id; 0 = none) as the owner of later dialogs.
void SetOwner(uint64_t window);
// The current owner, 0 before SetOwner.
uint64_t Owner();

// The programs a picker runs and how it tells whether a desktop is there.
struct Dialogs {
  std::string zenity = "zenity";  // a bare name is looked up in PATH
  std::string kdialog = "kdialog";
  std::function<bool()> has_display;  // empty = DISPLAY or WAYLAND_DISPLAY is set
};

// One dialog lock and its programs. The process-wide picker behind PickFolder is one of
// these; tests make their own with fake programs.
class Picker {
 public:
  explicit Picker(Dialogs dialogs = {});

  // Shows a folder dialog titled `title` and returns the chosen folder's path, or empty
  // text with no error when the user cancelled. Returns `ErrBusy` (unwrapped) when
  // another dialog of this picker is open, `ErrFailed` when neither dialog could be
  // shown; the reasons go to `log`. A cancel in the system dialog does not start the
  // other one.
  Result<std::string> PickFolder(const std::string& title, const LogFunc& log = nullptr);

  // Whether a dialog can be shown at all: the program runs on a desktop.
  bool CanShow() const;

  // The system dialog ("zenity") owned by `owner`; empty path and no error on cancel.
  Result<std::string> pickFolderNative(uint64_t owner, const std::string& title) const;
  // The other dialog ("kdialog"), owned by the current owner likewise.
  Result<std::string> pickFolderFallback(const std::string& title) const;

 private:
  Status NeedDisplay() const;

  Dialogs dialogs_;
  std::mutex dialog_mu_;  // held for the whole time a dialog is open
};

// PickFolder of the process-wide picker (the real programs).
Result<std::string> PickFolder(const std::string& title, const LogFunc& log = nullptr);

}  // namespace th::hostdlg
