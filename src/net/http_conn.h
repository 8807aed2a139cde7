#pragma once
// One accepted connection: reads requests in turn, routes them and answers; hands the
// socket to a WebSocket session on upgrade. Internal to src/net.
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "net/http.h"
#include "net/ws_session.h"

namespace tarn::net {

struct ServerCore;

// A handler's wish to hear that its caller left. Touched on the connection's executor only;
// shared with the pending socket wait, which may complete after the exchange is gone.
struct CallerWatch {
  std::function<void()> gone;
  bool open = true;        // the handler still runs and the connection is not upgraded
  bool registered = false;
  bool waiting = false;    // a readiness wait is on the socket
  bool fired = false;
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  enum class State { New, Idle, Active, Upgraded, Closed };

  Conn(std::shared_ptr<ServerCore> core, asio::ip::tcp::socket sock, std::string remote);
  ~Conn();

  // Stays valid after the stream moved into a WebSocket.
  asio::any_io_executor executor() const { return ex_; }

  // Registered connections start busy: their first request is awaited.
  void markRegisteredBusy() { busy_ = true; }

  asio::awaitable<void> run();

  // On the connection's executor: shutdown began.
  void onShutdown();

 private:
  class ConnExchange;
  class BodyReservation;
  using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;

  void setBusy(bool b);
  void closeStream();
  // On the connection's executor, while a handler runs: nothing else reads the socket until
  // it returns.
  void startCallerWatch(const std::shared_ptr<CallerWatch>& w, std::function<void()> gone);
  void armCallerWatch(const std::shared_ptr<CallerWatch>& w);
  // On the connection's executor, when the handler returned or the connection is being upgraded.
  void endCallerWatch(CallerWatch& w);

  // Reads the first bytes; when they open a TLS handshake, completes it. False when the
  // connection is done with.
  asio::awaitable<bool> startConnection();
  asio::awaitable<void> serveOne(Parser& parser, bool& keep);
  static unsigned readErrorStatus(const boost::beast::error_code& ec);
  asio::awaitable<void> writeRawError(unsigned status);
  asio::awaitable<void> lingerClose();
  asio::awaitable<void> closeAfterAnswer();
  asio::awaitable<bool> writeResponse(const Request& req, Response& res, bool keep,
                                      unsigned version);

  std::shared_ptr<ServerCore> core_;
  ConnStream stream_;
  asio::any_io_executor ex_;
  boost::beast::flat_buffer buffer_;
  std::string remote_;
  asio::steady_timer grace_;
  std::chrono::steady_clock::time_point acceptedAt_;
  State state_ = State::New;
  bool busy_ = false;
};

}  // namespace tarn::net
