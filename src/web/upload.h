// Uploads: a multipart form received under a size limit, its small parts in memory and
// the rest in anonymous temporary files, and the stored copy of an uploaded file.
//
// parseUpload reads the form of one request after the operation's access check. A body
// whose declared length is over the limit is refused before a byte of it is read; a body
// that grows over it while arriving is refused as soon as it does. At most
// UploadOptions::memory bytes of a form, and at most the UploadMemory's total of all
// forms being received together, are held in memory; a file part that would go beyond
// either goes to an anonymous temporary file, which the system removes when the Form is
// destroyed (or when the process ends), so nothing is left behind on any path. A Form
// belongs to the request's thread and lives until the request ends; UploadMemory is
// shared by all request threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace th::platform {
class AnonFile;
}

namespace th::web {

class Exchange;

// Room for the form's other fields and the multipart framing beside the file.
inline constexpr uint64_t kUploadSlack = 1 << 20;

// The plain fields of one form together (names and values), in bytes.
inline constexpr size_t kFormValueBytes = 1 << 20;

// The memory that every form being received holds together. File parts take it in
// blocks while it has room and give it back when they move to a temporary file or the
// form goes; plain fields take it byte by byte. Thread-safe.
class UploadMemory {
 public:
  explicit UploadMemory(size_t total) : total_(total) {}
  // Takes `n` bytes when at least `keep` bytes stay free afterwards; false otherwise
  // (nothing taken).
  bool Take(size_t n, size_t keep = 0);
  void Give(size_t n);
  size_t total() const { return total_; }
  // Bytes taken now, and the most ever taken at once.
  size_t held() const { return held_.load(); }
  size_t peak() const { return peak_.load(); }

 private:
  const size_t total_;
  std::atomic<size_t> held_{0};
  std::atomic<size_t> peak_{0};
};

// The memory that all uploads of the process share: 64 MiB.
UploadMemory& SharedUploadMemory();

struct UploadOptions {
  // Bytes of one form held in memory (values and small files together).
  size_t memory = 64u << 20;
  // Where file parts that do not fit in memory go: a folder on the disk that receives
  // the stored copies, so that storing can name the file instead of copying it. "":
  // the data root's cache folder.
  std::string temp_dir;
  // The memory shared with the other forms; nullptr: SharedUploadMemory().
  UploadMemory* shared = nullptr;
};

// One uploaded file.
class FormFile {
 public:
  FormFile();
  ~FormFile();
  FormFile(FormFile&&) noexcept;
  FormFile& operator=(FormFile&&) noexcept;

  // The client's file name without folder part (never empty: a part sent without a
  // file name is a plain field).
  const std::string& fileName() const { return file_name_; }
  uint64_t size() const;

  // Whether the content lies in memory (else in a temporary file).
  bool inMemory() const { return spill_ == nullptr; }

  // Stores the content at `path`. exclusive: `path` must not exist yet (never replaced);
  // otherwise an existing file is replaced. Failures carry code 500: creating the file
  // fails with "保存上传文件失败: %w"; writing it fails the same way, and the partly
  // written file is removed. ErrUploadNameTaken() in the chain: `path` existed.
  Status SaveAs(const std::string& path, bool exclusive) const;

 private:
  friend class FormCollector;
  // Stores the content at `path`, which must not exist yet.
  Status SaveNew(const std::string& path) const;

  std::string file_name_;
  // The content while in memory: blocks of a fixed capacity, so that what is held is
  // exactly what was counted (a growing string would double past its limit).
  std::vector<std::string> blocks_;
  uint64_t memory_size_ = 0;
  std::unique_ptr<platform::AnonFile> spill_;
};

// The fixed error of FormFile::SaveAs(exclusive) when the name is taken.
const Error& ErrUploadNameTaken();

// Creates the folder `dir` where stored uploads wait, with its parents. Failure: code
// 500 "创建上传文件夹失败: %w".
Status MakeUploadDir(const std::string& dir);

// Stores `file` in `dir` under a name no other upload can take: name_at(stamp), created
// exclusively; while that name exists, the stamp moves on by one. The stored path.
Result<std::string> StoreUpload(const FormFile& file, const std::string& dir, int64_t stamp,
                                const std::function<std::string(int64_t)>& name_at);

class Form {
 public:
  Form() = default;
  ~Form();
  Form(const Form&) = delete;
  Form& operator=(const Form&) = delete;

  // The first value of a plain field of that name; nullptr when the form has none.
  const std::string* Value(std::string_view name) const;
  // The first file of that name; nullptr when the form has none.
  const FormFile* File(std::string_view name) const;

 private:
  friend class FormCollector;
  std::multimap<std::string, std::string, std::less<>> values_;
  std::multimap<std::string, FormFile, std::less<>> files_;
  // What the form holds of the shared memory, given back when it goes.
  UploadMemory* shared_ = nullptr;
  size_t taken_ = 0;
};

// A field of the form, or the URL query's value when the form has no field of that
// name ("" when neither has it).
std::string FormValue(const Form& form, const Exchange& ex, std::string_view name);

// Reads the request's multipart form under `limit` bytes for the file (plus
// kUploadSlack for the rest). Over it, declared or while arriving: code 413 with
// `too_large`. A body that is not a multipart form, or a broken one: code 400
// "上传解析失败: %w". A temporary file that cannot be written: code 500.
Result<std::unique_ptr<Form>> parseUpload(Exchange& ex, uint64_t limit, std::string_view too_large,
                                          const UploadOptions& options);

// parseUpload, then the form's file "file" (none: code 400 with `missing`). The form is
// kept in *form, which must outlive the use of the file.
Result<const FormFile*> receiveFile(Exchange& ex, uint64_t limit, std::string_view too_large,
                                    std::string_view missing, const UploadOptions& options,
                                    std::unique_ptr<Form>* form);

}  // namespace th::web
