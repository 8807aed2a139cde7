#include "server/http/body.h"

#include <limits>

#include "common/strings.h"

namespace tarn::server {

Result<RequestBody> RequestBody::parse(std::string_view text) {
  // Request bodies are small flat objects: the bounds keep a hostile one cheap to refuse.
  auto doc = parseJSON(text, JSONLimits{});
  if (!doc) return std::unexpected(doc.error());
  RequestBody body;
  if (doc->is_null()) return body;
  if (!doc->is_object()) return fail("the body is not a JSON object");
  body.object_ = std::move(doc->get_object());
  return body;
}

bool RequestBody::readString(std::string_view key, std::string& out) const {
  for (const auto& kv : object_) {
    if (!equalFold(kv.key(), key) || kv.value().is_null()) continue;
    if (!kv.value().is_string()) return false;
    out = std::string(kv.value().get_string());
  }
  return true;
}

bool RequestBody::readInt(std::string_view key, std::int64_t& out) const {
  for (const auto& kv : object_) {
    if (!equalFold(kv.key(), key) || kv.value().is_null()) continue;
    const json::value& v = kv.value();
    if (v.is_int64()) {
      out = v.get_int64();
    } else if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out = static_cast<std::int64_t>(v.get_uint64());
    } else {
      return false;  // fractions, huge numbers and other kinds do not fit an integer
    }
  }
  return true;
}

}  // namespace tarn::server
