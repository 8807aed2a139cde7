#include "server/tasks/task_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/crc.hpp>
#include <fmt/format.h>

#include <bit>
#include <cerrno>
#include <cstring>

#include "common/files.h"

namespace tarn::server {

namespace {

constexpr std::string_view kMagic = "TARNJNL1";
constexpr std::size_t kHeaderSize = kMagic.size() + 8 + 8 + 4;
constexpr std::size_t kFrameSize = 8;  // length and checksum before each record
constexpr std::uint32_t kMaxRecord = 1u << 30;

std::uint32_t crc32(std::string_view bytes) {
  boost::crc_32_type crc;
  crc.process_bytes(bytes.data(), bytes.size());
  return crc.checksum();
}

template <class Int>
void putLE(std::string& out, Int v) {
  for (std::size_t i = 0; i < sizeof(Int); ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

template <class Int>
Int getLE(std::string_view in, std::size_t at) {
  Int v = 0;
  for (std::size_t i = 0; i < sizeof(Int); ++i) {
    v |= static_cast<Int>(static_cast<unsigned char>(in[at + i])) << (8 * i);
  }
  return v;
}

Result<> errnoFail(std::string_view what, const std::string& path) {
  return fail(fmt::format("{} {}: {}", what, path, std::strerror(errno)));
}

}  // namespace

void StateFileHasher::mix(std::uint64_t word) {
  hash_ ^= word;
  hash_ *= 0xff51afd7ed558ccdull;
  hash_ ^= hash_ >> 29;
}

void StateFileHasher::update(std::string_view bytes) {
  size_ += bytes.size();
  std::size_t i = 0;
  while (pending_ != 0 && i < bytes.size()) {
    carry_ |= std::uint64_t{static_cast<unsigned char>(bytes[i++])} << (8 * pending_);
    if (++pending_ == 8) {
      mix(carry_);
      carry_ = 0;
      pending_ = 0;
    }
  }
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);
    if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
    mix(word);
  }
  for (; i < bytes.size(); ++i) {
    carry_ |= std::uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * pending_++);
  }
}

StateFileIdentity StateFileHasher::identity() const {
  if (size_ == 0) return {};
  StateFileHasher last = *this;
  last.mix(carry_ ^ (size_ << 3));
  return StateFileIdentity{size_, last.hash_};
}

TaskJournal::TaskJournal(std::string path) : path_(std::move(path)) {}

TaskJournal::~TaskJournal() { close(); }

void TaskJournal::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = 0;
}

Result<TaskJournal::Contents> TaskJournal::read(const StateFileIdentity& base) const {
  Contents out;
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0 && errno == ENOENT) return out;
  auto text = readFile(path_);
  if (!text) return std::unexpected(text.error());
  const std::string_view all = *text;
  if (all.size() < kHeaderSize || all.substr(0, kMagic.size()) != kMagic) return out;
  const std::string_view head = all.substr(0, kHeaderSize - 4);
  if (getLE<std::uint32_t>(all, kHeaderSize - 4) != crc32(head)) return out;
  const StateFileIdentity named{getLE<std::uint64_t>(all, kMagic.size()),
                                getLE<std::uint64_t>(all, kMagic.size() + 8)};
  if (!(named == base)) return out;
  out.continuesBase = true;
  std::size_t at = kHeaderSize;
  while (all.size() - at >= kFrameSize) {
    const std::uint32_t length = getLE<std::uint32_t>(all, at);
    const std::uint32_t sum = getLE<std::uint32_t>(all, at + 4);
    // No record is empty: a zero length is a tail the file grew by without its data.
    if (length == 0 || length > kMaxRecord || all.size() - at - kFrameSize < length) break;
    const std::string_view payload = all.substr(at + kFrameSize, length);
    if (crc32(payload) != sum) break;
    out.records.emplace_back(payload);
    at += kFrameSize + length;
  }
  out.validBytes = at;
  return out;
}

std::string TaskJournal::header(const StateFileIdentity& base) {
  std::string out(kMagic);
  putLE<std::uint64_t>(out, base.size);
  putLE<std::uint64_t>(out, base.hash);
  putLE<std::uint32_t>(out, crc32(out));
  return out;
}

void TaskJournal::frame(std::string& out, std::string_view payload) {
  putLE<std::uint32_t>(out, static_cast<std::uint32_t>(payload.size()));
  putLE<std::uint32_t>(out, crc32(payload));
  out.append(payload);
}

Result<> TaskJournal::openAt(std::uint64_t validBytes) {
  close();
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errnoFail("open", path_);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    auto r = errnoFail("stat", path_);
    ::close(fd);
    return r;
  }
  if (static_cast<std::uint64_t>(st.st_size) != validBytes) {
    // A torn tail: cut it off so new records follow the last whole one.
    if (::ftruncate(fd, static_cast<off_t>(validBytes)) != 0 || ::fdatasync(fd) != 0) {
      auto r = errnoFail("truncate", path_);
      ::close(fd);
      return r;
    }
  }
  fd_ = fd;
  size_ = validBytes;
  return {};
}

Result<> TaskJournal::restart(const StateFileIdentity& base) {
  close();
  if (auto r = writeFileAtomic(path_, header(base)); !r) return r;
  return openAt(kHeaderSize);
}

Result<> TaskJournal::replaceWith(const std::string& other) {
  close();
  struct stat st;
  if (::stat(other.c_str(), &st) != 0) return errnoFail("stat", other);
  if (auto r = renameDurably(other, path_); !r) return r;
  return openAt(static_cast<std::uint64_t>(st.st_size));
}

Result<> TaskJournal::append(std::string_view batch) {
  if (fd_ < 0) return fail(fmt::format("journal {} is not open", path_));
  struct stat open, named;
  if (::fstat(fd_, &open) != 0 || ::stat(path_.c_str(), &named) != 0 || open.st_ino != named.st_ino ||
      open.st_dev != named.st_dev) {
    // Records written to a file nobody can find any more would be lost on the next start.
    close();
    return fail(fmt::format("journal {} was removed or replaced", path_));
  }
  std::size_t done = 0;
  Result<> outcome;
  while (done < batch.size()) {
    const ssize_t n = ::pwrite(fd_, batch.data() + done, batch.size() - done,
                               static_cast<off_t>(size_ + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      outcome = errnoFail("write", path_);
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (outcome && ::fdatasync(fd_) != 0) outcome = errnoFail("sync", path_);
  if (outcome) {
    size_ += batch.size();
    return outcome;
  }
  // Whatever part of the batch reached the file must not stay in front of the next one.
  if (::ftruncate(fd_, static_cast<off_t>(size_)) != 0) close();
  return outcome;
}

}  // namespace tarn::server
