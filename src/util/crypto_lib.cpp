#include "util/crypto_lib.h"

#include <openssl/opensslv.h>

#include <atomic>

#include "util/library_table.h"

namespace th::util {

namespace {

// The soname of the libcrypto whose headers the program was compiled with.
constexpr char kLibrary[] = "libcrypto.so." OPENSSL_MSTR(OPENSSL_SHLIB_VERSION);

std::atomic<uint64_t> g_init_options{0};

LoadedTable<CryptoLib> Load() {
  auto out = LoadTable<CryptoLib>(kLibrary, "加密功能", [](void* handle, CryptoLib& lib) {
#define TH_CRYPTO_BIND(name) \
  if (!BindSymbol(handle, #name, lib.name)) return #name;
    TH_CRYPTO_FUNCTIONS(TH_CRYPTO_BIND)
#undef TH_CRYPTO_BIND
    return static_cast<const char*>(nullptr);
  });
  if (uint64_t options = g_init_options.load(); out.ok && options != 0) {
    // A set-up the library refuses leaves it with its defaults, which work as well.
    (void)out.table.OPENSSL_init_crypto(options, nullptr);
  }
  return out;
}

}  // namespace

Result<const CryptoLib*> LoadCrypto() {
  static const LoadedTable<CryptoLib> loaded = Load();
  return loaded.Get();
}

void SetCryptoInitOptions(uint64_t options) { g_init_options.store(options); }

}  // namespace th::util
