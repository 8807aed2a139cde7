#pragma once
// A push relay for tests: a real HTTP server on loopback that records every request and
// answers with a chosen status, or holds requests until released.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/json.h"

namespace tarn::testing {

struct RelayRequest {
  std::string path;
  std::string authorization;
  std::string contentType;
  std::string body;
  json::object json;  // the body, when it is a JSON object
};

class RelayStandIn {
 public:
  RelayStandIn();
  ~RelayStandIn();

  std::string url() const;  // "http://127.0.0.1:<port>"
  void answer(unsigned status);
  // Holds every request from now on until release(); release() also lets held ones go.
  void hang();
  void release();

  std::vector<RelayRequest> requests() const;
  std::vector<RelayRequest> requestsTo(const std::string& path) const;
  // Waits (up to 10 s) until `done` holds for the recorded requests; false on time-out.
  bool waitFor(const std::function<bool(const std::vector<RelayRequest>&)>& done) const;
  // Waits for a request to "/v1/events" whose "eventId" is `eventId`.
  bool waitForEvent(const std::string& eventId) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Collects log lines for the life of the object.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;
  std::vector<std::string> linesWith(const std::string& text) const;
  // Waits (up to 10 s) for a line containing `text`.
  bool waitFor(const std::string& text) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace tarn::testing
