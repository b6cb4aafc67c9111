/*
 * Loads the sound server's client library at run time and fills the function table from it, once
 * per process. The outcome, table or error, sits in a function-local static, so every LoadPulse
 * call returns the same result; LoadedPulse reads a pointer published only after a successful load
 * and never starts one.
 */
#include "platform/pulse_lib.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <atomic>

namespace th::platform {

namespace {

// Opened here rather than through BindLibrary: a missing sound library is reported to
// the user in its own words, with the loader's reason in parentheses.
constexpr char kLibrary[] = "libpulse.so.0";

struct Loaded {
  PulseLib lib;
  Error error;
  bool ok = false;
};

std::atomic<const PulseLib*> g_loaded{nullptr};

Loaded Load() {
  Loaded out;
  void* handle = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    out.error = Error(fmt::format("找不到声音服务的客户端库 {}（{}）", kLibrary,
                                  why != nullptr ? why : "dlopen"));
    return out;
  }
#define TH_PULSE_BIND(name)                                                               \
  out.lib.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name));             \
  if (out.lib.name == nullptr) {                                                          \
    out.error = Error(fmt::format("声音服务的客户端库 {} 缺少函数 {}", kLibrary, #name)); \
    return out;                                                                           \
  }
  TH_PULSE_FUNCTIONS(TH_PULSE_BIND)
#undef TH_PULSE_BIND
  out.ok = true;
  return out;
}

}  // namespace

Result<const PulseLib*> LoadPulse() {
  // Initialised once, even when first calls race, so a failed load is never retried.
  static const Loaded loaded = Load();
  if (!loaded.ok) return loaded.error;
  // The release store pairs with the acquire load in LoadedPulse, so a reader that sees the
  // pointer also sees a filled table.
  g_loaded.store(&loaded.lib, std::memory_order_release);
  return &loaded.lib;
}

const PulseLib* LoadedPulse() { return g_loaded.load(std::memory_order_acquire); }

}  // namespace th::platform
