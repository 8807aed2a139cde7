#pragma once
// The agent's persistent settings: a string-keyed store of strings and integers kept in one
// JSON file. Every thread of the agent may read and write it; synchronize() puts the whole
// store on disk crash-safely. A file that cannot be parsed is never overwritten: the store
// then lives in memory only and says so in the log.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.h"

namespace tarn::agent {

class SettingsStore {
 public:
  using Value = std::variant<std::string, std::int64_t>;
  using Log = std::function<void(std::string_view)>;

  // A store that is never written (tests, and the fallback when no folder can be had).
  SettingsStore() = default;
  // Loads `path` if it exists. `log` hears why a file was set aside or could not be written.
  static std::shared_ptr<SettingsStore> open(std::string path, Log log = {});

  // The settings file of the current user: $XDG_CONFIG_HOME/ostrel/settings.json, with
  // XDG_CONFIG_HOME defaulting to $HOME/.config.
  static std::string defaultPath(const std::function<std::optional<std::string>(std::string_view)>& getenv);

  std::optional<std::string> string(std::string_view key) const;
  std::optional<std::int64_t> integer(std::string_view key) const;
  bool has(std::string_view key) const;
  void set(std::string_view key, std::string value);
  void setInteger(std::string_view key, std::int64_t value);
  void remove(std::string_view key);

  // Writes the store to its file now (no-op for a memory store). Concurrent calls are
  // safe; each returns once the state it saw is on disk or has failed.
  [[nodiscard]] Result<> synchronize();
  // synchronize() for writers that carry on with the values in memory: a failure goes to
  // the log, naming `what` was being saved (an unreadable file was already reported).
  void synchronizeOrLog(std::string_view what);

  const std::string& path() const { return path_; }
  // False when the file was unreadable and is being left alone.
  bool writable() const { return writable_; }

 private:
  std::string path_;
  Log log_;
  bool writable_ = true;

  mutable std::mutex mu_;
  std::map<std::string, Value, std::less<>> values_;
  std::uint64_t generation_ = 0;

  std::mutex writeMu_;
  std::uint64_t written_ = 0;  // guarded by writeMu_
};

}  // namespace tarn::agent
