// libarchive, loaded on first use with dlopen: only unpacking a downloaded Java runtime
// or frp release needs it, and it brings about ten libraries of its own (XML, ICU, the
// compressors), so that the program's start does not pay for them in every run.
//
// The table holds one pointer per libarchive function the program calls, named as the
// function; the declarations come from libarchive's own headers. Loading happens once
// per process (later calls return the same table or the same failure); the library
// stays loaded until the process ends.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include "util/result.h"

namespace th::platform {

// The libarchive functions the program uses.
// clang-format off
#define TH_ARCHIVE_FUNCTIONS(X) \
  X(archive_read_new) \
  X(archive_read_free) \
  X(archive_read_support_filter_all) \
  X(archive_read_support_format_all) \
  X(archive_read_open_filename) \
  X(archive_read_next_header) \
  X(archive_read_data) \
  X(archive_read_data_block) \
  X(archive_error_string) \
  X(archive_entry_pathname) \
  X(archive_entry_pathname_utf8) \
  X(archive_entry_hardlink) \
  X(archive_entry_hardlink_utf8) \
  X(archive_entry_symlink) \
  X(archive_entry_symlink_utf8) \
  X(archive_entry_filetype) \
  X(archive_entry_perm)
// clang-format on

struct ArchiveLib {
#define TH_ARCHIVE_MEMBER(name) decltype(&::name) name = nullptr;
  TH_ARCHIVE_FUNCTIONS(TH_ARCHIVE_MEMBER)
#undef TH_ARCHIVE_MEMBER
};

// The table, loading libarchive.so.13 on the first call. Fails when the library or one
// of its functions is missing.
Result<const ArchiveLib*> LoadArchive();

// The table, for code that called LoadArchive() successfully before.
inline const ArchiveLib& LoadedArchive() { return **LoadArchive(); }

}  // namespace th::platform
