#include "agent/base/settings_store.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "common/files.h"
#include "common/json.h"

namespace tarn::agent {

std::shared_ptr<SettingsStore> SettingsStore::open(std::string path, Log log) {
  auto store = std::make_shared<SettingsStore>();
  store->path_ = std::move(path);
  store->log_ = std::move(log);
  struct stat st {};
  if (::stat(store->path_.c_str(), &st) != 0) {
    if (errno != ENOENT && store->log_) {
      store->log_(fmt::format("settings: cannot read {}: {}; keeping it and running on defaults", store->path_,
                              std::strerror(errno)));
      store->writable_ = false;
    }
    return store;
  }
  auto text = readFile(store->path_);
  Result<json::value> parsed = text ? parseJSON(*text) : std::unexpected(text.error());
  if (!parsed || !parsed->is_object()) {
    std::string why = !parsed ? parsed.error().message : std::string("not a JSON object");
    if (store->log_) {
      store->log_(fmt::format("settings: {} cannot be used ({}); leaving it untouched and running on defaults",
                              store->path_, why));
    }
    store->writable_ = false;
    return store;
  }
  for (const auto& [key, value] : parsed->as_object()) {
    if (value.is_string()) {
      store->values_.emplace(std::string(key), std::string(value.as_string()));
    } else if (value.is_int64()) {
      store->values_.emplace(std::string(key), value.as_int64());
    } else if (value.is_uint64() && value.as_uint64() <= std::numeric_limits<std::int64_t>::max()) {
      store->values_.emplace(std::string(key), static_cast<std::int64_t>(value.as_uint64()));
    } else if (value.is_bool()) {
      // A switch written by hand ("requireTLS": true) reads as 1 or 0.
      store->values_.emplace(std::string(key), std::int64_t{value.as_bool() ? 1 : 0});
    }
    // Other kinds are not settings this agent writes; they are dropped on the next write.
  }
  return store;
}

std::string SettingsStore::defaultPath(const std::function<std::optional<std::string>(std::string_view)>& getenv) {
  auto config = getenv("XDG_CONFIG_HOME");
  std::string base;
  // A relative XDG folder is invalid and ignored.
  if (config && !config->empty() && config->front() == '/') {
    base = *config;
  } else {
    base = getenv("HOME").value_or("") + "/.config";
  }
  return base + "/ostrel/settings.json";
}

std::optional<std::string> SettingsStore::string(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
  return std::nullopt;
}

std::optional<std::int64_t> SettingsStore::integer(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  if (const auto* i = std::get_if<std::int64_t>(&it->second)) return *i;
  return std::nullopt;
}

bool SettingsStore::has(std::string_view key) const {
  std::lock_guard lock(mu_);
  return values_.find(key) != values_.end();
}

void SettingsStore::set(std::string_view key, std::string value) {
  std::lock_guard lock(mu_);
  values_.insert_or_assign(std::string(key), Value(std::move(value)));
  ++generation_;
}

void SettingsStore::setInteger(std::string_view key, std::int64_t value) {
  std::lock_guard lock(mu_);
  values_.insert_or_assign(std::string(key), Value(value));
  ++generation_;
}

void SettingsStore::remove(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = values_.find(key);
  if (it == values_.end()) return;
  values_.erase(it);
  ++generation_;
}

Result<> SettingsStore::synchronize() {
  if (path_.empty()) return {};
  if (!writable_) return fail(fmt::format("settings file {} is unreadable and left untouched", path_));
  // One writer at a time; a writer that finds its state already written by a later
  // snapshot has nothing to do.
  std::lock_guard writeLock(writeMu_);
  json::object doc;
  std::uint64_t gen = 0;
  {
    std::lock_guard lock(mu_);
    gen = generation_;
    for (const auto& [key, value] : values_) {
      if (const auto* s = std::get_if<std::string>(&value)) {
        doc[key] = *s;
      } else {
        doc[key] = std::get<std::int64_t>(value);
      }
    }
  }
  if (gen != 0 && gen <= written_) return {};
  auto dir = makeDirs(parentDir(path_));
  if (!dir) return dir;
  auto wrote = writeFileAtomic(path_, toIndentedJSON(doc) + "\n");
  if (!wrote) return wrote;
  written_ = gen;
  return {};
}

void SettingsStore::synchronizeOrLog(std::string_view what) {
  auto written = synchronize();
  if (written || !writable_ || !log_) return;
  log_(fmt::format("settings not saved ({}): {}: {}", what, path_, written.error().message));
}

}  // namespace tarn::agent
