// A client's query string: the parameter lookup and the "afterSeq" mark.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/http.h"
#include "server/api/client_ws.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarn::net::Request req;
  req.rawQuery.assign(reinterpret_cast<const char*>(data), size);
  std::string value = req.queryParam("afterSeq");
  (void)req.queryParam("token");
  (void)req.queryParam("");
  for (const std::string& text : {value, req.rawQuery}) {
    std::int64_t seq = tarn::server::parseAfterSeq(text);
    // A mark reads back as itself.
    if (tarn::server::parseAfterSeq(std::to_string(seq)) != seq) std::abort();
  }
  return 0;
}
