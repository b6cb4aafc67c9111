/*
 * Provides hex and base64 encoding, random bytes taken straight from the kernel, and message
 * digests computed through a crypto library loaded at run time by LoadCrypto. A Hasher keeps the
 * library table and a digest context in Impl. The constructor creates and initialises the context,
 * Update feeds it data, and Hex finalises it and encodes the result. If loading or context
 * creation fails, the Hasher stays inert: Update does nothing and Hex returns empty text.
 * FileHashHex checks the library first so that it can report that error instead. Wipe zeroes
 * secret text before clearing it.
 */
#include "util/crypto.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "util/crypto_lib.h"
#include "util/files.h"

namespace th::util {

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // The high nibble comes first, in lower case: byte 0xAF becomes "af".
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

Result<std::string> HexDecode(std::string_view hex) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Odd lengths are refused before any decoding; both letter cases are accepted.
  if (hex.size() % 2 != 0) return Error("odd length hex string");
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = val(hex[i]), lo = val(hex[i + 1]);
    if (hi < 0 || lo < 0) return Error("invalid hex byte");
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of a base64 digit, or -1.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// Base64 is plain text work: done here, it needs no cryptographic library loaded.
std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // Four characters per started group of three bytes: 5 bytes give 8 characters.
  out.reserve(4 * ((bytes.size() + 2) / 3));
  for (size_t i = 0; i < bytes.size(); i += 3) {
    size_t n = std::min<size_t>(3, bytes.size() - i);
    uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (n > 1) group |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (n > 2) group |= static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kBase64[group >> 18 & 63]);
    out.push_back(kBase64[group >> 12 & 63]);
    // A short final group is padded: one byte gives two digits and "==", two bytes give three
    // digits and "=".
    out.push_back(n > 1 ? kBase64[group >> 6 & 63] : '=');
    out.push_back(n > 2 ? kBase64[group & 63] : '=');
  }
  return out;
}

// Only the strict standard form: groups of four digits, padding only at the end.
Result<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return Error("illegal base64 data");
  size_t pad = 0;
  // The length is a non-zero multiple of four here, so index size-2 exists. A "=" anywhere other
  // than the final padding positions reaches Base64Value and fails.
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(3 * text.size() / 4);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    uint32_t group = 0;
    for (size_t j = 0; j < 4; ++j) {
      // Only the last group can hold padding, and padding positions count as zero bits.
      bool padding = last && j >= 4 - pad;
      int v = padding ? 0 : Base64Value(text[i + j]);
      if (v < 0) return Error("illegal base64 data");
      group = group << 6 | static_cast<uint32_t>(v);
    }
    out.push_back(static_cast<char>(group >> 16));
    // A final group padded with "==" yields one byte and one padded with "=" yields two; every
    // other group yields three.
    if (!last || pad < 2) out.push_back(static_cast<char>(group >> 8 & 255));
    if (!last || pad < 1) out.push_back(static_cast<char>(group & 255));
  }
  return out;
}

std::string RandomBytes(size_t n) {
  // The kernel's generator itself: a library's generator would first have to be set up
  // (milliseconds at every start, for the start token alone).
  std::string out(n, '\0');
  for (size_t got = 0; got < n;) {
    // getrandom can return fewer bytes than asked, so the loop carries on from `got`. An
    // interrupted call is retried.
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    // No random source means no safe token can exist; this is not recoverable.
    if (r <= 0) throw std::runtime_error("cryptographic random source failed");
    got += static_cast<size_t>(r);
  }
  return out;
}

std::string RandomHex(size_t n) { return HexEncode(RandomBytes(n)); }

struct Hasher::Impl {
  const CryptoLib* lib = nullptr;
  EVP_MD_CTX* ctx = nullptr;
};

Hasher::Hasher(Digest kind) : impl_(std::make_unique<Impl>()) {
  auto lib = LoadCrypto();
  // Without the library, `ctx` stays null and the whole object does nothing.
  if (!lib) return;
  impl_->lib = *lib;
  const EVP_MD* md = nullptr;
  switch (kind) {
    case Digest::kMD5:
      md = impl_->lib->EVP_md5();
      break;
    case Digest::kSHA1:
      md = impl_->lib->EVP_sha1();
      break;
    case Digest::kSHA256:
      md = impl_->lib->EVP_sha256();
      break;
    case Digest::kSHA512:
      md = impl_->lib->EVP_sha512();
      break;
  }
  impl_->ctx = impl_->lib->EVP_MD_CTX_new();
  if (impl_->ctx != nullptr) impl_->lib->EVP_DigestInit_ex(impl_->ctx, md, nullptr);
}

Hasher::~Hasher() {
  // The context is freed only if it was created, and `lib` is always set whenever `ctx` is set.
  if (impl_->ctx != nullptr) impl_->lib->EVP_MD_CTX_free(impl_->ctx);
}

void Hasher::Update(std::string_view data) {
  if (impl_->ctx != nullptr) impl_->lib->EVP_DigestUpdate(impl_->ctx, data.data(), data.size());
}

std::string Hasher::Hex() {
  if (impl_->ctx == nullptr) return {};
  // EVP_MAX_MD_SIZE bounds every digest, and `len` gives the real size: 32 bytes for SHA-256,
  // which is 64 hex characters.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  impl_->lib->EVP_DigestFinal_ex(impl_->ctx, out, &len);
  return HexEncode(std::string_view(reinterpret_cast<char*>(out), len));
}

std::string HashHex(Digest kind, std::string_view data) {
  Hasher h(kind);
  h.Update(data);
  return h.Hex();
}

// Errors in the "<op> <path>: <reason>" form of the other file helpers, so that callers
// can quote the reason alone.
Result<std::string> FileHashHex(Digest kind, const std::string& path) {
  // The library is loaded before the file is opened, so a missing library is reported as an error
  // instead of giving an empty digest.
  if (auto lib = LoadCrypto(); !lib) return lib.error();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(fmt::format("open {}: {}", path, ErrnoText(errno)));
  Hasher h(kind);
  // The file is read in 256 KiB chunks, so it is never held whole in memory.
  std::string buf(256 * 1024, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The message is built before close, so the errno from read is not overwritten by close.
      Error e(fmt::format("read {}: {}", path, ErrnoText(errno)));
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    h.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  return h.Hex();
}

void Wipe(std::string& s) {
  // explicit_bzero is never optimised away, and needs no library that might be missing.
  if (!s.empty()) ::explicit_bzero(s.data(), s.size());
  s.clear();
}

}  // namespace th::util
