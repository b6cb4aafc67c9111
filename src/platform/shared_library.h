// Shared libraries opened at run time (dlopen), for the parts of the program that only
// some runs need: their libraries, and everything those pull in, then load only in the
// runs that use them (the desktop window; a sound library when sound is first wanted).
//
// A library once opened stays loaded until the process ends: toolkits start threads of
// their own and cannot be unloaded safely, so SharedLibrary never closes its handle.
// Any thread may open libraries and look symbols up.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace th::platform {

class SharedLibrary {
 public:
  // Opens `name`: a path, or a file name the dynamic linker looks up in the usual places
  // ("libpulse.so.0"). Every symbol the library needs is bound here, so that a missing
  // one fails now rather than at a call; its own symbols stay out of the program's global
  // name space. Fails with the dynamic linker's message.
  static Result<SharedLibrary> Open(const std::string& name);

  // The address of the symbol `name` in the library, or nullptr.
  void* Find(const char* name) const;
  // The same as a function pointer of type `Fn*`.
  template <typename Fn>
  Fn* FindFunction(const char* name) const {
    return reinterpret_cast<Fn*>(Find(name));
  }
  // Sets `slot` to the function `name`; false when the library has none.
  template <typename Fn>
  bool Bind(Fn*& slot, const char* name) const {
    slot = FindFunction<Fn>(name);
    return slot != nullptr;
  }

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

// Opens `library` and fills a `Table` of its functions: `bind_all(library, table)` binds
// each one and answers the name of the first that is missing, nullptr when none is.
// `what` names the library in the failure texts ("解压需要的库"). The libraries loaded on
// first use keep the result in a static, so that they are opened once per process.
template <typename Table, typename BindAll>
Result<Table> BindLibrary(const std::string& library, std::string_view what,
                          BindAll&& bind_all) {
  Result<SharedLibrary> handle = SharedLibrary::Open(library);
  if (!handle) return Error(std::string(what) + "不可用：" + handle.error().message());
  Table table;
  if (const char* missing = bind_all(*handle, table); missing != nullptr) {
    return Error(std::string(what) + " " + library + " 缺少函数 " + missing);
  }
  return table;
}

// The path of `file` in the folder of the running executable; parts that ship with the
// program are looked for there.
Result<std::string> BesideExecutable(std::string_view file);

}  // namespace th::platform
