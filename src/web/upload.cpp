#include "web/upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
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
// The unit in which file parts take memory.
constexpr size_t kBlock = 64 * 1024;
// Parts of one form that may wait in temporary files (each holds a descriptor).
constexpr int kMaxSpilledFiles = 8;
// Attempts of StoreUpload at a free name before it gives up.
constexpr int kStoreAttempts = 10000;

Error SaveError(const std::string& path, int err) {
  Error cause(path + ": " + util::ErrnoText(err));
  if (err == EEXIST) cause = Error::Wrap(cause.message(), ErrUploadNameTaken());
  return Error::Wrap("保存上传文件失败: " + cause.message(), cause, 500);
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

// ---- UploadMemory ----

bool UploadMemory::Take(size_t n, size_t keep) {
  size_t held = held_.load();
  do {
    if (held > total_ || total_ - held < n || total_ - held - n < keep) return false;
  } while (!held_.compare_exchange_weak(held, held + n));
  size_t peak = peak_.load();
  while (held + n > peak && !peak_.compare_exchange_weak(peak, held + n)) {
  }
  return true;
}

void UploadMemory::Give(size_t n) { held_.fetch_sub(n); }

UploadMemory& SharedUploadMemory() {
  static UploadMemory shared(64u << 20);
  return shared;
}

const Error& ErrUploadNameTaken() {
  static const Error taken = Error::Fixed("这个名字已经有文件了");
  return taken;
}

// ---- FormFile ----

FormFile::FormFile() = default;
FormFile::~FormFile() = default;
FormFile::FormFile(FormFile&&) noexcept = default;
FormFile& FormFile::operator=(FormFile&&) noexcept = default;

uint64_t FormFile::size() const { return spill_ ? spill_->size() : memory_size_; }

Status FormFile::SaveAs(const std::string& path, bool exclusive) const {
  if (exclusive) return SaveNew(path);
  // A new file of its own, then renamed over the old one: the old file may even be
  // this very content (named earlier), which a truncation would destroy.
  const std::string part = path + ".part-" + util::RandomHex(8);
  if (Status s = SaveNew(part); !s) return s;
  if (::rename(part.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(part.c_str());
    return SaveError(path, err);
  }
  return Ok();
}

Status MakeUploadDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (!ec) return Ok();
  Error cause(dir + ": " + util::ErrnoText(ec.value()));
  return Error::Wrap("创建上传文件夹失败: " + cause.message(), cause, 500);
}

Result<std::string> StoreUpload(const FormFile& file, const std::string& dir, int64_t stamp,
                                const std::function<std::string(int64_t)>& name_at) {
  for (int attempt = 0; attempt < kStoreAttempts; ++attempt, ++stamp) {
    const std::string path = dir + "/" + name_at(stamp);
    Status saved = file.SaveAs(path, true);
    if (saved) return path;
    if (!saved.error().Is(ErrUploadNameTaken())) return saved.error();
  }
  return SaveError(dir + "/" + name_at(stamp), EEXIST);
}

Status FormFile::SaveNew(const std::string& path) const {
  if (spill_) {
    // On the same disk the temporary file simply gets its name.
    Result<bool> linked = spill_->LinkAs(path);
    if (!linked) return SaveError(path, EEXIST);  // the only reason LinkAs reports
    if (*linked) return Ok();
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return SaveError(path, errno);
  Status copied = Ok();
  if (!spill_) {
    for (const std::string& block : blocks_) {
      if (copied = WriteAll(fd, block); !copied) break;
    }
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

Form::~Form() {
  // The content goes before its memory is given back.
  files_.clear();
  values_.clear();
  if (shared_ != nullptr) shared_->Give(taken_);
}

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
// rest in temporary files. Every byte held in memory is first taken from the form's own
// allowance and from the memory shared with the other forms.
class FormCollector : public PartSink {
 public:
  FormCollector(Form& form, const UploadOptions& o)
      : form_(form),
        temp_dir_(o.temp_dir.empty() ? app::CacheDir() : o.temp_dir),
        memory_left_(o.memory) {
    form_.shared_ = o.shared != nullptr ? o.shared : &SharedUploadMemory();
  }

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
    if (!file_) return Value(bytes);
    while (!bytes.empty() && !file_->spill_) {
      if (file_->blocks_.empty() || file_->blocks_.back().size() == kBlock) {
        if (!Take(kBlock, kFormValueBytes)) break;
        file_->blocks_.emplace_back().reserve(kBlock);
      }
      std::string& block = file_->blocks_.back();
      const size_t n = std::min(bytes.size(), kBlock - block.size());
      block.append(bytes.substr(0, n));
      file_->memory_size_ += n;
      bytes.remove_prefix(n);
    }
    if (bytes.empty()) return Ok();
    if (!file_->spill_) {
      if (Status s = StartSpill(); !s) return s;
    }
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
  // Takes memory for the form when both its own allowance and the shared memory have
  // it (leaving `keep` of the shared memory free).
  bool Take(size_t n, size_t keep) {
    if (n > memory_left_ || !form_.shared_->Take(n, keep)) return false;
    memory_left_ -= n;
    form_.taken_ += n;
    return true;
  }
  void Give(size_t n) {
    form_.shared_->Give(n);
    form_.taken_ -= n;
    memory_left_ += n;
  }

  // Plain fields stay small; they may use the shared memory that file parts leave.
  Status Value(std::string_view bytes) {
    values_bytes_ += name_.size() + bytes.size();
    if (values_bytes_ > kFormValueBytes || bytes.size() > memory_left_) {
      return Error("表单字段太大");
    }
    if (!Take(bytes.size(), 0)) return Error("同时上传的文件太多，请稍后再试", 503);
    value_.append(bytes);
    return Ok();
  }

  // Past the memory: the whole part goes to a temporary file.
  Status StartSpill() {
    if (++spilled_ > kMaxSpilledFiles) return Error("表单里的文件太多");
    auto spill = platform::AnonFile::Create(temp_dir_);
    if (!spill) return ops::Wrapf(500, spill.error(), "上传暂存失败: {}", spill.error().message());
    file_->spill_ = std::move(*spill);
    std::vector<std::string> held = std::move(file_->blocks_);
    file_->blocks_.clear();
    file_->memory_size_ = 0;
    for (std::string& block : held) {
      if (Status s = Spill(block); !s) return s;
      std::string().swap(block);
      Give(kBlock);
    }
    return Ok();
  }

  Status Spill(std::string_view bytes) {
    if (Status s = file_->spill_->Write(bytes); !s) {
      return ops::Wrapf(500, s.error(), "上传暂存失败: {}", s.error().message());
    }
    return Ok();
  }

  Form& form_;
  const std::string temp_dir_;
  size_t memory_left_;
  size_t values_bytes_ = 0;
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
