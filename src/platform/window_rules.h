// The decisions of the desktop window, kept apart from the window toolkit so that each
// can be checked on its own: sizes, the background colour painted before the page
// draws, the close policy with its question to the page, the scripts the host runs in
// the page, which addresses the window may show, and where the web profile lives.
//
// Pure functions and one small state class (CloseAsker, used on the window thread only).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace th::platform {

struct WindowSize {
  int width = 0;
  int height = 0;
  bool operator==(const WindowSize&) const = default;
};

// The scale of a screen of `dpi` dots per inch: dpi / 96, and 1 below 96.
double ScaleForDPI(int dpi);
// The size the window opens with: 1280 × 850 times `scale`, cut to whole pixels.
WindowSize InitialWindowSize(double scale);
// The smallest size the user can drag the window to: 1024 × 576 at `dpi` (0 counts as
// 96), rounded to the nearest pixel; a dimension of the work area that is at least 1
// and smaller caps it (a work area of 0 × 0 means unknown).
WindowSize MinWindowSize(int dpi, WindowSize work_area);

// The window's colour until the page paints, as "FF" and six upper-case hex digits
// (alpha, red, green, blue): the page's last title-bar colour when `chrome_color` is
// "#rrggbb", else the default title-bar colour of the light or the dark theme.
std::string WindowBackground(std::string_view chrome_color, bool light_theme);
// Red, green and blue of a WindowBackground value as 0xRRGGBB; nullopt when unreadable.
std::optional<unsigned> BackgroundRGB(std::string_view argb);
// Whether the desktop prefers light windows: the desktop's colour-scheme setting
// ("prefer-dark" or "prefer-light"; anything else says nothing), then the toolkit's
// dark preference, then the theme's name ("Adwaita-dark", "Foo:dark" are dark).
// Nothing known counts as light.
bool DesktopPrefersLight(std::string_view color_scheme, bool prefer_dark, std::string_view theme_name);

// What a close request does.
enum class CloseDecision {
  kClose = 0,  // the window goes, and the run ends
  kHide = 1,   // the window hides into the tray
  kAsk = 2,    // the page was asked whether to stop the running servers
};

// The memory of the last close question: when it was asked and whether the page
// confirmed that it shows it. A page that does not confirm within 3 s counts as stuck,
// so a later close request closes instead of asking again; from 30 s on a request asks
// anew.
class CloseAsker {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kAnswerTime{3};
  static constexpr std::chrono::seconds kForgetTime{30};

  // Whether asking the page again makes sense now.
  bool Usable(Clock::time_point now) const;
  // Records a question at `now` (a repeat within kForgetTime of an unconfirmed one
  // keeps the first time).
  void Asked(Clock::time_point now);
  // The page shows the question.
  void Ack() { acked_ = true; }

  std::optional<Clock::time_point> asked_at() const { return asked_at_; }
  bool acked() const { return acked_; }

 private:
  std::optional<Clock::time_point> asked_at_;
  bool acked_ = false;
};

// What the close policy knows at the moment of a close request.
struct CloseFacts {
  bool minimize_to_tray = false;  // the setting
  bool tray_active = false;       // the tray icon exists
  bool can_ask = false;           // a page is there to ask
  bool visible = false;           // the window is visible (not hidden in the tray)
  std::function<int()> running;   // the running-server count; empty counts 0
};

struct CloseOutcome {
  CloseDecision decision = CloseDecision::kClose;
  int running = 0;  // the count the question names (0 unless asked)
};

// The close policy: hide when the setting is on and the tray exists (no count taken);
// otherwise ask when servers run and the page can be asked (visible, asker usable),
// recording the question in `asker`; otherwise close.
CloseOutcome DecideClose(const CloseFacts& facts, CloseAsker::Clock::time_point now,
                         CloseAsker& asker);

// "window.__thCloseAsk && window.__thCloseAsk({tray: true, running: 2})".
std::string CloseAskScript(bool tray, int running);
// "window.__TH_BOOT = \"<id>\";" run before the page's own scripts.
std::string BootScript(std::string_view boot_id);

// "http://127.0.0.1:<port>", the only origin the window shows and answers.
std::string AppOrigin(int port);
// Whether `url` belongs to `origin` (same scheme, host and port; the scheme and host
// compared without case, a missing port meaning the scheme's default).
bool SameOrigin(std::string_view url, std::string_view origin);

// What the window does with a request to show `url`.
enum class NavigationVerdict {
  kAllow,        // the app's own pages (and empty frames)
  kOpenOutside,  // a link the user followed to another site: the default browser opens it
  kRefuse,       // anything else never loads
};
// `user_link` is a link the user clicked in the page (or a window it opened).
NavigationVerdict JudgeNavigation(std::string_view url, std::string_view origin, bool user_link);

// The folder of the window's web profile (storage, caches): "<data>/Tarnhold/WebKit"
// under XDG_DATA_HOME (absolute) or else "$HOME/.local/share"; "" (the toolkit's own
// choice) when neither is known.
std::string ProfileDir(std::string_view xdg_data_home, std::string_view home);

// The file operations MigrateProfileDir uses; tests pass their own.
struct ProfileFS {
  std::function<bool(const std::string&)> is_dir;
  std::function<bool(const std::string&)> make_dirs;  // with all parents; true when done
  std::function<std::string(const std::string&, const std::string&)> rename;  // "" or the error
};
ProfileFS RealProfileFS();

// Moves a web profile kept under an earlier name into `target` once: when `target` is
// missing, the first of "<data>/<exe_name>/WebKit" and "<data>/Varnstead/WebKit" that
// is a folder is renamed to it. Answers the folder to use: `target`, or the old folder
// (with a line to `log`) when the move failed.
std::string MigrateProfileDir(const std::string& target, const std::string& data_home,
                              const std::string& exe_name, const ProfileFS& fs,
                              const std::function<void(const std::string&)>& log);

}  // namespace th::platform
