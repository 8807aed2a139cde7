#pragma once
// The journal beside the task state file: changes appended in groups and synced, so a
// change is durable without rewriting the whole state file. It starts with a header naming
// the state file it continues (size and a hash of its text, so the two files can be copied
// elsewhere together); a journal naming another file was already folded into the current
// one and is ignored. Each record is framed with its length and a CRC-32, so a record cut
// short by a crash, and everything after it, is told apart from what was acknowledged.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tarn::server {

// Which state file a journal continues; all zero when there is none yet.
struct StateFileIdentity {
  std::uint64_t size = 0;
  std::uint64_t hash = 0;
  bool operator==(const StateFileIdentity&) const = default;
};

// Hashes a state file's text as it is read or written, in pieces of any size.
class StateFileHasher {
 public:
  void update(std::string_view bytes);
  StateFileIdentity identity() const;

 private:
  void mix(std::uint64_t word);
  std::uint64_t hash_ = 0x9e3779b97f4a7c15ull;
  std::uint64_t carry_ = 0;
  unsigned pending_ = 0;  // bytes in carry_
  std::uint64_t size_ = 0;
};

class TaskJournal {
 public:
  explicit TaskJournal(std::string path);
  ~TaskJournal();
  TaskJournal(const TaskJournal&) = delete;
  TaskJournal& operator=(const TaskJournal&) = delete;

  struct Contents {
    bool continuesBase = false;  // the header names the given state file
    std::vector<std::string> records;
    std::uint64_t validBytes = 0;  // header and whole records
  };
  // A missing or foreign journal has no records; reading stops at the first record that is
  // cut short, empty (zeros past the end of what was written) or fails its checksum.
  [[nodiscard]] Result<Contents> read(const StateFileIdentity& base) const;

  // Appends `payload` (never empty) framed to `out`; append() writes such a batch.
  static void frame(std::string& out, std::string_view payload);
  // The first bytes of a journal continuing `base`; framed records follow.
  static std::string header(const StateFileIdentity& base);

  // Continues the journal after its first `validBytes` bytes, cutting off a torn tail.
  [[nodiscard]] Result<> openAt(std::uint64_t validBytes);
  // Replaces the journal crash-safely with an empty one continuing `base`, and opens it.
  [[nodiscard]] Result<> restart(const StateFileIdentity& base);
  // Replaces the journal with the complete journal file at `other` (renamed into place),
  // and opens it.
  [[nodiscard]] Result<> replaceWith(const std::string& other);
  // Writes the framed batch and syncs it. On failure the file is cut back to where it was;
  // if even that fails, or the file was removed or replaced meanwhile, the journal closes
  // and must be restarted.
  [[nodiscard]] Result<> append(std::string_view batch);
  void close();

  bool isOpen() const { return fd_ >= 0; }
  std::uint64_t size() const { return size_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace tarn::server
