#include "net/http_client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <cctype>
#include <exception>
#include <optional>

#include "net/client_url.h"

namespace tarn::net {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// "Get", "Post": the form error texts use.
std::string opName(std::string_view method) {
  std::string op(method);
  for (std::size_t i = 1; i < op.size(); ++i) {
    op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  }
  return op;
}

struct Call {
  std::string method;
  detail::ClientUrl url;
  const Headers* headers;
  std::string body;
  std::optional<Result<HttpResult>> outcome;
};

// One client context for the process: loading the trust store is the costly part. It is
// only read from after setup, which OpenSSL allows from many threads at once.
class ClientTls {
 public:
  static Result<ssl::context*> get() {
    static ClientTls tls;
    if (!tls.error_.empty()) return fail(tls.error_);
    return &*tls.ctx_;
  }

 private:
  ClientTls() {
    try {
      ctx_.emplace(ssl::context::tls_client);
    } catch (const std::exception& e) {
      error_ = std::string("tls: setup: ") + e.what();
      return;
    }
    beast::error_code ec;
    ctx_->set_default_verify_paths(ec);
    if (!ec) ctx_->set_verify_mode(ssl::verify_peer, ec);
    if (ec) {
      error_ = "tls: setup: " + ec.message();
      return;
    }
    if (SSL_CTX_set_min_proto_version(ctx_->native_handle(), TLS1_2_VERSION) != 1) {
      error_ = "tls: setup: cannot require TLS 1.2";
    }
  }

  std::optional<ssl::context> ctx_;
  std::string error_;
};

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Names the server (SNI, never for an address) and checks the certificate against the URL's
// host. A name mismatch is recorded as the verification error so the failure can say why.
Result<void> prepareTls(TlsStream& stream, const detail::ClientUrl& url) {
  if (!url.ipHost && SSL_set_tlsext_host_name(stream.native_handle(), url.host.c_str()) != 1) {
    ERR_clear_error();
    return fail("tls: invalid server name \"" + url.host + "\"");
  }
  bool ip = url.ipHost;
  stream.set_verify_callback(
      [check = ssl::host_name_verification(url.host), ip](bool preverified,
                                                          ssl::verify_context& ctx) {
        bool ok = check(preverified, ctx);
        if (preverified && !ok) {
          X509_STORE_CTX_set_error(ctx.native_handle(), ip ? X509_V_ERR_IP_ADDRESS_MISMATCH
                                                           : X509_V_ERR_HOSTNAME_MISMATCH);
        }
        return ok;
      });
  return {};
}

std::string handshakeError(TlsStream& stream, const beast::error_code& ec) {
  long verify = SSL_get_verify_result(stream.native_handle());
  bool refused = verify != X509_V_OK ||
                 (ec.category() == asio::error::get_ssl_category() &&
                  ERR_GET_REASON(static_cast<unsigned long>(ec.value())) ==
                      SSL_R_CERTIFICATE_VERIFY_FAILED);
  if (!refused) return "tls handshake: " + ec.message();
  std::string why = verify != X509_V_OK ? X509_verify_cert_error_string(verify) : ec.message();
  return "tls: certificate could not be verified: " + why;
}

// Leaves an outcome in `x` when it fails.
asio::awaitable<void> dial(Call& x, tcp::resolver& resolver, beast::tcp_stream& stream) {
  auto [rec, endpoints] = co_await resolver.async_resolve(x.url.host, x.url.port, kTuple);
  if (rec) {
    x.outcome = fail("dial tcp: lookup " + x.url.host + ": " + rec.message());
    co_return;
  }
  auto [cec, ep] = co_await stream.async_connect(endpoints, kTuple);
  if (cec) {
    x.outcome = fail("dial tcp " + x.url.hostHeader + ": connect: " + cec.message());
  }
}

template <class Stream>
asio::awaitable<void> exchange(Call& x, Stream& stream) {
  http::request<http::string_body> req;
  req.method_string(x.method);
  req.target(x.url.target);
  req.version(11);
  req.set(http::field::host, x.url.hostHeader);
  req.set(http::field::user_agent, "tarnwick-http-client/1");
  for (const auto& [name, value] : x.headers->fields()) {
    if (beast::iequals(name, "Host")) {
      req.set(http::field::host, value);
    } else {
      req.insert(name, value);
    }
  }
  bool sendsLength = !x.body.empty() || x.method == "POST" || x.method == "PUT" ||
                     x.method == "PATCH";
  req.body() = std::move(x.body);
  if (sendsLength) req.prepare_payload();

  auto [wec, wn] = co_await http::async_write(stream, req, kTuple);
  if (wec) {
    x.outcome = fail("write: " + wec.message());
    co_return;
  }

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.header_limit(1024 * 1024);
  parser.body_limit(std::uint64_t{1} << 30);
  if (x.method == "HEAD") parser.skip(true);
  auto [rdec, rn] = co_await http::async_read(stream, buffer, parser, kTuple);
  if (rdec) {
    x.outcome = fail("read: " + rdec.message());
    co_return;
  }
  auto& msg = parser.get();
  HttpResult result;
  result.status = msg.result_int();
  for (const auto& f : msg) {
    result.headers.add(std::string(f.name_string()), std::string(f.value()));
  }
  result.body = std::move(msg.body());
  // The response is complete by its own framing; no need to wait for the server's goodbye.
  beast::error_code ignored;
  beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
  x.outcome = std::move(result);
}

// GCC 12 miscompiles a co_await inside a condition, hence the plain statements.
asio::awaitable<void> runPlain(Call& x, tcp::resolver& resolver, beast::tcp_stream& stream) {
  co_await dial(x, resolver, stream);
  if (x.outcome) co_return;
  co_await exchange(x, stream);
}

asio::awaitable<void> runTls(Call& x, tcp::resolver& resolver, TlsStream& stream) {
  co_await dial(x, resolver, beast::get_lowest_layer(stream));
  if (x.outcome) co_return;
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, kTuple);
  if (hec) {
    x.outcome = fail(handshakeError(stream, hec));
    co_return;
  }
  co_await exchange(x, stream);
}

// Runs `task` on `io` for at most `timeout`, the socket's own deadline included.
template <class Stream>
void drive(asio::io_context& io, Call& x, tcp::resolver& resolver, Stream& stream,
           asio::awaitable<void> task, std::chrono::milliseconds timeout) {
  auto& socket = beast::get_lowest_layer(stream);
  socket.expires_after(timeout);
  asio::co_spawn(io, std::move(task), [&x](std::exception_ptr e) {
    if (e && !x.outcome) x.outcome = fail("request failed");
  });
  io.run_for(timeout);
  if (!x.outcome) {
    // Out of time: abandon whatever is in progress and let it unwind.
    resolver.cancel();
    socket.close();
    io.restart();
    io.run();
    x.outcome = fail("timeout");
  }
}

}  // namespace

Result<HttpResult> httpRequest(std::string_view method, std::string_view url,
                               const Headers& headers, std::string body,
                               std::chrono::milliseconds timeout) {
  std::string prefix = opName(method) + " \"" + std::string(url) + "\": ";
  auto parsed = detail::parseClientUrl(url, {{"http", "80"}, {"https", "443"}});
  if (!parsed) return fail(prefix + parsed.error().message);

  asio::io_context io;
  tcp::resolver resolver(io);
  Call x{std::string(method), *parsed, &headers, std::move(body), std::nullopt};
  if (parsed->scheme == "https") {
    auto ctx = ClientTls::get();
    if (!ctx) return fail(prefix + ctx.error().message);
    std::optional<TlsStream> stream;
    try {
      stream.emplace(io, **ctx);
    } catch (const std::exception& e) {
      return fail(prefix + "tls: setup: " + e.what());
    }
    if (auto ready = prepareTls(*stream, x.url); !ready) return fail(prefix + ready.error().message);
    drive(io, x, resolver, *stream, runTls(x, resolver, *stream), timeout);
  } else {
    beast::tcp_stream stream(io);
    drive(io, x, resolver, stream, runPlain(x, resolver, stream), timeout);
  }
  if (!*x.outcome) return fail(prefix + x.outcome->error().message);
  return std::move(**x.outcome);
}

}  // namespace tarn::net
