#pragma once
// TLS rules shared by the HTTP and WebSocket clients (private to src/net): TLS 1.2 at
// least, the peer's certificate verified against the trust store and the URL's host.
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <memory>
#include <string>

#include "common/error.h"
#include "net/client_url.h"

namespace tarn::net::detail {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// A client context trusting `caFile`, or the system store when it is empty. The system
// store is costly to load, so one context serves every connection that uses it; after
// set-up it is only read from, which OpenSSL allows from many threads at once.
Result<std::shared_ptr<boost::asio::ssl::context>> clientTlsContext(const std::string& caFile);

// Why a pinned certificate was refused; empty while nothing was refused.
using PinMismatch = std::shared_ptr<std::string>;

// Names the server (SNI, never for an address) and checks the certificate against the
// URL's host. A name mismatch is recorded as the verification error so the failure can
// say why. With `pinnedSHA256` (64 lower-case hex digits) the server's own certificate must
// be exactly that one, whatever signed it or whichever names it carries; the returned
// note then tells a refusal.
Result<PinMismatch> prepareTls(TlsStream& stream, const ClientUrl& url, const std::string& pinnedSHA256 = {});

// The text for a failed handshake; a refused certificate says why it was refused.
std::string tlsHandshakeError(TlsStream& stream, const boost::beast::error_code& ec,
                              const PinMismatch& mismatch = nullptr);

}  // namespace tarn::net::detail
