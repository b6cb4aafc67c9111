/*
 * Wraps dlopen and dlsym: Open binds every symbol at once and keeps them out of the global name
 * space, Find looks one symbol up, and BesideExecutable joins a file name onto the executable's
 * folder.
 */
#include "platform/shared_library.h"

#include <dlfcn.h>

#include <filesystem>

#include "platform/system_info.h"

namespace th::platform {

Result<SharedLibrary> SharedLibrary::Open(const std::string& name) {
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlerror may give null, hence the fallback text.
    const char* why = ::dlerror();
    return Error("无法加载 " + name + "：" + (why != nullptr ? why : "未知原因"));
  }
  return SharedLibrary(handle);
}

void* SharedLibrary::Find(const char* name) const { return ::dlsym(handle_, name); }

Result<std::string> BesideExecutable(std::string_view file) {
  Result<std::string> exe = ExecutablePath();
  if (!exe) return exe.error();
  // An executable at /opt/app/bin/th and "x.so" give /opt/app/bin/x.so.
  return (std::filesystem::path(*exe).parent_path() / file).string();
}

}  // namespace th::platform
