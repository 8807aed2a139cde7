#include "net/client_url.h"

#include <boost/url/parse.hpp>

namespace tarn::net::detail {

Result<ClientUrl> parseClientUrl(std::string_view url, std::string_view scheme,
                                 std::string_view defaultPort) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return fail("parse \"" + std::string(url) + "\": " + u.error().message());
  if (u->scheme() != scheme) {
    return fail("unsupported protocol scheme \"" + std::string(u->scheme()) + "\"");
  }
  if (!u->has_authority() || u->encoded_host().empty()) {
    return fail("parse \"" + std::string(url) + "\": missing host");
  }
  ClientUrl out;
  out.host = u->host_address();
  out.port = u->has_port() && !u->port().empty() ? std::string(u->port()) : std::string(defaultPort);
  out.hostHeader = std::string(u->encoded_host_and_port());
  out.target = std::string(u->encoded_target());
  if (out.target.empty() || out.target.front() != '/') out.target.insert(0, "/");
  return out;
}

}  // namespace tarn::net::detail
