#include "server/api/tls_info.h"

#include "common/json.h"
#include "net/server_tls.h"
#include "server/http/respond.h"

namespace tarn::server {

net::Handler tlsInfo(std::shared_ptr<const net::ServerTls> tls) {
  return [tls = std::move(tls)](net::Exchange& ex) -> net::asio::awaitable<void> {
    const auto& req = ex.request();
    if (req.method != "GET" && req.method != "HEAD") {
      ex.response().headers.set("Allow", "GET, HEAD");
      writeError(ex.response(), 405, "method not allowed");
      co_return;
    }
    json::object body{{"enabled", tls != nullptr}};
    // Read per request: a reload may have changed it.
    if (tls) body["certSHA256"] = tls->fingerprint();
    writeJSON(ex.response(), 200, body);
  };
}

}  // namespace tarn::server
