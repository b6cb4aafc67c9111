// The host functions the desktop window binds into its page, as the page sees them:
// global functions that return promises (window.hostWinMin(), hostOpenURL(url), ...).
// Each call travels as one message {"fn": name, "arg": text or null} over the window's
// message channel; the window answers it on its own thread.
//
// The page takes the presence of these functions as the sign that it runs inside the
// window, so they are defined only in the app's own pages (top frame, own origin).
// Pure functions.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace th::platform {

// The name of the message channel behind the host functions.
inline constexpr std::string_view kHostChannel = "tarnhold";

// The host functions, in the order they are bound: hostWinDrag, hostWinMin,
// hostWinMaxToggle, hostWinClose, hostWinIsMax, hostDblClickTime, hostCloseAck,
// hostWinHide, hostWinQuit, hostOpenURL, hostReady.
std::span<const std::string_view> HostFunctionNames();

// The script, run before the page's own scripts, that defines the host functions when
// the document is the top frame of `origin`.
std::string HostBindingScript(std::string_view origin);

struct HostCall {
  std::string name;  // one of HostFunctionNames()
  std::string arg;   // the text argument (hostOpenURL), else empty
};

// Reads one posted call; nullopt for anything but an object naming a host function
// with a text or null argument (at most 64 KiB of message).
std::optional<HostCall> ReadHostCall(std::string_view json);

}  // namespace th::platform
