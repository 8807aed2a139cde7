#pragma once
// Event loops with a thread each. A connection stays on the loop that accepted it, so a loop
// wakes only for its own connections: an idle one sleeps while another works, and queued
// work never wakes a second thread that has nothing to do with it.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <thread>
#include <vector>

namespace tarn::net {

namespace asio = boost::asio;

class LoopPool {
 public:
  // `count` loops, at least one.
  explicit LoopPool(unsigned count);
  // Stops the loops, then shuts every loop's services down before any loop goes: objects on
  // one loop may hold sockets and timers of another.
  ~LoopPool();
  LoopPool(const LoopPool&) = delete;
  LoopPool& operator=(const LoopPool&) = delete;

  // The first loop: the one run() runs on the calling thread.
  asio::io_context& main();
  std::vector<asio::io_context*> all() const;
  // Runs the first loop on this thread and each other on a thread of its own, until stop().
  // A handler that throws is logged and its loop carries on.
  void run();
  // Ends run() on every loop; callable from any thread.
  void stop();

 private:
  struct Loop;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keepAlive_;
  std::vector<std::thread> threads_;
};

}  // namespace tarn::net
