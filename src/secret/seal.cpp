/*
 * Seals single secrets into prefixed base64 text using the platform's per-user protection, and
 * opens them again. The same entropy value is bound in both directions. Seal and Unseal wrap
 * platform::Protect and Unprotect around the user's seal key file. Readable answers whether Unseal
 * would succeed and remembers each sealed text's answer under a mutex, so repeated checks reuse
 * the stored result.
 */
#include "secret/seal.h"

#include <mutex>
#include <unordered_map>

#include "platform/seal.h"
#include "platform/words.h"
#include "util/crypto.h"

namespace th::secret {

namespace {

// Authenticated with every sealed value, the same for sealing and opening.
constexpr std::string_view kEntropy = "Pelkrova/umbral/x4";

std::mutex g_readable_mu;
std::unordered_map<std::string, bool>& ReadableCache() {
  // The map is allocated once and never destroyed, so it stays usable even for calls made while
  // statics are being torn down.
  static auto* cache = new std::unordered_map<std::string, bool>();
  return *cache;
}

}  // namespace

const Error& ErrUnreadable() {
  static const Error e = Error::Fixed(fmt::format(
      "保存的密钥读不出来。可能换了电脑或 {}。请重新填写。", platform::SystemWords().account));
  return e;
}

const Error& ErrMalformed() {
  static const Error e = Error::Fixed("格式不对");
  return e;
}

bool IsSealed(std::string_view text) { return text.starts_with(kSealPrefix); }

Result<std::string> Seal(std::string_view plain) {
  // An empty secret stays empty and never gets the prefix, so IsSealed is false for it.
  if (plain.empty()) return std::string();
  std::string work(plain);
  auto blob = platform::Protect(platform::UserSealKeyFile(), work, kEntropy);
  // The working copy is wiped before the result is checked, so the plain text is cleared on
  // failure as well as on success.
  util::Wipe(work);
  if (!blob) return Error::Wrap("加密失败: " + blob.error().message(), blob.error());
  return std::string(kSealPrefix) + util::Base64Encode(*blob);
}

Result<std::string> Unseal(std::string_view text) {
  if (!IsSealed(text)) return std::string(text);
  auto blob = util::Base64Decode(text.substr(kSealPrefix.size()));
  if (!blob) return ErrUnreadable();
  auto opened = platform::Unprotect(platform::UserSealKeyFile(), *blob, kEntropy);
  if (!opened) {
    // The platform message goes inside the brackets, but the wrapped cause is ErrUnreadable, so
    // Error::Is sees the same error here as for bad base64.
    return Error::Wrap(ErrUnreadable().message() + "（" + opened.error().message() + "）",
                       ErrUnreadable());
  }
  return std::move(*opened);
}

bool Readable(std::string_view text) {
  if (!IsSealed(text)) return true;
  std::string key(text);
  {
    std::lock_guard lock(g_readable_mu);
    auto it = ReadableCache().find(key);
    if (it != ReadableCache().end()) return it->second;
  }
  // The lock is released while opening, so two threads may open the same text at once; both then
  // store the same answer. The opened bytes only show success and are wiped at once.
  bool ok = false;
  if (auto blob = util::Base64Decode(text.substr(kSealPrefix.size()))) {
    if (auto opened = platform::Unprotect(platform::UserSealKeyFile(), *blob, kEntropy)) {
      util::Wipe(*opened);
      ok = true;
    }
  }
  std::lock_guard lock(g_readable_mu);
  ReadableCache()[key] = ok;
  return ok;
}

}  // namespace th::secret
