#include "net/ws_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "net/client_url.h"

namespace tarn::net {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::seconds kCloseWait{5};
constexpr std::chrono::seconds kSendWait{10};

struct Outgoing {
  std::string data;
  bool binary = false;
  bool close = false;
  std::promise<beast::error_code> done;
};

}  // namespace

struct WsClient::Impl {
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws{io};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;

  // Touched on the io thread only.
  std::deque<std::shared_ptr<Outgoing>> outbox;
  bool writing = false;
  beast::flat_buffer rbuf;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<WsMessage> inbox;
  bool closed = false;

  asio::awaitable<void> readLoop() {
    for (;;) {
      auto [ec, n] = co_await ws.async_read(rbuf, kTuple);
      std::lock_guard lock(mu);
      if (ec) {
        closed = true;
        cv.notify_all();
        co_return;
      }
      inbox.push_back(WsMessage{ws.got_binary(), beast::buffers_to_string(rbuf.data())});
      rbuf.consume(rbuf.size());
      cv.notify_all();
    }
  }

  // Drains the outbox in order; the only code that writes to the stream.
  asio::awaitable<void> writeLoop() {
    while (!outbox.empty()) {
      auto item = std::move(outbox.front());
      outbox.pop_front();
      beast::error_code ec;
      if (item->close) {
        if (ws.is_open()) {
          std::tie(ec) = co_await ws.async_close(websocket::close_code::normal, kTuple);
        }
      } else {
        ws.binary(item->binary);
        std::tie(ec, std::ignore) = co_await ws.async_write(asio::buffer(item->data), kTuple);
      }
      item->done.set_value(ec);
    }
    writing = false;
  }

  void enqueue(std::shared_ptr<Outgoing> item) {
    asio::post(io, [this, item = std::move(item)]() mutable {
      outbox.push_back(std::move(item));
      if (!writing) {
        writing = true;
        asio::co_spawn(io, writeLoop(), [](std::exception_ptr) {});
      }
    });
  }
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsClient::~WsClient() {
  if (!impl_->thread.joinable()) return;
  asio::post(impl_->io, [impl = impl_.get()] {
    beast::error_code ignored;
    beast::get_lowest_layer(impl->ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(impl->ws).close();
  });
  impl_->work.reset();
  impl_->thread.join();
}

Result<WsDial> WsClient::connect(const std::string& url, const Headers& headers,
                                 std::chrono::milliseconds timeout) {
  auto parsed = detail::parseClientUrl(url, "ws", "80");
  if (!parsed) return fail("dial " + url + ": " + parsed.error().message);

  auto impl = std::make_unique<Impl>();
  auto& ws = impl->ws;
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers.fields()) req.insert(name, value);
  }));
  ws.read_message_max(64 * 1024 * 1024);

  std::optional<Result<WsDial>> outcome;
  tcp::resolver resolver(impl->io);
  auto handshake = [&]() -> asio::awaitable<void> {
    auto [rec, endpoints] = co_await resolver.async_resolve(parsed->host, parsed->port, kTuple);
    if (rec) {
      outcome = fail("dial " + url + ": lookup " + parsed->host + ": " + rec.message());
      co_return;
    }
    beast::get_lowest_layer(ws).expires_after(timeout);
    auto [cec, ep] = co_await beast::get_lowest_layer(ws).async_connect(endpoints, kTuple);
    if (cec) {
      outcome = fail("dial " + url + ": connect: " + cec.message());
      co_return;
    }
    boost::system::error_code nec;  // small frames go out at once
    beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), nec);
    websocket::response_type res;
    auto [hec] = co_await ws.async_handshake(res, parsed->hostHeader, parsed->target, kTuple);
    WsDial dial;
    dial.status = res.result_int();
    for (const auto& f : res) {
      dial.headers.add(std::string(f.name_string()), std::string(f.value()));
    }
    if (hec == websocket::error::upgrade_declined) {
      dial.body = std::move(res.body());
      outcome = std::move(dial);
      co_return;
    }
    if (hec) {
      outcome = fail("dial " + url + ": handshake: " + hec.message());
      co_return;
    }
    beast::get_lowest_layer(ws).expires_never();
    // From now on only a close handshake has a time limit.
    websocket::stream_base::timeout opt{};
    opt.handshake_timeout = kCloseWait;
    opt.idle_timeout = websocket::stream_base::none();
    opt.keep_alive_pings = false;
    ws.set_option(opt);
    outcome = std::move(dial);
  };
  asio::co_spawn(impl->io, handshake(), [&outcome, &url](std::exception_ptr e) {
    if (e && !outcome) outcome = fail("dial " + url + ": handshake failed");
  });
  impl->io.run_for(timeout);
  if (!outcome) {
    resolver.cancel();
    beast::get_lowest_layer(ws).close();
    impl->io.restart();
    impl->io.run();
    return fail("dial " + url + ": timeout");
  }
  if (!*outcome || (*outcome)->status != 101) return std::move(*outcome);

  impl->io.restart();
  impl->work.emplace(impl->io.get_executor());
  Impl* raw = impl.get();
  asio::co_spawn(raw->io, raw->readLoop(), [](std::exception_ptr) {});
  raw->thread = std::thread([raw] { raw->io.run(); });
  WsDial dial = std::move(**outcome);
  dial.client.reset(new WsClient(std::move(impl)));
  return dial;
}

Result<> WsClient::send(std::string_view data, bool binary) {
  auto item = std::make_shared<Outgoing>();
  item->data = std::string(data);
  item->binary = binary;
  auto done = item->done.get_future();
  impl_->enqueue(std::move(item));
  if (done.wait_for(kSendWait) != std::future_status::ready) return fail("send: timeout");
  if (auto ec = done.get()) return fail("send: " + ec.message());
  return {};
}

Result<> WsClient::sendText(std::string_view data) { return send(data, false); }
Result<> WsClient::sendBinary(std::string_view data) { return send(data, true); }

WsRead WsClient::read(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  bool ready = impl_->cv.wait_for(lock, timeout,
                                  [&] { return !impl_->inbox.empty() || impl_->closed; });
  WsRead out;
  if (!impl_->inbox.empty()) {
    out.kind = WsRead::Kind::Message;
    out.message = std::move(impl_->inbox.front());
    impl_->inbox.pop_front();
  } else {
    out.kind = ready ? WsRead::Kind::Closed : WsRead::Kind::Timeout;
  }
  return out;
}

void WsClient::close() {
  auto item = std::make_shared<Outgoing>();
  item->close = true;
  auto done = item->done.get_future();
  impl_->enqueue(std::move(item));
  // The close waits for the server's answer up to the handshake limit.
  done.wait_for(kCloseWait + std::chrono::seconds(1));
}

}  // namespace tarn::net
