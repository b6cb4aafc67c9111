#include "platform/pulse_lib.h"

#include <atomic>

#include "platform/shared_library.h"

namespace th::platform {

namespace {

std::atomic<const PulseLib*> g_loaded_pulse{nullptr};

}  // namespace

Result<const PulseLib*> LoadPulse() {
  static const Result<PulseLib> loaded = BindLibrary<PulseLib>(
      "libpulse.so.0", "声音服务的客户端库", [](const SharedLibrary& so, PulseLib& t) -> const char* {
#define TH_PULSE_BIND(name) \
  if (!so.Bind(t.name, #name)) return #name;
        TH_PULSE_FUNCTIONS(TH_PULSE_BIND)
#undef TH_PULSE_BIND
        return nullptr;
      });
  if (!loaded) return loaded.error();
  g_loaded_pulse.store(&*loaded, std::memory_order_release);
  return &*loaded;
}

const PulseLib* LoadedPulse() { return g_loaded_pulse.load(std::memory_order_acquire); }

}  // namespace th::platform
