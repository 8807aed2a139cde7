#pragma once
// The agent's one way out to the coordinator. Every message of a connection leaves through
// one writer in the order it was queued, so a task's lines arrive as the process wrote them
// and its exit report after the last of them. While no connection is bound, messages are
// dropped: what a lost connection would have carried is not replayed on the next one.
//
// Bounded: task output waits for room (room()); a state message (a registration, a
// heartbeat, a status) replaces the same one still waiting, which goes; and beyond the
// limit, other messages that belong to no task (terminal output, replies) are dropped, with
// a log line. A task's own
// messages (its start, end and reports) are never dropped.
// All members are called on the runtime's executor.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/json.h"

namespace tarn::net {
class ClientWebSocket;
}

namespace tarn::agent {

class Outbox : public std::enable_shared_from_this<Outbox> {
 public:
  // Hears the first failed write of a connection: the message's type and task id, and why.
  using SendFailed = std::function<void(const std::string& type, const std::string& taskId, const std::string& why)>;

  using Log = std::function<void(std::string_view line)>;

  // Output producers wait while more than `highWater` bytes are queued; beyond `limit`
  // (0: four times the high-water mark) messages without a task id are dropped.
  Outbox(boost::asio::any_io_executor executor, std::size_t highWater, SendFailed onFailure, std::size_t limit = 0,
         Log log = {});

  // Starts writing to `ws`; what was queued for an earlier connection is dropped.
  void bind(std::shared_ptr<net::ClientWebSocket> ws);
  // Stops writing and drops what is queued.
  void unbind();
  bool bound() const { return ws_ != nullptr; }

  // Queues one message; false when it was dropped (no connection, or full).
  bool send(const json::object& message);
  // Queues one line of a task's output as a "task.log" message. Lines of one task that wait
  // together leave in one message once the coordinator has allowed it (batchLogLines).
  bool sendLog(std::string_view taskId, std::string line);
  // Whether this connection's coordinator takes several lines in one "task.log".
  // A new connection starts without.
  void batchLogLines(bool on) { batchLogLines_ = on; }

  // Returns once the queue is below its high-water mark (or nothing is bound).
  boost::asio::awaitable<void> room();
  // Returns once everything queued so far has been written or dropped.
  boost::asio::awaitable<void> flushed();

  std::size_t queuedBytes() const { return bytes_; }
  std::size_t queuedMessages() const { return queue_.size(); }

 private:
  struct Item {
    std::string text;  // the message, or for a log line the line itself
    std::string type;
    std::string taskId;
    std::string stateKey;  // non-empty: a newer message with this key supersedes this one
    bool logLine = false;
    std::size_t bytes = 0;  // what it counts against the limits
  };
  Item take(std::list<Item>::iterator it);
  bool queue(Item item);
  // The message that carries the log line `first` and, when batching, the lines of the same
  // task queued right behind it.
  std::string encodeLog(Item& first);
  boost::asio::awaitable<void> writeLoop(std::shared_ptr<net::ClientWebSocket> ws, std::uint64_t generation);
  void dropQueued();

  boost::asio::any_io_executor executor_;
  std::size_t highWater_;
  SendFailed onFailure_;
  std::shared_ptr<net::ClientWebSocket> ws_;
  std::uint64_t generation_ = 0;
  std::size_t limit_;
  Log log_;
  std::list<Item> queue_;
  std::unordered_map<std::string, std::list<Item>::iterator> queuedState_;
  std::size_t bytes_ = 0;
  std::size_t dropped_ = 0;  // in the current streak over the limit
  bool writing_ = false;  // an item has been taken and is on its way
  // The connection's writer is at work; when it is not, the next queued item starts it.
  bool writerRunning_ = false;
  bool batchLogLines_ = false;
  // Cancelled to wake whoever waits for room or for the queue to drain.
  boost::asio::steady_timer progress_;
};

}  // namespace tarn::agent
