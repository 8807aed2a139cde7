#include "net/loop_pool.h"

#include <exception>

#include "common/log.h"

namespace tarn::net {

// An io_context whose services can be shut down ahead of its destruction.
struct LoopPool::Loop : asio::io_context {
  Loop() : asio::io_context(1) {}
  void shutdownServices() { shutdown(); }
};

namespace {

void runLogged(asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      logf("server: event loop: {}", e.what());
    } catch (...) {
      logf("server: event loop: unknown exception");
    }
  }
}

}  // namespace

LoopPool::LoopPool(unsigned count) {
  if (count == 0) count = 1;
  for (unsigned i = 0; i < count; ++i) {
    loops_.push_back(std::make_unique<Loop>());
    // A loop with no connection yet must not return from run().
    keepAlive_.push_back(asio::make_work_guard(*loops_.back()));
  }
}

LoopPool::~LoopPool() {
  stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  // A coroutine destroyed in one loop's pass may post its last step to a loop already
  // passed; the second pass destroys that too.
  for (int pass = 0; pass < 2; ++pass) {
    for (auto& loop : loops_) loop->shutdownServices();
  }
}

asio::io_context& LoopPool::main() { return *loops_.front(); }

std::vector<asio::io_context*> LoopPool::all() const {
  std::vector<asio::io_context*> out;
  for (const auto& loop : loops_) out.push_back(loop.get());
  return out;
}

void LoopPool::run() {
  for (std::size_t i = 1; i < loops_.size(); ++i) {
    threads_.emplace_back([loop = loops_[i].get()] { runLogged(*loop); });
  }
  runLogged(*loops_.front());
  for (auto& t : threads_) t.join();
  threads_.clear();
}

void LoopPool::stop() {
  for (auto& loop : loops_) loop->stop();
}

}  // namespace tarn::net
