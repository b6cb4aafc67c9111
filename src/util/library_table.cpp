/*
 * Opens shared libraries with dlopen and binds their functions with dlsym, building the failure
 * texts that LoadTable in the header keeps when either step fails.
 */
#include "util/library_table.h"

#include <dlfcn.h>
#include <fmt/format.h>

namespace th::util {

void* OpenLibrary(const char* library, std::string_view what, Error* error) {
  void* handle = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // Read at once, since any later dl call would replace the message; it may be null.
    const char* why = ::dlerror();
    *error = Error(
        fmt::format("{}需要的库 {} 不可用：{}", what, library, why != nullptr ? why : "未知原因"));
  }
  return handle;
}

bool BindSymbol(void* handle, const char* name, void** slot) {
  *slot = ::dlsym(handle, name);
  return *slot != nullptr;
}

Error MissingFunction(const char* library, std::string_view what, const char* name) {
  return Error(fmt::format("{}需要的库 {} 缺少函数 {}", what, library, name));
}

}  // namespace th::util
