/*
 * Holds the window's decisions that need no toolkit: sizes scaled for the screen's DPI, the
 * background colour shown before the page paints, whether the desktop prefers a light theme,
 * whether a close hides, asks or closes, which navigations stay in the window, and where the web
 * profile lives and how an older profile is moved there. Origins are compared through libcurl's
 * URL parser, reached through CurlOrNull; when it yields none, no URL counts as same-origin.
 * CloseAsker is the only stateful part, and the profile move works through the callable members of
 * ProfileFS.
 */
#include "platform/window_rules.h"

#include <fmt/format.h>

#include <cctype>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/curl_lib.h"
#include "platform/outside_link.h"
#include "util/text.h"

namespace th::platform {

namespace {

// The window's default and minimum sizes at the base DPI of 96; other DPIs scale from these.
constexpr WindowSize kBaseSize{1280, 850};
constexpr WindowSize kBaseMinSize{1024, 576};
constexpr int kBaseDPI = 96;
constexpr std::string_view kLightChrome = "#eae5d7";
constexpr std::string_view kDarkChrome = "#0e1210";

// Accepts "#rrggbb" only; "#fff" and named colours fail.
bool IsHexColor(std::string_view s) {
  if (s.size() != 7 || s[0] != '#') return false;
  for (char c : s.substr(1)) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

struct Origin {
  std::string scheme, host, port;
};

// Scheme, host and port (the scheme's default when none is written) of an absolute URL.
std::optional<Origin> OriginOf(std::string_view url) {
  // None when libcurl is unavailable or the URL does not parse. CURLU_NON_SUPPORT_SCHEME lets
  // schemes curl does not handle still parse. CURLU_DEFAULT_PORT fills in the scheme's port, such
  // as "80" for http, so that an explicit and an implicit default port compare equal. Scheme and
  // host are lowercased.
  const CurlLib* curl = CurlOrNull();
  if (curl == nullptr) return std::nullopt;
  CurlURL u(curl->url());
  if (!u) return std::nullopt;
  std::string text(url);
  if (curl->url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  Origin o;
  for (auto [part, out] :
       {std::pair{CURLUPART_SCHEME, &o.scheme}, std::pair{CURLUPART_HOST, &o.host},
        std::pair{CURLUPART_PORT, &o.port}}) {
    char* value = nullptr;
    if (curl->url_get(u.get(), part, &value, part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0) ==
            CURLUE_OK &&
        value != nullptr) {
      *out = util::ToLowerASCII(value);
    }
    // Runs on every pass, also when url_get failed and value stayed null; curl_free accepts null.
    curl->free(value);
  }
  return o;
}

}  // namespace

// Never shrinks below the base: 144 DPI gives 1.5, and 72 DPI gives 1.0.
double ScaleForDPI(int dpi) { return dpi >= kBaseDPI ? static_cast<double>(dpi) / kBaseDPI : 1.0; }

// NaN fails the comparison and becomes 1.0 as well. A scale of 1.5 gives 1920 × 1275.
WindowSize InitialWindowSize(double scale) {
  if (!(scale >= 1.0)) scale = 1.0;
  return {static_cast<int>(kBaseSize.width * scale), static_cast<int>(kBaseSize.height * scale)};
}

// Rounds to the nearest pixel: at 144 DPI, (144·1024 + 48) / 96 = 1536 and (144·576 + 48) / 96 =
// 864. A known work area then caps each side, so 1366 × 768 gives 1366 × 768.
WindowSize MinWindowSize(int dpi, WindowSize work_area) {
  if (dpi <= 0) dpi = kBaseDPI;
  WindowSize min{(dpi * kBaseMinSize.width + kBaseDPI / 2) / kBaseDPI,
                 (dpi * kBaseMinSize.height + kBaseDPI / 2) / kBaseDPI};
  if (work_area.width >= 1 && work_area.width < min.width) min.width = work_area.width;
  if (work_area.height >= 1 && work_area.height < min.height) min.height = work_area.height;
  return min;
}

// Produces opaque AARRGGBB text: "#0e1210" becomes "FF0E1210". An invalid page colour falls back
// to the theme's default.
std::string WindowBackground(std::string_view chrome_color, bool light_theme) {
  std::string_view colour = IsHexColor(chrome_color) ? chrome_color
                            : light_theme            ? kLightChrome
                                                     : kDarkChrome;
  return "FF" + util::ToUpperASCII(colour.substr(1));
}

// The reverse step, and only for an uppercase "FF" alpha: "FF0E1210" gives 0x0E1210, while
// "ff0e1210" or a translucent value gives none.
std::optional<unsigned> BackgroundRGB(std::string_view argb) {
  if (argb.size() != 8 || !argb.starts_with("FF")) return std::nullopt;
  for (char c : argb.substr(2)) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return static_cast<unsigned>(std::stoul(std::string(argb.substr(2)), nullptr, 16));
}

// An explicit colour scheme wins, then the prefer-dark flag, then the theme name's suffix;
// "Adwaita-dark" counts as dark and "Adwaita" as light.
bool DesktopPrefersLight(std::string_view color_scheme, bool prefer_dark,
                         std::string_view theme_name) {
  if (color_scheme == "prefer-dark") return false;
  if (color_scheme == "prefer-light") return true;
  if (prefer_dark) return false;
  std::string name = util::ToLowerASCII(theme_name);
  return !(name.ends_with("-dark") || name.ends_with(":dark") || name.ends_with("_dark"));
}

// Usable when nothing was asked or the ask was acknowledged. After an unacknowledged ask it is
// usable for kAnswerTime, blocked until kForgetTime, and usable again after that. A close during
// the blocked span therefore falls through to a plain close.
bool CloseAsker::Usable(Clock::time_point now) const {
  if (!asked_at_ || acked_) return true;
  auto since = now - *asked_at_;
  return since < kAnswerTime || since >= kForgetTime;
}

// A pending, unacknowledged ask keeps its original time, so repeated closes inside kAnswerTime do
// not lengthen the span.
void CloseAsker::Asked(Clock::time_point now) {
  if (!asked_at_ || acked_ || now - *asked_at_ >= kForgetTime) asked_at_ = now;
  acked_ = false;
}

// The checks run in order: hiding to the tray, then asking only when servers are running, asking
// is possible, the window is visible and the asker is usable, and otherwise closing. An empty
// running function counts as 0 servers.
CloseOutcome DecideClose(const CloseFacts& facts, CloseAsker::Clock::time_point now,
                         CloseAsker& asker) {
  if (facts.minimize_to_tray && facts.tray_active) return {CloseDecision::kHide, 0};
  int running = facts.running ? facts.running() : 0;
  bool askable = facts.can_ask && facts.visible && asker.Usable(now);
  if (running > 0 && askable) {
    asker.Asked(now);
    return {CloseDecision::kAsk, running};
  }
  return {CloseDecision::kClose, 0};
}

// The guard makes the call a no-op on a page without __thCloseAsk. With tray true and 2 running it
// yields "...({tray: true, running: 2})".
std::string CloseAskScript(bool tray, int running) {
  return fmt::format("window.__thCloseAsk && window.__thCloseAsk({{tray: {}, running: {}}})", tray,
                     running);
}

// JSON encoding turns the id into a quoted, escaped JavaScript string literal, so its quotes or
// backslashes cannot end the statement.
std::string BootScript(std::string_view boot_id) {
  return "window.__TH_BOOT = " + nlohmann::json(std::string(boot_id)).dump() + ";";
}

std::string AppOrigin(int port) { return fmt::format("http://127.0.0.1:{}", port); }

bool SameOrigin(std::string_view url, std::string_view origin) {
  auto a = OriginOf(url);
  auto b = OriginOf(origin);
  return a && b && a->scheme == b->scheme && a->host == b->host && a->port == b->port;
}

NavigationVerdict JudgeNavigation(std::string_view url, std::string_view origin, bool user_link) {
  if (url == "about:blank" || url == "about:srcdoc") return NavigationVerdict::kAllow;
  std::string_view inner = url;
  bool blob = inner.starts_with("blob:");
  if (blob) inner.remove_prefix(5);
  std::string_view lower_check = inner.substr(0, 8);
  bool web = util::EqualFoldASCII(lower_check.substr(0, 7), "http://") ||
             util::EqualFoldASCII(lower_check, "https://");
  if (web && SameOrigin(inner, origin)) return NavigationVerdict::kAllow;
  if (!blob && user_link && CheckExternalURL(url)) return NavigationVerdict::kOpenOutside;
  return NavigationVerdict::kRefuse;
}

// Only absolute paths count, and trailing slashes are trimmed. A home of "/home/u/" yields
// "/home/u/.local/share/Tarnhold/WebKit", and the result is "" when neither path is absolute.
std::string ProfileDir(std::string_view xdg_data_home, std::string_view home) {
  std::string data;
  if (xdg_data_home.starts_with('/')) {
    data = std::string(xdg_data_home);
  } else if (home.starts_with('/')) {
    data = std::string(home) + "/.local/share";
  } else {
    return "";
  }
  while (data.size() > 1 && data.back() == '/') data.pop_back();
  return data + "/Tarnhold/WebKit";
}

// Uses the error_code overloads, so each operation reports failure through its return value
// instead of throwing.
ProfileFS RealProfileFS() {
  namespace fs = std::filesystem;
  ProfileFS out;
  out.is_dir = [](const std::string& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
  };
  out.make_dirs = [](const std::string& p) {
    std::error_code ec;
    fs::create_directories(p, ec);
    return !ec && fs::is_directory(p, ec);
  };
  out.rename = [](const std::string& from, const std::string& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec ? ec.message() : std::string();
  };
  return out;
}

// Nothing moves when data_home is empty or the target already exists. exe_name and then
// "Varnstead" are tried, skipping names that are not a single path element, and only the first
// existing old folder is moved. If the rename reports an error but the target exists anyway, the
// target is used; otherwise the failure is logged and the old folder stays in use.
std::string MigrateProfileDir(const std::string& target, const std::string& data_home,
                              const std::string& exe_name, const ProfileFS& fs,
                              const std::function<void(const std::string&)>& log) {
  if (data_home.empty() || fs.is_dir(target)) return target;
  for (const std::string& name : {exe_name, std::string("Varnstead")}) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
      continue;
    std::string old = data_home + "/" + name + "/WebKit";
    if (!fs.is_dir(old)) continue;
    std::string parent = std::filesystem::path(target).parent_path().string();
    std::string err = fs.make_dirs(parent) ? fs.rename(old, target) : "无法创建 " + parent;
    if (err.empty() || fs.is_dir(target)) return target;
    if (log) log("迁移窗口的数据目录失败，本次沿用旧目录: " + err);
    return old;
  }
  return target;
}

}  // namespace th::platform
