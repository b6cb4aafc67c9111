// Text of a server's configuration files: how a file looked on disk (encoding, byte-order
// mark, line ends), turning its bytes into editable text and the text back into bytes of
// the same shape, and the redactor placeholders that must never be written back.
//
// The configuration operations read a file, let a caller change the text and write it
// back; a GBK file must stay GBK, a file with CRLF ends keeps them, and a UTF-8 file
// with a byte-order mark keeps the mark. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ops/catalog/server_files.h"  // decodeText, fmtSize
#include "util/result.h"

namespace th::ops::catalog {

// What a configuration file looked like on disk.
struct textFormat {
  bool gbk = false;   // the bytes after an optional byte-order mark are not valid UTF-8
  bool bom = false;   // the file began with the UTF-8 byte-order mark EF BB BF
  bool crlf = false;  // the bytes contain a CR followed by an LF
};

// The format of a file's bytes.
textFormat sniffText(std::string_view raw);

// Whether decodeText keeps every byte: the bytes after an optional byte-order mark are
// UTF-8 or GBK. Otherwise some became "?" and writing the text back would change them.
bool decodesLosslessly(std::string_view raw);

// decodeText with every CRLF turned into LF: the text an edit works on.
std::string decodeConfig(std::string_view raw);

// The bytes of `text` in `format`: CRLF line ends when the file had them, GBK for a GBK
// file (a character GBK cannot hold is code 400), the byte-order mark for a UTF-8 file
// that had one (never for GBK), else plain UTF-8.
Result<std::string> encodeConfig(const textFormat& format, std::string_view text);

// Whether an edit's `find` holds something the redactor put into what an AI was shown:
// one of the placeholders, or a whole masked secret line.
bool hasPlaceholder(std::string_view find);

// The placeholders that `next` holds and `old` did not, in their fixed order; "***"
// when `next` has more masked secret lines than `old`.
std::vector<std::string> newPlaceholders(std::string_view old_text, std::string_view next);

}  // namespace th::ops::catalog
