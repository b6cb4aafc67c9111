// Sealing of single secrets for the current user, as "dpapi:" + base64 text.
//
// The prefix names the text format earlier versions wrote and other files keep; the
// protection itself is the platform's per-user data protection (platform/seal.h).
// Any text without the prefix counts as not sealed and stands for itself. Opened bytes
// are wiped as soon as they have been turned into the returned text.
// Every function is safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace th::secret {

inline constexpr std::string_view kSealPrefix = "dpapi:";

// The fixed error of a sealed value that cannot be opened here (another computer or
// user, or a damaged text). Compare with Error::Is.
const Error& ErrUnreadable();
// The fixed error of a "secrets.json" that is not a JSON object of texts.
const Error& ErrMalformed();

// "" → "" (nothing protected). A protect failure: "加密失败: " + the system error.
Result<std::string> Seal(std::string_view plain);
// A text that is not sealed comes back unchanged. Bad base64: ErrUnreadable(); an
// unprotect failure: ErrUnreadable() wrapped, with the system error in "（…）".
Result<std::string> Unseal(std::string_view text);
bool IsSealed(std::string_view text);
// Whether Unseal would succeed; for sealed texts the answer is kept per text for the
// life of the process.
bool Readable(std::string_view text);

}  // namespace th::secret
