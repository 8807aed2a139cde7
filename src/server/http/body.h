#pragma once
// Request bodies: one JSON object whose keys match without regard to case; unknown keys
// are ignored; null leaves a field empty; a value of the wrong kind makes the body invalid.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"

namespace tarn::server {

class RequestBody {
 public:
  // An error when the text is not a JSON object (a bare null reads as an empty object).
  [[nodiscard]] static Result<RequestBody> parse(std::string_view text);

  // Each returns false when the key holds a value of the wrong kind; `out` keeps the
  // value of the last matching key, or stays as it was when there is none.
  bool readString(std::string_view key, std::string& out) const;
  bool readInt(std::string_view key, std::int64_t& out) const;

 private:
  json::object object_;
};

}  // namespace tarn::server
