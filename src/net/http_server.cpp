// The server's public face: binding the listen address and handing over to the core.
#include "net/http_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <fmt/format.h>

#include "net/listen_address.h"
#include "net/server_core.h"

namespace tarn::net {

using tcp = asio::ip::tcp;

struct HttpServer::Impl : ServerCore {
  using ServerCore::ServerCore;
};

HttpServer::HttpServer(asio::io_context& io, Router router, ServerOptions options)
    : impl_(std::make_shared<Impl>(io, std::move(router), options)) {}

HttpServer::~HttpServer() { impl_->closeAcceptors(); }

Result<> HttpServer::listen(const std::string& address) {
  auto hp = splitHostPort(address);
  if (!hp) return std::unexpected(hp.error());
  auto port = parsePort(hp->port);
  if (!port) return std::unexpected(port.error());

  auto open = [&](const tcp::endpoint& ep, bool dualStack,
                  const std::string& shown) -> Result<> {
    tcp::acceptor acc(impl_->io);
    boost::system::error_code ec;
    acc.open(ep.protocol(), ec);
    if (ec) return fail(fmt::format("listen tcp {}: socket: {}", shown, ec.message()));
    acc.set_option(asio::socket_base::reuse_address(true), ec);
    if (dualStack) {
      acc.set_option(asio::ip::v6_only(false), ec);
      if (ec) return fail(fmt::format("listen tcp {}: setsockopt: {}", shown, ec.message()));
    }
    acc.bind(ep, ec);
    if (ec) return fail(fmt::format("listen tcp {}: bind: {}", shown, ec.message()));
    acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(fmt::format("listen tcp {}: listen: {}", shown, ec.message()));
    impl_->boundPort = acc.local_endpoint(ec).port();
    impl_->acceptors.push_back(std::move(acc));
    return {};
  };

  if (hp->host.empty()) {
    std::string shown = fmt::format(":{}", *port);
    auto r = open(tcp::endpoint(tcp::v6(), *port), true, shown);
    if (r || r.error().message.find(": bind: ") != std::string::npos) return r;
    // No IPv6 here: all IPv4 interfaces instead.
    return open(tcp::endpoint(tcp::v4(), *port), false, shown);
  }

  boost::system::error_code ec;
  auto addr = asio::ip::make_address(hp->host, ec);
  if (ec) {
    tcp::resolver resolver(impl_->io);
    auto results = resolver.resolve(hp->host, "", ec);
    if (ec || results.empty()) {
      return fail(fmt::format("listen tcp: lookup {}: {}", hp->host,
                              ec ? ec.message() : "no such host"));
    }
    addr = results.begin()->endpoint().address();
    for (const auto& r : results) {
      if (r.endpoint().address().is_v4()) {
        addr = r.endpoint().address();
        break;
      }
    }
  }
  return open(tcp::endpoint(addr, *port), false, joinHostPort(addr.to_string(), *port));
}

unsigned short HttpServer::port() const { return impl_->boundPort; }

void HttpServer::start() { impl_->startAccepting(); }

void HttpServer::shutdown(std::chrono::milliseconds deadline, std::function<void(bool)> done) {
  impl_->shutdown(deadline, std::move(done));
}

}  // namespace tarn::net
