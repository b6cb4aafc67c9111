/*
 * Builds the script that defines the host functions in the page, and checks each message the page
 * posts back against the same name table. This keeps what the page can call and what the window
 * accepts in step.
 */
#include "platform/host_calls.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

namespace th::platform {

namespace {

// The array size must match the names listed here; the header documents this order.
constexpr std::array<std::string_view, 11> kNames = {
    "hostWinDrag", "hostWinMin",   "hostWinMaxToggle", "hostWinClose", "hostWinIsMax", "hostDblClickTime",
    "hostCloseAck", "hostWinHide", "hostWinQuit",      "hostOpenURL",  "hostReady"};

// Checked before parsing, so oversized messages cost no JSON work.
constexpr size_t kMaxCallBytes = 64 * 1024;

}  // namespace

std::span<const std::string_view> HostFunctionNames() { return kNames; }

std::string HostBindingScript(std::string_view origin) {
  nlohmann::json names = nlohmann::json::array();
  for (std::string_view n : kNames) names.push_back(n);
  std::string script = R"js((function () {
  if (window.top !== window || location.origin !== )js";
  // JSON encoding turns the origin and channel into quoted JavaScript string literals.
  script += nlohmann::json(std::string(origin)).dump();
  script += R"js() return;
  var h = window.webkit && window.webkit.messageHandlers;
  var ch = h && h[)js";
  script += nlohmann::json(std::string(kHostChannel)).dump();
  script += R"js(];
  if (!ch) return;
  )js";
  script += names.dump();
  // The functions are non-writable and non-configurable, so later page scripts cannot redefine
  // them. Undefined or null is sent as null, and anything else as text; for example,
  // hostOpenURL(5) posts arg "5".
  script += R"js(.forEach(function (name) {
    Object.defineProperty(window, name, {
      value: function (arg) {
        return ch.postMessage({fn: name, arg: arg === undefined || arg === null ? null : String(arg)});
      },
      enumerable: false, configurable: false, writable: false
    });
  });
})();)js";
  return script;
}

std::optional<HostCall> ReadHostCall(std::string_view json) {
  if (json.size() > kMaxCallBytes) return std::nullopt;
  // Malformed text yields a discarded value instead of throwing; it is not an object, so it gives
  // nullopt.
  nlohmann::json v = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!v.is_object()) return std::nullopt;
  auto fn = v.find("fn");
  if (fn == v.end() || !fn->is_string()) return std::nullopt;
  HostCall call{fn->get<std::string>(), ""};
  if (std::find(kNames.begin(), kNames.end(), call.name) == kNames.end()) return std::nullopt;
  auto arg = v.find("arg");
  // A missing or null arg leaves arg empty, while numbers or objects reject the whole call.
  if (arg != v.end() && !arg->is_null()) {
    if (!arg->is_string()) return std::nullopt;
    call.arg = arg->get<std::string>();
  }
  return call;
}

}  // namespace th::platform
