#include "web/upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <optional>

#include "app/paths.h"
#include "ops/error.h"
#include "platform/anon_file.h"
#include "util/crypto.h"
#include "util/files.h"
#include "web/exchange.h"
#include "web/http.h"
#include "web/multipart.h"

namespace th::web {

namespace {

constexpr size_t kReadChunk = 64 * 1024;
// Parts of one form that may wait in temporary files (each holds a descriptor).
constexpr int kMaxSpilledFiles = 8;

Error SystemError(const std::string& path, int err) {
  return Error(path + ": " + util::ErrnoText(err), 500);
}

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error(util::ErrnoText(n < 0 ? errno : ENOSPC));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// The length the request declares, when it declares one.
std::optional<uint64_t> DeclaredLength(const Exchange& ex) {
  const std::string v = ex.Header("Content-Length");
  if (v.empty()) return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // A value past every limit still counts as over it.
  if (ec == std::errc::result_out_of_range) return UINT64_MAX;
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

}  // namespace

// ---- FormFile ----

FormFile::FormFile() = default;
FormFile::~FormFile() = default;
FormFile::FormFile(FormFile&&) noexcept = default;
FormFile& FormFile::operator=(FormFile&&) noexcept = default;

uint64_t FormFile::size() const { return spill_ ? spill_->size() : memory_.size(); }

Status FormFile::SaveAs(const std::string& path, bool exclusive) const {
  if (exclusive) return SaveNew(path);
  // A new file of its own, then renamed over the old one: the old file may even be
  // this very content (named earlier), which a truncation would destroy.
  const std::string part = path + ".part-" + util::RandomHex(8);
  if (Status s = SaveNew(part); !s) return s;
  if (::rename(part.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(part.c_str());
    return Error("保存上传文件失败: " + path + ": " + util::ErrnoText(err), 500);
  }
  return Ok();
}

Status FormFile::SaveNew(const std::string& path) const {
  if (spill_) {
    // On the same disk the temporary file simply gets its name.
    Result<bool> linked = spill_->LinkAs(path);
    if (!linked) return Error(linked.error().message(), 500);
    if (*linked) return Ok();
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return SystemError(path, errno);
  Status copied = Ok();
  if (!spill_) {
    copied = WriteAll(fd, memory_);
  } else {
    std::string piece(kReadChunk, '\0');
    for (uint64_t at = 0; copied && at < spill_->size();) {
      ssize_t n = ::pread(spill_->fd(), piece.data(), piece.size(), static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        copied = Error(util::ErrnoText(n < 0 ? errno : EIO));
        break;
      }
      copied = WriteAll(fd, std::string_view(piece.data(), static_cast<size_t>(n)));
      at += static_cast<uint64_t>(n);
    }
  }
  if (::close(fd) != 0 && copied) copied = Error(util::ErrnoText(errno));
  if (!copied) {
    ::unlink(path.c_str());
    return ops::Wrapf(500, copied.error(), "保存上传文件失败: {}", copied.error().message());
  }
  return Ok();
}

// ---- Form ----

const std::string* Form::Value(std::string_view name) const {
  auto it = values_.find(name);
  return it == values_.end() ? nullptr : &it->second;
}

const FormFile* Form::File(std::string_view name) const {
  auto it = files_.find(name);
  return it == files_.end() ? nullptr : &it->second;
}

std::string FormValue(const Form& form, const Exchange& ex, std::string_view name) {
  if (const std::string* v = form.Value(name)) return *v;
  return ex.Query(name);
}

// Puts the parts of a form where they belong: values and small files in memory, the
// rest in temporary files.
class FormCollector : public PartSink {
 public:
  FormCollector(Form& form, const UploadOptions& o)
      : form_(form), temp_dir_(o.temp_dir.empty() ? app::CacheDir() : o.temp_dir),
        memory_left_(o.memory) {}

  Status Begin(const PartHeader& h) override {
    name_ = h.name;
    value_.clear();
    file_.reset();
    if (!name_.empty() && !h.fileName.empty()) {
      file_.emplace();
      file_->file_name_ = h.fileName;
    }
    return Ok();
  }

  Status Data(std::string_view bytes) override {
    if (name_.empty()) return Ok();  // a part of no field
    if (!file_) {
      if (bytes.size() > memory_left_) return Error("表单字段太大");
      memory_left_ -= bytes.size();
      value_.append(bytes);
      return Ok();
    }
    if (file_->spill_) return Spill(bytes);
    if (bytes.size() <= memory_left_) {
      memory_left_ -= bytes.size();
      file_->memory_.append(bytes);
      return Ok();
    }
    // Past the memory: the whole part goes to a temporary file.
    if (++spilled_ > kMaxSpilledFiles) return Error("表单里的文件太多");
    auto spill = platform::AnonFile::Create(temp_dir_);
    if (!spill) return ops::Wrapf(500, spill.error(), "上传暂存失败: {}", spill.error().message());
    file_->spill_ = std::move(*spill);
    memory_left_ += file_->memory_.size();
    std::string held = std::move(file_->memory_);
    file_->memory_.clear();
    if (Status s = Spill(held); !s) return s;
    return Spill(bytes);
  }

  Status End() override {
    if (name_.empty()) return Ok();
    if (file_) {
      form_.files_.emplace(name_, std::move(*file_));
      file_.reset();
    } else {
      form_.values_.emplace(name_, std::move(value_));
      value_.clear();
    }
    return Ok();
  }

 private:
  Status Spill(std::string_view bytes) {
    if (Status s = file_->spill_->Write(bytes); !s) {
      return ops::Wrapf(500, s.error(), "上传暂存失败: {}", s.error().message());
    }
    return Ok();
  }

  Form& form_;
  const std::string temp_dir_;
  size_t memory_left_;
  int spilled_ = 0;
  std::string name_;
  std::string value_;
  std::optional<FormFile> file_;
};

Result<std::unique_ptr<Form>> parseUpload(Exchange& ex, uint64_t limit, std::string_view too_large,
                                          const UploadOptions& options) {
  const uint64_t allowance = limit + kUploadSlack;
  auto over = [&] { return Error(std::string(too_large), 413); };
  auto broken = [](const Error& cause) -> Error {
    if (cause.code() != 0 && cause.code() != 400) return cause;
    return ops::Wrapf(400, cause, "上传解析失败: {}", cause.message());
  };
  if (std::optional<uint64_t> declared = DeclaredLength(ex); declared && *declared > allowance) {
    return over();
  }
  Result<std::string> boundary = FormBoundary(ex.Header("Content-Type"));
  if (!boundary) return broken(boundary.error());

  auto form = std::make_unique<Form>();
  FormCollector collector(*form, options);
  MultipartParser parser(*boundary, collector);
  std::string chunk(kReadChunk, '\0');
  uint64_t total = 0;
  while (ex.req.body != nullptr && !parser.done()) {
    Result<size_t> n = ex.req.body->ReadSome(chunk.data(), chunk.size());
    if (!n) return broken(n.error());
    if (*n == 0) break;
    total += *n;
    if (total > allowance) return over();
    if (Status s = parser.Feed(std::string_view(chunk.data(), *n)); !s) return broken(s.error());
  }
  if (Status s = parser.Finish(); !s) return broken(s.error());
  return form;
}

Result<const FormFile*> receiveFile(Exchange& ex, uint64_t limit, std::string_view too_large,
                                    std::string_view missing, const UploadOptions& options,
                                    std::unique_ptr<Form>* form) {
  auto parsed = parseUpload(ex, limit, too_large, options);
  if (!parsed) return parsed.error();
  *form = std::move(*parsed);
  const FormFile* file = (*form)->File("file");
  if (file == nullptr) return Error(std::string(missing), 400);
  return file;
}

}  // namespace th::web
