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

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

// The path of `file` in the folder of the running executable; parts that ship with the
// program are looked for there.
Result<std::string> BesideExecutable(std::string_view file);

}  // namespace th::platform
