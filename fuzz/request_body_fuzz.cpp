// A request body as handlers decode it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/http/body.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto body = tarn::server::RequestBody::parse(text);
  if (!body) return 0;
  for (std::string_view key : {"agentId", "projectPath", "prompt", "system", "approvalMode", ""}) {
    std::string s;
    (void)body->readString(key, s);
  }
  for (std::string_view key : {"timeoutSec", "afterSeq"}) {
    std::int64_t n = 0;
    (void)body->readInt(key, n);
  }
  return 0;
}
