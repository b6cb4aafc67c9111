/*
 * Builds inputs for the java tests: fake java executables written as shell scripts that print a
 * version banner to stderr, archives assembled in memory with libarchive, a standard runtime
 * layout, and a whole-file reader. ArchiveBytes does the packing, WriteArchive saves its output to
 * disk, and RuntimeEntries supplies the entries most tests pack.
 */
#include "java/fixture.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "util/files.h"

namespace th::java::test {

namespace {

// Creates missing parent folders. fs::permissions then sets exactly 0755, whatever mode the file
// ended up with when written.
void WriteScript(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(util::WriteFile(path, text, 0755).ok());
  fs::permissions(path, fs::perms(0755));
}

}  // namespace

// The quoted 'BANNER' heredoc delimiter stops the shell from expanding $ or backticks in the
// banner. The banner must end with a newline so the delimiter stands on its own line.
void WriteFakeJava(const fs::path& path, const std::string& banner, int exit_code) {
  WriteScript(path, "#!/bin/sh\ncat >&2 <<'BANNER'\n" + banner + "BANNER\nexit " +
                        std::to_string(exit_code) + "\n");
}

// The script backgrounds a 30-second sleep, writes that child's pid into pid_file, and waits, so
// it stays running until the sleep ends.
void WriteHangingJava(const fs::path& path, const fs::path& pid_file) {
  WriteScript(path, "#!/bin/sh\nsleep 30 &\necho $! > '" + pid_file.string() + "'\nwait\n");
}

void MakeJavaHome(const fs::path& home, const std::string& banner) {
  WriteFakeJava(home / "bin" / "java", banner);
}

// The write callback appends each block to the std::string passed as client data, so the whole
// archive builds up in out. A zip gets the zip format alone; a tar.gz gets a gzip filter over
// pax-restricted tar.
std::string ArchiveBytes(const std::vector<Entry>& entries, bool zip) {
  std::string out;
  archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
  }
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* data, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(data)->append(static_cast<const char*>(buf), n);
        return la_ssize_t(n);
      },
      nullptr);
  for (const Entry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, e.mode);
    switch (e.kind) {
      case Entry::kFile:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, la_int64_t(e.content.size()));
        break;
      case Entry::kDir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case Entry::kSymlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.link.c_str());
        break;
      case Entry::kHardlink:
        // A hardlink is written as a regular entry carrying a hardlink target, with no size and no
        // data.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.link.c_str());
        break;
    }
    archive_write_header(a, entry);
    // Only non-empty files get data; directories, links and empty files consist of a header alone.
    if (e.kind == Entry::kFile && !e.content.empty()) {
      archive_write_data(a, e.content.data(), e.content.size());
    }
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

void WriteArchive(const fs::path& path, const std::vector<Entry>& entries, bool zip) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(util::WriteFile(path, ArchiveBytes(entries, zip)).ok());
}

std::vector<Entry> RuntimeEntries(const std::string& top, const std::string& banner) {
  // An empty top puts the entries at the archive root with no folder entry; otherwise "top/" comes
  // first. The release text is always 21.0.3, whatever banner is given.
  std::string prefix = top.empty() ? "" : top + "/";
  std::vector<Entry> out;
  if (!top.empty()) out.push_back({.name = prefix, .kind = Entry::kDir, .mode = 0755});
  out.push_back({.name = prefix + "bin/", .kind = Entry::kDir, .mode = 0755});
  out.push_back({.name = prefix + "bin/java",
                 .content = "#!/bin/sh\ncat >&2 <<'BANNER'\n" + banner + "BANNER\n",
                 .mode = 0755});
  out.push_back({.name = prefix + "release", .content = "JAVA_VERSION=\"21.0.3\"\n"});
  return out;
}

std::string ReadAll(const fs::path& path) {
  // Reads in binary mode, so the bytes come back unchanged.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace th::java::test
