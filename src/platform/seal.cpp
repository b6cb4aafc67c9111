/*
 * Seals bytes with AES-256-GCM through the cipher library loaded at run time, under a 32-byte key
 * kept in a per-user file. Protect loads or creates the key, draws a fresh random nonce and fills
 * one string laid out as nonce, ciphertext, tag. Unprotect splits that same layout and only ever
 * reads the key. Every copy of the key is wiped once the cipher has it. The key file is the path
 * set by SetUserSealKeyFile, held under a mutex, or else one derived from the environment.
 */
#include "platform/seal.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "util/crypto.h"
#include "util/crypto_lib.h"
#include "util/files.h"

namespace th::platform {

namespace fs = std::filesystem;

namespace {

// These sizes fix the blob layout: a 5-byte plaintext gives 12 + 5 + 16 = 33 bytes, and nothing
// shorter than 28 bytes can be a blob.
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

// Guards the override; UserSealKeyFile copies it out under the lock, so a test may set it while
// another thread reads it.
std::mutex g_key_file_mu;
fs::path g_key_file_override;

// Lets the context be freed on every return, including when a step in the chain of && fails
// partway.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { util::LoadedCrypto().EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Only reads and never creates; a file of any length but 32 bytes (31 or 33, say) is refused, and
// the bytes read are wiped first.
Result<std::string> ReadKey(const fs::path& key_file) {
  auto data = util::ReadFile(key_file);
  if (!data) return Error::Wrap("读取密钥文件失败: " + data.error().message(), data.error());
  if (data->size() != kKeySize) {
    util::Wipe(*data);
    return Error("密钥文件 " + key_file.string() + " 已损坏（长度不对）");
  }
  return data;
}

// Makes the key file when it is missing. A new key is written to a private temporary
// file and linked into place, so a racing process either wins or reads the winner's key.
Result<std::string> LoadOrCreateKey(const fs::path& key_file) {
  if (::access(key_file.c_str(), F_OK) == 0) return ReadKey(key_file);
  std::error_code ec;
  fs::path dir = key_file.parent_path();
  if (!dir.empty()) {
    fs::create_directories(dir, ec);
    if (ec) return Error("无法建立密钥文件夹 " + dir.string() + ": " + ec.message());
    ::chmod(dir.c_str(), 0700);
  }
  std::string key = util::RandomBytes(kKeySize);
  fs::path tmp = key_file;
  // A random suffix keeps two racing processes off the same temporary name, and O_EXCL refuses to
  // reuse a file that already exists.
  tmp += ".tmp-" + util::RandomHex(6);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    util::Wipe(key);
    return Error("无法建立密钥文件 " + tmp.string() + ": " + util::ErrnoText(errno));
  }
  bool ok =
      ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
  // Kept before close, which may change errno.
  int err = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(tmp.c_str());
    util::Wipe(key);
    return Error("无法写入密钥文件 " + tmp.string() + ": " + util::ErrnoText(err));
  }
  // Unlike rename, link fails with EEXIST when another process linked first; this key is then
  // dropped and the winner's key read. The temporary name is removed on every path.
  int linked = ::link(tmp.c_str(), key_file.c_str());
  err = errno;
  ::unlink(tmp.c_str());
  if (linked == 0) return key;
  util::Wipe(key);
  if (err == EEXIST) return ReadKey(key_file);
  return Error("无法建立密钥文件 " + key_file.string() + ": " + util::ErrnoText(err));
}

}  // namespace

Result<std::string> Protect(const fs::path& key_file, std::string_view plain,
                            std::string_view aad) {
  auto lib = util::LoadCrypto();
  if (!lib) return lib.error();
  const util::CryptoLib& c = **lib;
  auto key = LoadOrCreateKey(key_file);
  if (!key) return key.error();
  // The nonce is the first 12 bytes of the output and is new on each call; resize keeps them and
  // makes room for the ciphertext and the tag.
  std::string out = util::RandomBytes(kNonceSize);
  out.resize(kNonceSize + plain.size() + kTagSize);
  CipherCtx ctx(c.EVP_CIPHER_CTX_new());
  int len = 0;
  int total = 0;
  // Each step runs only when the one before succeeded; the aad goes in with a null output, so it
  // is authenticated but not encrypted.
  bool ok =
      ctx && c.EVP_EncryptInit_ex(ctx.get(), c.EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      c.EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
      c.EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, Bytes(*key), Bytes(out)) == 1 &&
      c.EVP_EncryptUpdate(ctx.get(), nullptr, &len, Bytes(aad), static_cast<int>(aad.size())) ==
          1 &&
      c.EVP_EncryptUpdate(ctx.get(), Bytes(out) + kNonceSize, &len, Bytes(plain),
                          static_cast<int>(plain.size())) == 1;
  total = len;
  // GCM writes no bytes at Final; the tag goes at kNonceSize + plain.size(), the last 16 bytes of
  // the output.
  ok = ok && c.EVP_EncryptFinal_ex(ctx.get(), Bytes(out) + kNonceSize + total, &len) == 1 &&
       c.EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                             Bytes(out) + kNonceSize + plain.size()) == 1;
  // Wiped before either return, so the key never outlives the call.
  util::Wipe(*key);
  if (!ok) return Error("AES-GCM 加密出错");
  return out;
}

Result<std::string> Unprotect(const fs::path& key_file, std::string_view blob,
                              std::string_view aad) {
  if (blob.size() < kNonceSize + kTagSize) return Error("数据无效（太短）");
  auto lib = util::LoadCrypto();
  if (!lib) return lib.error();
  const util::CryptoLib& c = **lib;
  auto key = ReadKey(key_file);
  if (!key) return key.error();
  size_t body = blob.size() - kNonceSize - kTagSize;
  std::string plain(body, '\0');
  // Copied out because the tag-setting call takes a writable buffer and the blob is read-only.
  std::string tag(blob.substr(kNonceSize + body));
  CipherCtx ctx(c.EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok =
      ctx && c.EVP_DecryptInit_ex(ctx.get(), c.EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      c.EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
      c.EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, Bytes(*key), Bytes(blob)) == 1 &&
      c.EVP_DecryptUpdate(ctx.get(), nullptr, &len, Bytes(aad), static_cast<int>(aad.size())) ==
          1 &&
      c.EVP_DecryptUpdate(ctx.get(), Bytes(plain), &len, Bytes(blob) + kNonceSize,
                          static_cast<int>(body)) == 1 &&
      c.EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, Bytes(tag)) == 1 &&
      c.EVP_DecryptFinal_ex(ctx.get(), Bytes(plain) + len, &len) == 1;
  util::Wipe(*key);
  // Plaintext that failed the tag check is wiped, so unauthenticated bytes are never handed back.
  if (!ok) {
    util::Wipe(plain);
    return Error("数据校验失败：不是用本机当前用户的密钥加密的，或已被改动");
  }
  return plain;
}

void SetUpForOpeningOnly() {
  util::SetCryptoInitOptions(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ADD_ALL_CIPHERS |
                             OPENSSL_INIT_NO_ADD_ALL_DIGESTS);
}

fs::path UserSealKeyFile() {
  {
    std::lock_guard lock(g_key_file_mu);
    if (!g_key_file_override.empty()) return g_key_file_override;
  }
  // A relative or empty XDG_CONFIG_HOME is ignored. The fallback is HOME, then the passwd entry,
  // then "/"; XDG_CONFIG_HOME=/x gives /x/tarnhold/seal.key.
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  fs::path base;
  if (xdg != nullptr && *xdg != '\0' && fs::path(xdg).is_absolute()) {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
      const passwd* pw = ::getpwuid(::getuid());
      home = pw != nullptr ? pw->pw_dir : "/";
    }
    base = fs::path(home) / ".config";
  }
  return base / "tarnhold" / "seal.key";
}

// An empty path makes UserSealKeyFile fall back to the default again.
void SetUserSealKeyFile(fs::path key_file) {
  std::lock_guard lock(g_key_file_mu);
  g_key_file_override = std::move(key_file);
}

}  // namespace th::platform
