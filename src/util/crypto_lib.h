// libcrypto, loaded on first use with dlopen: digests, the sealing of secrets and the
// comparison of tokens need it, the start of the program does not, and loading it with
// the program (about 21,000 relocations) was a tenth of every start.
//
// The table holds one pointer per OpenSSL function the program calls, under the
// function's own name (crypto.EVP_sha256()); types, constants and declarations come from
// OpenSSL's headers. Loading happens once per process; later calls return the same
// table or the same failure. The library stays loaded until the process ends. When
// libcurl or another library already brought libcrypto in, dlopen shares that copy.
#pragma once

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdint>

#include "util/result.h"

namespace th::util {

// The OpenSSL functions the program uses.
// clang-format off
#define TH_CRYPTO_FUNCTIONS(X) \
  X(OPENSSL_init_crypto) \
  X(CRYPTO_memcmp) \
  X(EVP_md5) \
  X(EVP_sha1) \
  X(EVP_sha256) \
  X(EVP_sha512) \
  X(EVP_MD_CTX_new) \
  X(EVP_MD_CTX_free) \
  X(EVP_DigestInit_ex) \
  X(EVP_DigestUpdate) \
  X(EVP_DigestFinal_ex) \
  X(EVP_aes_256_gcm) \
  X(EVP_CIPHER_CTX_new) \
  X(EVP_CIPHER_CTX_free) \
  X(EVP_CIPHER_CTX_ctrl) \
  X(EVP_EncryptInit_ex) \
  X(EVP_EncryptUpdate) \
  X(EVP_EncryptFinal_ex) \
  X(EVP_DecryptInit_ex) \
  X(EVP_DecryptUpdate) \
  X(EVP_DecryptFinal_ex)
// clang-format on

struct CryptoLib {
#define TH_CRYPTO_MEMBER(name) decltype(&::name) name = nullptr;
  TH_CRYPTO_FUNCTIONS(TH_CRYPTO_MEMBER)
#undef TH_CRYPTO_MEMBER
};

// The table, loading the libcrypto that the program was built against on the first call.
// Fails when the library or one of its functions is missing.
Result<const CryptoLib*> LoadCrypto();

// The table, for code that called LoadCrypto() successfully before.
inline const CryptoLib& LoadedCrypto() { return **LoadCrypto(); }

// Options (OPENSSL_INIT_*) for the library's own set-up, applied right after it is
// loaded, before any other call. Only the first load reads them: set them before
// anything in the process uses the library.
void SetCryptoInitOptions(uint64_t options);

}  // namespace th::util
