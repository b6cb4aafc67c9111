// libzip, loaded on first use with dlopen: only handover packs, modpacks and the reading of
// jars need it (world backups write and read their zips themselves), and it brings
// libcrypto and libbz2 with it, whose loading and relocation were a tenth of every start.
//
// The table holds one pointer per libzip function the program calls, named as the
// function without its "zip_" prefix (libzip.fread(...)); types, constants and
// declarations come from libzip's own header. Loading happens once per process; later
// calls return the same table or the same failure. The library stays loaded until the
// process ends.
#pragma once

#include <zip.h>

#include "util/result.h"

namespace th::platform {

// The libzip functions the program uses.
// clang-format off
#define TH_ZIP_FUNCTIONS(X) \
  X(open) \
  X(fdopen) \
  X(open_from_source) \
  X(close) \
  X(discard) \
  X(get_error) \
  X(get_num_entries) \
  X(get_name) \
  X(name_locate) \
  X(stat_init) \
  X(stat_index) \
  X(fopen_index) \
  X(fread) \
  X(fclose) \
  X(file_get_error) \
  X(file_add) \
  X(file_set_dostime) \
  X(file_set_mtime) \
  X(file_get_external_attributes) \
  X(file_set_external_attributes) \
  X(set_file_compression) \
  X(source_function) \
  X(source_function_create) \
  X(source_buffer_create) \
  X(source_free) \
  X(source_make_command_bitmap) \
  X(error_init) \
  X(error_init_with_code) \
  X(error_fini) \
  X(error_set) \
  X(error_strerror) \
  X(error_to_data)
// clang-format on

struct ZipLib {
#define TH_ZIP_MEMBER(name) decltype(&::zip_##name) name = nullptr;
  TH_ZIP_FUNCTIONS(TH_ZIP_MEMBER)
#undef TH_ZIP_MEMBER
};

// The table, loading libzip.so.4 on the first call. Fails when the library or one of
// its functions is missing.
Result<const ZipLib*> LoadZip();

// The table, for code that called LoadZip() successfully before (which holds for any
// code given an open archive or a file in one).
inline const ZipLib& LoadedZip() { return **LoadZip(); }

}  // namespace th::platform
