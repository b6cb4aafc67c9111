// Uploads: a multipart form received under a size limit, its small parts in memory and
// the rest in anonymous temporary files, and the stored copy of an uploaded file.
//
// parseUpload reads the form of one request after the operation's access check. A body
// whose declared length is over the limit is refused before a byte of it is read; a body
// that grows over it while arriving is refused as soon as it does. At most
// UploadOptions::memory bytes of a form are held in memory; file parts beyond that go to
// anonymous temporary files, which the system removes when the Form is destroyed (or
// when the process ends), so nothing is left behind on any path. A Form belongs to the
// request's thread and lives until the request ends.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.h"

namespace th::platform {
class AnonFile;
}

namespace th::web {

class Exchange;

// Room for the form's other fields and the multipart framing beside the file.
inline constexpr uint64_t kUploadSlack = 1 << 20;

struct UploadOptions {
  // Bytes of one form held in memory (values and small files together).
  size_t memory = 64u << 20;
  // Where file parts that do not fit in memory go: a folder on the disk that receives
  // the stored copies, so that storing can name the file instead of copying it. "":
  // the data root's cache folder.
  std::string temp_dir;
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

  // Stores the content at `path`. exclusive: `path` must not exist yet (never replaced);
  // otherwise an existing file is replaced. Failures carry code 500: creating the file
  // fails with the system's error text; writing it fails with "保存上传文件失败: %w",
  // and the partly written file is removed.
  Status SaveAs(const std::string& path, bool exclusive) const;

 private:
  friend class FormCollector;
  // Stores the content at `path`, which must not exist yet.
  Status SaveNew(const std::string& path) const;

  std::string file_name_;
  std::string memory_;
  std::unique_ptr<platform::AnonFile> spill_;
};

class Form {
 public:
  // The first value of a plain field of that name; nullptr when the form has none.
  const std::string* Value(std::string_view name) const;
  // The first file of that name; nullptr when the form has none.
  const FormFile* File(std::string_view name) const;

 private:
  friend class FormCollector;
  std::multimap<std::string, std::string, std::less<>> values_;
  std::multimap<std::string, FormFile, std::less<>> files_;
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
