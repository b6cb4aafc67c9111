/*
 * Shows a desktop folder dialog, trying zenity and then kdialog, behind a per-picker mutex taken
 * with try_to_lock. A second concurrent request therefore gets ErrBusy at once, while the first
 * request keeps the lock across both attempts. The owner window id lives in a process-wide atomic
 * that SetOwner writes and both dialogs read. The free PickFolder forwards to one heap picker that
 * is never deleted.
 */
#include "hostdlg/hostdlg.h"

#include <atomic>

#include "platform/desktop.h"
#include "platform/folder_dialog.h"

namespace th::hostdlg {

const Error ErrBusy = Error::Fixed("选择文件夹的窗口已经开着了，先在那个窗口里选好，或者把它关掉");
const Error ErrFailed = Error::Fixed("没能打开选择文件夹的窗口，请再试一次");

namespace {

// 0 until SetOwner runs; atomic because the window thread writes it while request threads read it.
std::atomic<uint64_t> g_owner{0};

}  // namespace

void SetOwner(uint64_t window) { g_owner.store(window); }
uint64_t Owner() { return g_owner.load(); }

Picker::Picker(Dialogs dialogs) : dialogs_(std::move(dialogs)) {}

bool Picker::CanShow() const {
  // Tests inject has_display; when it is empty the platform's own check decides.
  return dialogs_.has_display ? dialogs_.has_display() : platform::HasDisplay();
}

Status Picker::NeedDisplay() const {
  if (!CanShow()) return Error("没有图形桌面（DISPLAY 和 WAYLAND_DISPLAY 都没有设置）");
  return Ok();
}

Result<std::string> Picker::pickFolderNative(uint64_t owner, const std::string& title) const {
  if (Status st = NeedDisplay(); !st) return st.error();
  return platform::ShowFolderDialog({.kind = platform::FolderDialogKind::kZenity,
                                     .program = dialogs_.zenity,
                                     .title = title,
                                     .owner = owner});
}

Result<std::string> Picker::pickFolderFallback(const std::string& title) const {
  if (Status st = NeedDisplay(); !st) return st.error();
  return platform::ShowFolderDialog({.kind = platform::FolderDialogKind::kKdialog,
                                     .program = dialogs_.kdialog,
                                     .title = title,
                                     .owner = Owner()});
}

Result<std::string> Picker::PickFolder(const std::string& title, const LogFunc& log) {
  std::unique_lock lock(dialog_mu_, std::try_to_lock);
  if (!lock.owns_lock()) return ErrBusy;
  auto native = pickFolderNative(Owner(), title);
  // Any non-error result returns here, including the empty path of a cancel, so kdialog is tried
  // only after zenity reports an error.
  if (native) return native;
  if (log) log(fmt::format("选择文件夹：系统对话框打不开（{}），改用 kdialog", native.error()));
  auto fallback = pickFolderFallback(title);
  if (fallback) return fallback;
  if (log) log(fmt::format("选择文件夹：kdialog 这条路也没走通：{}", fallback.error()));
  return ErrFailed;
}

Result<std::string> PickFolder(const std::string& title, const LogFunc& log) {
  static Picker* picker = new Picker();  // never destroyed: a dialog may outlive main
  return picker->PickFolder(title, log);
}

}  // namespace th::hostdlg
