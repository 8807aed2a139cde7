#pragma once
#include <string>
#include <string_view>

#include "common/error.h"

namespace tarn {

// Creates a directory and its parents with permission 0755.
[[nodiscard]] Result<> makeDirs(const std::string& dir);
// Replaces path crash-safely: writes path + ".tmp" (0600), fsyncs it, renames it over path
// and fsyncs the directory, so a reader sees the old or the new file, never a torn one.
[[nodiscard]] Result<> writeFileAtomic(const std::string& path, std::string_view data);
// Same, with the content produced piecewise by write(chunk) calls.
class AtomicFileWriter {
 public:
  explicit AtomicFileWriter(std::string path);
  ~AtomicFileWriter();
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;
  [[nodiscard]] Result<> open();
  void write(std::string_view chunk);
  [[nodiscard]] Result<> commit();

 private:
  [[nodiscard]] Result<> flush();
  void spill();
  std::string path_;
  std::string tmp_;
  std::string buffer_;
  int fd_ = -1;
  bool failed_ = false;
  std::string error_;
};
// A file mapped read-only: its bytes without copying them, valid while the object lives.
class MappedFile {
 public:
  [[nodiscard]] static Result<MappedFile> open(const std::string& path);
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  ~MappedFile();
  std::string_view bytes() const { return {data_, size_}; }

 private:
  MappedFile() = default;
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};
// rename(2), then a sync of the directory so the rename survives a crash.
[[nodiscard]] Result<> renameDurably(const std::string& from, const std::string& to);
// Whole file, or an error naming it.
[[nodiscard]] Result<std::string> readFile(const std::string& path);
std::string parentDir(const std::string& path);

}  // namespace tarn
