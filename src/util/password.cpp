/*
 * Hashes and checks passwords through libcrypt's crypt_r, wiping the plaintext copy after each
 * call; checking also loads libcrypto for its constant-time comparison.
 */
#include "util/password.h"

#include <crypt.h>

#include <memory>

#include "util/crypto.h"
#include "util/crypto_lib.h"
#include "util/error.h"

namespace th::util {

namespace {

// crypt_r on a copy of the password that is wiped afterwards; "" when libcrypt fails.
std::string Crypt(std::string_view password, const char* setting) {
  auto data = std::make_unique<crypt_data>();
  std::string pw(password);
  const char* out = crypt_r(pw.c_str(), setting, data.get());
  Wipe(pw);
  // Null, or a result starting with '*' (libcrypt's failure token), becomes the empty string that
  // both callers test.
  if (out == nullptr || out[0] == '*') return {};
  return out;
}

}  // namespace

Result<std::string> BcryptHash(std::string_view password, int cost) {
  if (password.size() > kBcryptMaxBytes) {
    return Errorf("密码有 {} 字节，超过了 {} 字节", password.size(), kBcryptMaxBytes);
  }
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // A null random source lets libcrypt draw the salt bytes itself.
  if (crypt_gensalt_rn("$2b$", cost, nullptr, 0, setting, sizeof setting) == nullptr) {
    return Error("无法生成密码的盐");
  }
  std::string hash = Crypt(password, setting);
  if (hash.empty()) return Error("无法计算密码的哈希");
  return hash;
}

bool BcryptMatches(std::string_view stored, std::string_view password) {
  std::string setting(stored);
  // A stored value not shaped as a bcrypt setting never reaches crypt_r and never matches.
  if (!stored.starts_with("$2") || crypt_checksalt(setting.c_str()) != CRYPT_SALT_OK) {
    return false;
  }
  auto lib = LoadCrypto();
  if (!lib) return false;
  std::string out = Crypt(password, setting.c_str());
  // Lengths are compared first, so the empty string from a failed Crypt never matches.
  return out.size() == stored.size() &&
         (*lib)->CRYPTO_memcmp(out.data(), stored.data(), out.size()) == 0;
}

}  // namespace th::util
