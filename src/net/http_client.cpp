#include "net/http_client.h"


#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <cctype>
#include <exception>
#include <optional>

#include "net/client_tls.h"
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
  std::uint64_t bodyLimit;
  std::optional<Result<HttpResult>> outcome;
  detail::PinMismatch pinMismatch;
};

using detail::TlsStream;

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
  parser.body_limit(x.bodyLimit);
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
    x.outcome = fail(detail::tlsHandshakeError(stream, hec, x.pinMismatch));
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
                               std::chrono::milliseconds timeout, std::uint64_t bodyLimit,
                               const ClientTrust& trust) {
  std::string prefix = opName(method) + " \"" + std::string(url) + "\": ";
  auto parsed = detail::parseClientUrl(url, {{"http", "80"}, {"https", "443"}});
  if (!parsed) return fail(prefix + parsed.error().message);

  asio::io_context io;
  tcp::resolver resolver(io);
  Call x{std::string(method), *parsed, &headers, std::move(body), bodyLimit, std::nullopt};
  if (parsed->scheme == "https") {
    auto ctx = detail::clientTlsContext(trust.caFile);
    if (!ctx) return fail(prefix + ctx.error().message);
    std::optional<TlsStream> stream;
    try {
      stream.emplace(io, **ctx);
    } catch (const std::exception& e) {
      return fail(prefix + "tls: setup: " + e.what());
    }
    auto ready = detail::prepareTls(*stream, x.url, trust.pinnedCertSHA256);
    if (!ready) return fail(prefix + ready.error().message);
    x.pinMismatch = *ready;
    drive(io, x, resolver, *stream, runTls(x, resolver, *stream), timeout);
  } else {
    beast::tcp_stream stream(io);
    drive(io, x, resolver, stream, runPlain(x, resolver, stream), timeout);
  }
  if (!*x.outcome) return fail(prefix + x.outcome->error().message);
  return std::move(**x.outcome);
}

}  // namespace tarn::net
