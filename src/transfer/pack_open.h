// Opening a pack for reading, shared by the manifest readers and the unpacker.
#pragma once

#include <string>

#include "transfer/pack_zip.h"
#include "util/result.h"
#include "zip/handle.h"

namespace th::transfer {

// Opens the pack read-only after its end records have been checked to declare at most
// kMaxArchiveEntries entries. The error carries the cause's text only (callers wrap
// it in their own message).
Result<zip::ZipPtr> openPack(const std::string& path);

using zip::entryKind;

}  // namespace th::transfer
