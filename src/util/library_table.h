// Tables of functions from a shared library opened on first use with dlopen, for the
// libraries that only some runs need (libcurl, libzip, libcrypto): a run that never uses
// one does not pay for loading and relocating it and everything it pulls in.
//
// Each loader keeps its LoadedTable in a function-local static, so that the library is
// opened once per process and every later call answers the same table or the same
// failure. A library once opened stays loaded until the process ends.
#pragma once

#include <string_view>

#include "util/result.h"

namespace th::util {

template <typename Table>
struct LoadedTable {
  Table table;
  Error error;
  bool ok = false;

  Result<const Table*> Get() const {
    if (!ok) return error;
    return &table;
  }
};

// Opens `library` with every symbol it needs bound now and its own symbols kept out of
// the program's name space. On failure answers nullptr and sets `*error` to
// "<what>需要的库 <library> 不可用：<reason>".
void* OpenLibrary(const char* library, std::string_view what, Error* error);

// Sets `slot` to the function `name` of the library `handle`; false when it has none.
bool BindSymbol(void* handle, const char* name, void** slot);
template <typename Fn>
bool BindSymbol(void* handle, const char* name, Fn*& slot) {
  void* found = nullptr;
  bool ok = BindSymbol(handle, name, &found);
  slot = reinterpret_cast<Fn*>(found);
  return ok;
}

// "<what>需要的库 <library> 缺少函数 <name>".
Error MissingFunction(const char* library, std::string_view what, const char* name);

// Opens `library` and fills a table with `bind(handle, table)`, which answers the name of
// the first function it did not find, nullptr when it found them all. `what` names the
// part of the program that needs the library in the failure texts ("网络功能").
template <typename Table, typename Bind>
LoadedTable<Table> LoadTable(const char* library, std::string_view what, Bind&& bind) {
  LoadedTable<Table> out;
  void* handle = OpenLibrary(library, what, &out.error);
  if (handle == nullptr) return out;
  if (const char* missing = bind(handle, out.table); missing != nullptr) {
    out.error = MissingFunction(library, what, missing);
    return out;
  }
  out.ok = true;
  return out;
}

}  // namespace th::util
