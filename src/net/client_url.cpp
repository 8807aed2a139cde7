#include "net/client_url.h"

#include <boost/url/grammar/ci_string.hpp>
#include <boost/url/parse.hpp>

namespace tarn::net::detail {

Result<ClientUrl> parseClientUrl(std::string_view url, std::initializer_list<ClientScheme> schemes) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return fail("parse \"" + std::string(url) + "\": " + u.error().message());
  const ClientScheme* scheme = nullptr;
  for (const auto& s : schemes) {
    if (boost::urls::grammar::ci_is_equal(u->scheme(), s.name)) {
      scheme = &s;
      break;
    }
  }
  if (!scheme) {
    return fail("unsupported protocol scheme \"" + std::string(u->scheme()) + "\"");
  }
  if (!u->has_authority() || u->encoded_host().empty()) {
    return fail("parse \"" + std::string(url) + "\": missing host");
  }
  ClientUrl out;
  out.scheme = std::string(scheme->name);
  out.host = u->host_address();
  out.ipHost = u->host_type() == boost::urls::host_type::ipv4 ||
               u->host_type() == boost::urls::host_type::ipv6;
  out.port = u->has_port() && !u->port().empty() ? std::string(u->port())
                                                  : std::string(scheme->defaultPort);
  out.hostHeader = std::string(u->encoded_host_and_port());
  out.target = std::string(u->encoded_target());
  if (out.target.empty() || out.target.front() != '/') out.target.insert(0, "/");
  return out;
}

Result<ClientUrl> parseClientUrl(std::string_view url, std::string_view scheme,
                                 std::string_view defaultPort) {
  return parseClientUrl(url, {{scheme, defaultPort}});
}

}  // namespace tarn::net::detail
