// The portable Java runtimes this application keeps in its own data root: one folder
// "java-<major>" per major inside the runtimes folder, each with its program in "bin".
//
// A RuntimeFolder only names and reads these folders; it is a cheap value that any
// thread may use. The free functions use the application's runtimes folder and the
// host platform (call them after app::Init).
#pragma once

#include <string>
#include <vector>

#include "java/java_platform.h"
#include "util/json.h"

namespace th::java {

// One portable runtime.
struct Info {
  int Major = 0;
  std::string Path;  // full path of its program

  bool operator==(const Info&) const = default;
};

// {"major": ..., "path": ...}
OrderedJson ToJson(const Info& info);

class RuntimeFolder {
 public:
  RuntimeFolder(std::string root, JavaPlatform platform)
      : root_(std::move(root)), platform_(std::move(platform)) {}

  const std::string& root() const { return root_; }
  const JavaPlatform& platform() const { return platform_; }

  // "<root>/java-<major>".
  std::string Dir(int major) const;
  // "<root>/java-<major>/bin/<program>".
  std::string Exe(int major) const;
  // Exe exists and is not a folder.
  bool IsInstalled(int major) const;
  // Every installed runtime, lowest major first; empty when the folder is unreadable.
  std::vector<Info> Installed() const;

 private:
  std::string root_;
  JavaPlatform platform_;
};

// The application's runtimes folder on the host platform.
RuntimeFolder AppRuntimes();

std::string Dir(int major);
std::string Exe(int major);
bool IsInstalled(int major);
std::vector<Info> Installed();

}  // namespace th::java
