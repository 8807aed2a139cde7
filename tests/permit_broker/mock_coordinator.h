#pragma once
// The coordinator's approval endpoint for tests: a real HTTP server on loopback that records
// every approval request and answers with a chosen body, or holds requests until released.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace tarn::testing {

struct ApprovalAsked {
  std::string path;
  std::string toolName;  // the body's "toolName"
  std::string body;
};

class MockCoordinator {
 public:
  MockCoordinator();
  ~MockCoordinator();

  std::string url() const;  // "http://127.0.0.1:<port>"
  // The body every answer carries from now on; {"approved":false} at first.
  void answerWith(std::string body);
  // Holds every request from now on until release(); release() also lets held ones go.
  void hold();
  void release();

  std::vector<ApprovalAsked> requests() const;
  // Waits (up to 10 s) until at least `n` requests arrived; false on time-out.
  bool waitForRequests(std::size_t n) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarn::testing
