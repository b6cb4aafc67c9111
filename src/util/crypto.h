// Digests, encodings and the cryptographic random source. The digests use libcrypto,
// loaded on their first use (crypto_lib.h); when it cannot be loaded a digest comes out
// empty, which matches no real one, and FileHashHex fails with the loader's message.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "util/result.h"

namespace th::util {

std::string HexEncode(std::string_view bytes);  // lower case
Result<std::string> HexDecode(std::string_view hex);
std::string Base64Encode(std::string_view bytes);  // standard alphabet, padded
Result<std::string> Base64Decode(std::string_view text);

// `n` bytes from the system's cryptographic random source.
std::string RandomBytes(size_t n);
// `n` random bytes written as 2n lower-case hex digits.
std::string RandomHex(size_t n);

enum class Digest { kMD5, kSHA1, kSHA256, kSHA512 };

// Incremental digest; Hex() finishes it (empty when libcrypto cannot be loaded).
class Hasher {
 public:
  explicit Hasher(Digest kind);
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void Update(std::string_view data);
  std::string Hex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string HashHex(Digest kind, std::string_view data);
inline std::string Sha256Hex(std::string_view data) { return HashHex(Digest::kSHA256, data); }
// The digest of a whole file, read in chunks.
Result<std::string> FileHashHex(Digest kind, const std::string& path);

// Overwrites a buffer so that a secret does not linger in memory.
void Wipe(std::string& s);

}  // namespace th::util
