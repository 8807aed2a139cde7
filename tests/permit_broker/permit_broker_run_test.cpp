// PermitBroker reading a live input: bounded lines, and calls that wait for the phone
// beside the others.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <streambuf>
#include <thread>

#include "permit_broker/mock_coordinator.h"
#include "permit_broker/permit_broker.h"

using namespace tarn;
using namespace tarn::permit;
using namespace std::chrono_literals;

namespace {

// Input the test writes while the broker reads; close() ends it.
class FeedBuf : public std::streambuf {
 public:
  void write(const std::string& line) {
    std::lock_guard lock(mu_);
    pending_ += line + "\n";
    cv_.notify_all();
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 protected:
  int_type underflow() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !pending_.empty() || closed_; });
    if (pending_.empty()) return traits_type::eof();
    current_.swap(pending_);
    pending_.clear();
    setg(current_.data(), current_.data(), current_.data() + current_.size());
    return traits_type::to_int_type(current_[0]);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string pending_, current_;
  bool closed_ = false;
};

// The answer lines as they are written, for a reader on another thread.
class LineSink : public std::streambuf {
 public:
  // The answer whose id is `id`; waits up to 10 s.
  std::optional<json::object> waitFor(const json::value& id) {
    std::unique_lock lock(mu_);
    std::optional<json::object> found;
    cv_.wait_for(lock, 10s, [&] {
      for (const auto& line : lines_) {
        auto doc = parseJSON(line);
        if (doc && doc->is_object() && doc->get_object().if_contains("id") && doc->at("id") == id) {
          found = doc->get_object();
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 protected:
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) put(static_cast<char>(c));
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    for (std::streamsize i = 0; i < n; ++i) put(s[i]);
    return n;
  }

 private:
  void put(char c) {
    std::lock_guard lock(mu_);
    if (c != '\n') {
      partial_.push_back(c);
      return;
    }
    lines_.push_back(std::move(partial_));
    partial_.clear();
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::string partial_;
  std::vector<std::string> lines_;
};

// A broker running on its own thread, reading what the test feeds it, asking the mock
// coordinator over loopback.
struct Session {
  explicit Session(BrokerLimits limits = {}) : broker(requester(), out, diag, limits) {}
  ~Session() {
    coordinator.release();
    input.close();
    reader.join();
  }
  ApprovalRequester requester() {
    return [this](const std::string& name, const json::object& input) { return requestApproval(config, name, input); };
  }
  void send(const std::string& line) { input.write(line); }

  tarn::testing::MockCoordinator coordinator;
  BrokerConfig config{coordinator.url(), "t1", ""};
  FeedBuf input;
  std::istream in{&input};
  LineSink output;
  std::ostream out{&output};
  std::ostringstream diag;
  PermitBroker broker;
  std::thread reader{[this] { broker.run(in); }};
};

std::string call(int id, const std::string& tool, const std::string& command) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"request_permission","arguments":{"tool_name":")" + tool +
         R"(","tool_input":{"command":")" + command + R"("}}}})";
}

std::string permissionText(const std::optional<json::object>& answer) {
  if (!answer) return "<no answer>";
  return std::string(answer->at("result").at("content").as_array()[0].at("text").as_string());
}

constexpr const char* kDeny = R"({"behavior":"deny","message":"rejected by user"})";

}  // namespace

TEST(PermitBrokerRun, PendingApprovalDoesNotHoldUpOtherRequests) {
  Session s;
  s.coordinator.hold();
  s.send(call(1, "Bash", "make deploy"));
  ASSERT_TRUE(s.coordinator.waitForRequests(1));

  s.send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  s.send(R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})");
  s.send(call(4, "Read", "x"));
  s.send(call(5, "Write", "second"));
  auto ping = s.output.waitFor(2);
  ASSERT_TRUE(ping) << "a pending approval held up ping";
  EXPECT_EQ(ping->at("error").at("code"), -32601);
  auto list = s.output.waitFor(3);
  ASSERT_TRUE(list) << "a pending approval held up tools/list";
  EXPECT_EQ(list->at("result").at("tools").as_array().size(), 1u);
  EXPECT_TRUE(permissionText(s.output.waitFor(4)).starts_with(R"({"behavior":"allow")"));
  // The second gated call asks on its own while the first still waits.
  ASSERT_TRUE(s.coordinator.waitForRequests(2));
  EXPECT_EQ(s.coordinator.requests()[1].toolName, "Write");
  EXPECT_EQ(s.output.lines().size(), 3u) << "a gated call was answered before the phone decided";

  s.coordinator.release();
  EXPECT_EQ(permissionText(s.output.waitFor(1)), kDeny);
  EXPECT_EQ(permissionText(s.output.waitFor(5)), kDeny);
}

// Many answers written at once from different threads stay whole lines.
TEST(PermitBrokerRun, ConcurrentAnswersNeverInterleave) {
  Session s;
  s.coordinator.hold();
  constexpr int kCalls = 8, kLists = 200;
  for (int i = 1; i <= kCalls; ++i) s.send(call(i, "Bash", "job " + std::to_string(i)));
  ASSERT_TRUE(s.coordinator.waitForRequests(kCalls));
  s.coordinator.release();
  for (int i = 0; i < kLists; ++i) s.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(100 + i) + R"(,"method":"tools/list"})");
  for (int i = 1; i <= kCalls; ++i) EXPECT_EQ(permissionText(s.output.waitFor(i)), kDeny) << i;
  ASSERT_TRUE(s.output.waitFor(100 + kLists - 1));
  auto lines = s.output.lines();
  EXPECT_EQ(lines.size(), std::size_t{kCalls + kLists});
  for (const auto& line : lines) {
    auto doc = parseJSON(line);
    EXPECT_TRUE(doc && doc->is_object() && doc->get_object().contains("id")) << line;
  }
}

TEST(PermitBrokerRun, ApprovalsBeyondTheLimitAreDeniedWithoutAsking) {
  Session s(BrokerLimits{.maxPendingApprovals = 2});
  s.coordinator.hold();
  s.send(call(1, "Bash", "a"));
  s.send(call(2, "Bash", "b"));
  ASSERT_TRUE(s.coordinator.waitForRequests(2));
  s.send(call(3, "Bash", "c"));
  EXPECT_EQ(permissionText(s.output.waitFor(3)), kDeny);
  EXPECT_EQ(s.coordinator.requests().size(), 2u);
  s.coordinator.release();
  EXPECT_EQ(permissionText(s.output.waitFor(1)), kDeny);
  EXPECT_EQ(permissionText(s.output.waitFor(2)), kDeny);
  // A slot freed: the next call asks again.
  s.send(call(4, "Bash", "d"));
  EXPECT_EQ(permissionText(s.output.waitFor(4)), kDeny);
  EXPECT_EQ(s.coordinator.requests().size(), 3u);
}

namespace {

// Streams `head`, then `padBytes` letters, then `tail`, without ever holding the padding.
class GeneratedInput : public std::streambuf {
 public:
  GeneratedInput(std::string head, std::size_t padBytes, std::string tail)
      : head_(std::move(head)), pad_(padBytes), tail_(std::move(tail)), chunk_(64 * 1024) {}

 protected:
  int_type underflow() override {
    std::size_t n = 0;
    while (n < chunk_.size()) {
      if (pos_ < head_.size()) {
        chunk_[n++] = head_[pos_++];
      } else if (pos_ < head_.size() + pad_) {
        std::size_t take = std::min(chunk_.size() - n, head_.size() + pad_ - pos_);
        std::fill_n(chunk_.begin() + static_cast<std::ptrdiff_t>(n), take, 'a');
        n += take;
        pos_ += take;
      } else if (pos_ < head_.size() + pad_ + tail_.size()) {
        chunk_[n++] = tail_[pos_++ - head_.size() - pad_];
      } else {
        break;
      }
    }
    if (n == 0) return traits_type::eof();
    setg(chunk_.data(), chunk_.data(), chunk_.data() + n);
    return traits_type::to_int_type(chunk_[0]);
  }

 private:
  std::string head_;
  std::size_t pad_;
  std::string tail_;
  std::vector<char> chunk_;
  std::size_t pos_ = 0;
};

// Peak resident memory of this process since the last reset, in bytes.
std::size_t peakResident() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmHWM:") {
      std::size_t kib = 0;
      status >> kib;
      return kib * 1024;
    }
    status.ignore(1 << 16, '\n');
  }
  return 0;
}

bool resetPeakResident() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5" << std::flush); }

std::vector<json::object> parseLines(const std::string& text) {
  std::vector<json::object> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto doc = parseJSON(line);
    lines.push_back(doc && doc->is_object() ? doc->get_object() : json::object{{"unparsed", line}});
  }
  return lines;
}

}  // namespace

TEST(PermitBrokerRun, OversizedLineIsRefusedInBoundedMemoryAndReadingGoesOn) {
  constexpr std::size_t kPad = 64 * 1024 * 1024;
  std::atomic<int> asked = 0;
  std::ostringstream out, diag;
  PermitBroker broker([&](const std::string&, const json::object&) { return ++asked, true; }, out, diag);
  GeneratedInput input(
      R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"request_permission","arguments":{"tool_name":"Bash","tool_input":{"command":")",
      kPad, "\"}}},\"id\":41}\n{\"jsonrpc\":\"2.0\",\"id\":42,\"method\":\"tools/list\"}\n");
  std::istream in(&input);
  ASSERT_TRUE(resetPeakResident());
  std::size_t before = peakResident();
  broker.run(in);
  std::size_t grown = peakResident() - before;

  EXPECT_LT(grown, std::size_t{32 * 1024 * 1024}) << "a 64 MiB line was held in memory";
  EXPECT_EQ(asked, 0);
  auto lines = parseLines(out.str());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].at("id"), 41);
  EXPECT_EQ(lines[0].at("error").at("code"), -32600);
  EXPECT_EQ(lines[1].at("id"), 42);
  EXPECT_TRUE(lines[1].at("result").as_object().contains("tools"));
}

// Only a top-level id is echoed; a line without one is dropped silently.
TEST(PermitBrokerRun, OversizedLineAnswersItsOwnIdOnly) {
  const std::string pad(5 * 1024 * 1024, 'a');  // past the 4 MiB line limit
  struct Case {
    std::string line;
    std::optional<json::value> answeredId;
  } cases[] = {
      {R"({"jsonrpc":"2.0","method":"tools/list","params":{"p":")" + pad + R"("},"id":"late"})", json::value("late")},
      {R"({"id":7,"jsonrpc":"2.0","method":"tools/list","params":{"p":")" + pad + R"("}})", json::value(7)},
      {R"({"jsonrpc":"2.0","method":"tools/list","id":null,"params":{"p":")" + pad + R"("}})", json::value(nullptr)},
      {R"({"id":1,"method":"tools/list","params":{"p":")" + pad + R"("},"id":2})", json::value(2)},
      {R"({"jsonrpc":"2.0","method":"tools/list","params":{"id":9,"p":")" + pad + R"("}})", std::nullopt},
      {R"([{"jsonrpc":"2.0","id":10,"method":"tools/list","params":{"p":")" + pad + R"("}}])", std::nullopt},
      {R"({"jsonrpc":"2.0","id":{"n":11},"method":"tools/list","params":{"p":")" + pad + R"("}})", std::nullopt},
  };
  for (const auto& c : cases) {
    std::ostringstream out, diag;
    PermitBroker broker(nullptr, out, diag);
    std::istringstream in(c.line + "\n" + R"({"jsonrpc":"2.0","id":"next","method":"tools/list"})" + "\n");
    broker.run(in);
    auto lines = parseLines(out.str());
    std::string shown = c.line.substr(0, 60);
    ASSERT_EQ(lines.size(), c.answeredId ? 2u : 1u) << shown;
    if (c.answeredId) {
      EXPECT_EQ(lines[0].at("id"), *c.answeredId) << shown;
      EXPECT_EQ(lines[0].at("error").at("code"), -32600) << shown;
    }
    EXPECT_EQ(lines.back().at("id"), "next") << shown;
  }
}
