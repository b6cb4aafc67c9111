// Access-password hashing with bcrypt (libcrypt's "$2b$" method).
//
// The settings operation stores the LAN password with BcryptHash; the login checks it
// with BcryptMatches. Both are stateless and may be called from any thread; the
// comparison takes noticeable processor time by design.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/result.h"

namespace th::util {

inline constexpr int kBcryptCost = 10;
// bcrypt reads no further than this; longer passwords are refused rather than cut.
inline constexpr size_t kBcryptMaxBytes = 72;

// A bcrypt hash with a fresh salt. Fails for a password over kBcryptMaxBytes bytes.
Result<std::string> BcryptHash(std::string_view password, int cost = kBcryptCost);

// Whether `password` matches the bcrypt hash `stored` (false for a malformed hash, and
// when libcrypto, which compares, cannot be loaded). The final comparison runs in
// constant time.
bool BcryptMatches(std::string_view stored, std::string_view password);

}  // namespace th::util
