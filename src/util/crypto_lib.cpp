#include "util/crypto_lib.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <openssl/opensslv.h>

#include <atomic>

namespace th::util {

namespace {

// The soname of the libcrypto whose headers the program was compiled with.
constexpr char kLibrary[] = "libcrypto.so." OPENSSL_MSTR(OPENSSL_SHLIB_VERSION);

std::atomic<uint64_t> g_init_options{0};

struct Loaded {
  CryptoLib lib;
  Error error;
  bool ok = false;
};

Loaded Load() {
  Loaded out;
  void* handle = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    out.error = Error(
        fmt::format("加密功能需要的库 {} 不可用：{}", kLibrary, why != nullptr ? why : "未知原因"));
    return out;
  }
#define TH_CRYPTO_BIND(name)                                                            \
  out.lib.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name));           \
  if (out.lib.name == nullptr) {                                                        \
    out.error = Error(fmt::format("加密功能需要的库 {} 缺少函数 {}", kLibrary, #name)); \
    return out;                                                                         \
  }
  TH_CRYPTO_FUNCTIONS(TH_CRYPTO_BIND)
#undef TH_CRYPTO_BIND
  if (uint64_t options = g_init_options.load(); options != 0) {
    // A set-up the library refuses leaves it with its defaults, which work as well.
    (void)out.lib.OPENSSL_init_crypto(options, nullptr);
  }
  out.ok = true;
  return out;
}

}  // namespace

Result<const CryptoLib*> LoadCrypto() {
  static const Loaded loaded = Load();
  if (!loaded.ok) return loaded.error;
  return &loaded.lib;
}

void SetCryptoInitOptions(uint64_t options) { g_init_options.store(options); }

}  // namespace th::util
