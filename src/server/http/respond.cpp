#include "server/http/respond.h"

namespace tarn::server {

void writeJSON(net::Response& r, unsigned status, const json::value& v) {
  std::string body = toJSON(v);
  body += '\n';
  net::writeJSONText(r, status, std::move(body));
}

void writeError(net::Response& r, unsigned status, std::string_view message) {
  net::writeText(r, status, message);
}

}  // namespace tarn::server
