// Load generator for the coordinator's event path (or the bare relay beside it): plays agents
// on "/v1/ws/agent" that stream "task.log" lines carrying their send time, and phones on
// "/v1/ws/client" that follow those tasks, and prints what it measured as one JSON line.
//
//   loadgen relay   --url URL [--token T] [--agents A] [--phones P] [--rate LINES/S] [--seconds S]
//                   [--server-pid PID]
//       A agents each get a build task created over REST, P phones follow each task; every
//       agent streams for S seconds at the rate (0: as fast as the server takes them).
//   loadgen creates --url URL [--token T] [--clients C] [--seconds S] [--quiet S] [--rate R]
//                   [--server-pid PID]
//       One agent streams at R lines/s to one phone; after the quiet time C clients create
//       build tasks over REST for S seconds; latency is split into before and during.
//   loadgen seed PATH TASKS EVENTS
//       Writes a state file of finished tasks with EVENTS retained log events each.
//   loadgen handshakes --url https://HOST:PORT --pin SHA256 [--seconds S] [--resume 0|1]
//       New TLS connections one after another for S seconds, each offering the session of
//       the one before when --resume is 1; prints handshakes per second and how many resumed.
//   loadgen phones  --url URL [--token T] [--task ID] [--phones P] [--server-pid PID]
//       P idle phones follow the task (without --task, a build task of an agent played here,
//       left running); prints the server's resident memory before and after they connected,
//       then holds the connections, silent, until its standard input ends.
//
// An https:// URL with --pin SHA256 runs the relay over TLS (wss://) to exactly that
// certificate.
//
// The event loop runs on --threads threads (2); each phone and each agent is one coroutine at
// a time, so its figures need no lock. The generator's own CPU is reported beside the
// server's.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>
#include <netdb.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/ids.h"
#include "common/json.h"
#include "common/time.h"
#include "net/async_ws_client.h"
#include "net/cert_fingerprint.h"
#include "net/http_client.h"
#include "server/tasks/task_state_file.h"

namespace {

using namespace tarn;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Socket = std::shared_ptr<net::ClientWebSocket>;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "loadgen: %s\n", why.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct Options {
  std::string url = "http://127.0.0.1:8080";
  std::string token;
  int agents = 1;
  int phones = 1;
  double rate = 0;  // lines/s per agent; 0: as fast as the server reads
  double seconds = 3;
  double quiet = 2.5;
  int clients = 8;
  int threads = 2;
  bool probePriority = false;  // the event loop runs above the generator's other threads
  pid_t serverPid = 0;
  std::string pin;  // the server certificate's SHA-256, for https:// URLs
  bool resume = true;
  std::string task;  // phones: the task to follow
};

Options parse(int argc, char** argv, int from) {
  Options o;
  for (int i = from; i + 1 < argc; i += 2) {
    std::string key = argv[i], value = argv[i + 1];
    if (key == "--url") o.url = value;
    else if (key == "--token") o.token = value;
    else if (key == "--agents") o.agents = std::stoi(value);
    else if (key == "--phones") o.phones = std::stoi(value);
    else if (key == "--rate") o.rate = std::stod(value);
    else if (key == "--seconds") o.seconds = std::stod(value);
    else if (key == "--quiet") o.quiet = std::stod(value);
    else if (key == "--clients") o.clients = std::stoi(value);
    else if (key == "--threads") o.threads = std::stoi(value);
    else if (key == "--server-pid") o.serverPid = std::stoi(value);
    else if (key == "--pin") o.pin = value;
    else if (key == "--resume") o.resume = value != "0";
    else if (key == "--task") o.task = value;
    else die("unknown option " + key);
  }
  return o;
}

// CPU seconds (user and system) of a process; 0 for this one.
double cpuSeconds(pid_t pid) {
  std::ifstream in(pid ? fmt::format("/proc/{}/stat", pid) : std::string("/proc/self/stat"));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::size_t pos = close + 2;
  while (pos < text.size() && fields.size() < 13) {
    auto end = text.find(' ', pos);
    fields.push_back(text.substr(pos, end - pos));
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  if (fields.size() < 13) return 0;
  // utime and stime: fields 14 and 15 of the line, 12 and 13 after the name.
  return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A /proc/PID/status field in megabytes ("VmRSS", "VmHWM").
double statusMB(pid_t pid, std::string_view field) {
  if (!pid) return 0;
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stod(line.substr(field.size() + 1)) / 1024.0;
    }
  }
  return 0;
}

std::int64_t numberAfter(std::string_view text, std::string_view key) {
  auto at = text.find(key);
  if (at == std::string_view::npos) return -1;
  const char* p = text.data() + at + key.size();
  std::int64_t value = -1;
  std::from_chars(p, text.data() + text.size(), value);
  return value;
}

std::string_view stringAfter(std::string_view text, std::string_view key) {
  auto at = text.find(key);
  if (at == std::string_view::npos) return {};
  auto start = at + key.size();
  auto end = text.find('"', start);
  return end == std::string_view::npos ? std::string_view{} : text.substr(start, end - start);
}

// One phone following one task. Touched on the event-loop thread only.
struct Phone {
  int task = 0;
  Socket ws;
  bool live = false;  // the snapshot came
  std::int64_t lastSeq = 0;
  std::uint64_t gaps = 0;
  std::uint64_t outOfOrder = 0;
  std::uint64_t logs = 0;
  std::atomic<std::int64_t> finishedSeq{0};  // also read by the drain, from any loop thread
  std::int64_t lastLogNs = 0;
  std::vector<std::int64_t> sentNs;  // per delivered log line: when it was sent
  std::vector<std::int32_t> latencyUs;

  // Frames are the server's compact JSON; the generator reads only what it needs from them.
  void take(std::string_view frame, std::int64_t now) {
    std::string_view type = stringAfter(frame, "\"type\":\"");
    if (type == "task.heartbeat") return;
    if (type == "task.snapshot") {
      live = true;
      return;
    }
    std::int64_t seq = numberAfter(frame, "\"seq\":");
    if (lastSeq == 0) {
      lastSeq = seq;  // numbering starts where the stream joined the task
    } else if (seq <= lastSeq) {
      ++outOfOrder;
    } else {
      gaps += static_cast<std::uint64_t>(seq - lastSeq - 1);
      lastSeq = seq;
    }
    if (type == "task.log") {
      std::int64_t sent = numberAfter(frame, "\"line\":\"t=");
      if (sent > 0) {
        ++logs;
        lastLogNs = now;
        sentNs.push_back(sent);
        latencyUs.push_back(static_cast<std::int32_t>(std::min<std::int64_t>((now - sent) / 1000, INT32_MAX)));
      }
    } else if (type == "task.finished" || type == "task.failed") {
      finishedSeq.store(seq);
    }
  }
};

struct Agent {
  std::string id;
  std::string taskId;
  Socket ws;
  std::uint64_t sent = 0;
};

class Generator {
 public:
  explicit Generator(Options o) : opt_(std::move(o)), guard_(asio::make_work_guard(io_)) {
    wsBase_ = (opt_.url.starts_with("https:") ? "wss" : "ws") + opt_.url.substr(opt_.url.find(':'));
    if (!opt_.token.empty()) headers_.set("Authorization", "Bearer " + opt_.token);
    for (int i = 0; i < std::max(1, opt_.threads); ++i) {
      loops_.emplace_back([this] {
        // The probe outranks the generator's own load (the create clients), so what its
        // latency shows is the server's; without the right to raise it, it stays as it is.
        if (opt_.probePriority) (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), -10);
        io_.run();
      });
    }
  }
  ~Generator() {
    guard_.reset();
    io_.stop();
    for (auto& t : loops_) {
      if (t.joinable()) t.join();
    }
  }

  template <class F>
  auto onLoop(F make) {
    return asio::co_spawn(io_, make(), asio::use_future).get();
  }

  Agent& addAgent(std::string id) {
    auto agent = std::make_unique<Agent>();
    agent->id = std::move(id);
    Agent& a = *agent;
    agents_.push_back(std::move(agent));
    std::string url = wsBase_ + "/v1/ws/agent?agentId=" + a.id;
    a.ws = onLoop([&]() -> asio::awaitable<Socket> {
      net::Headers headers = headers_;
      net::WsConnectOptions options;
      options.trust.pinnedCertSHA256 = opt_.pin;
      auto dial = co_await net::connectWebSocket(io_.get_executor(), url, std::move(headers), options);
      if (!dial) die(dial.error().message);
      Socket ws = *dial;
      auto hello = co_await ws->read();
      if (!hello) die("agent " + a.id + ": no hello");
      std::string reg = R"({"type":"agent.register","projects":["/bench"],"actions":["shell"]})";
      (void)co_await ws->write(std::move(reg));
      co_return ws;
    });
    return a;
  }

  // Creates a build task for the agent over REST; the task id.
  std::string createTask(const Agent& a) {
    std::string body = fmt::format(R"({{"agentId":"{}","projectPath":"/bench","action":"shell","command":"bench"}})",
                                   a.id);
    auto r = net::httpRequest("POST", opt_.url + "/v1/tasks/build", headers_, std::move(body), 30s,
                              std::uint64_t{1} << 20, net::ClientTrust{.pinnedCertSHA256 = opt_.pin});
    if (!r) die(r.error().message);
    if (r->status != 202) die(fmt::format("create: {} {}", r->status, r->body));
    auto doc = parseJSON(r->body);
    if (!doc || !doc->is_object() || !doc->get_object().contains("taskId")) die("create: no taskId");
    return std::string(doc->get_object().at("taskId").get_string());
  }

  // Waits for the agent's "task.assign" of `taskId`.
  void awaitAssign(Agent& a, const std::string& taskId) {
    onLoop([&]() -> asio::awaitable<int> {
      for (;;) {
        auto msg = co_await a.ws->read();
        if (!msg) die("agent " + a.id + ": connection ended before its task came");
        if (stringAfter(msg->data, "\"type\":\"") != "task.assign") continue;
        if (stringAfter(msg->data, "\"taskId\":\"") != taskId) die("agent " + a.id + ": another task came");
        co_return 0;
      }
    });
    a.taskId = taskId;
  }

  // Connects a phone to the task and reads until its snapshot, then keeps it reading.
  void addPhone(int task, const std::string& taskId) {
    auto phone = std::make_shared<Phone>();
    phone->task = task;
    std::string url = wsBase_ + "/v1/ws/client?taskId=" + taskId;
    onLoop([&]() -> asio::awaitable<int> {
      net::Headers headers = headers_;
      net::WsConnectOptions options;
      options.trust.pinnedCertSHA256 = opt_.pin;
      auto dial = co_await net::connectWebSocket(io_.get_executor(), url, std::move(headers), options);
      if (!dial) die(dial.error().message);
      phone->ws = *dial;
      while (!phone->live) {
        auto msg = co_await phone->ws->read();
        if (!msg) die("phone: connection ended before the snapshot");
        phone->take(msg->data, nowNs());
      }
      co_return 0;
    });
    // On the socket's own strand each read needs no hop of its own.
    asio::co_spawn(phone->ws->executor(), readPhone(phone), asio::detached);
    phones_.push_back(std::move(phone));
  }

  // Starts every agent's stream; the end time or endStreams ends it with "task.finished".
  void startStreams(std::int64_t endNs) {
    for (auto& a : agents_) {
      if (a->taskId.empty()) continue;
      streams_.push_back(asio::co_spawn(a->ws->executor(), stream(*a, endNs), asio::use_future));
    }
  }
  // Waits for the streams to end; with `now` they end at once.
  void endStreams(bool now) {
    if (now) stop_.store(true);
    for (auto& f : streams_) f.get();
    streams_.clear();
  }

  // Returns once every phone has the end of its task, or at the time limit.
  void drain(std::chrono::milliseconds limit) {
    onLoop([&]() -> asio::awaitable<int> {
      auto deadline = Clock::now() + limit;
      asio::steady_timer timer(io_);
      while (Clock::now() < deadline) {
        bool done = std::all_of(phones_.begin(), phones_.end(), [](const auto& p) { return p->finishedSeq.load() > 0; });
        if (done) break;
        timer.expires_after(10ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
      co_return 0;
    });
  }

  // Stops the loop so the phones' figures can be read from this thread.
  void halt() {
    guard_.reset();
    io_.stop();
    for (auto& t : loops_) {
      if (t.joinable()) t.join();
    }
  }

  const std::vector<std::shared_ptr<Phone>>& phones() const { return phones_; }
  const std::vector<std::unique_ptr<Agent>>& agents() const { return agents_; }
  const net::Headers& headers() const { return headers_; }
  const Options& options() const { return opt_; }

 private:
  asio::awaitable<void> readPhone(std::shared_ptr<Phone> phone) {
    for (;;) {
      auto msg = co_await phone->ws->read();
      if (!msg) break;
      phone->take(msg->data, nowNs());
    }
  }

  asio::awaitable<int> stream(Agent& a, std::int64_t endNs) {
    std::string started = fmt::format(R"({{"type":"task.started","taskId":"{}"}})", a.taskId);
    (void)co_await a.ws->write(std::move(started));
    const std::int64_t start = nowNs();
    asio::steady_timer timer(io_);
    for (;;) {
      std::int64_t now = nowNs();
      if (now >= endNs || stop_.load()) break;
      if (opt_.rate > 0) {
        auto due = static_cast<std::uint64_t>(static_cast<double>(now - start) * opt_.rate / 1e9);
        if (a.sent >= due) {
          auto next = start + static_cast<std::int64_t>(static_cast<double>(a.sent + 1) * 1e9 / opt_.rate);
          timer.expires_after(std::chrono::nanoseconds(std::max<std::int64_t>(next - now, 0)));
          co_await timer.async_wait(asio::use_awaitable);
          continue;
        }
      }
      std::string line = fmt::format(
          R"({{"type":"task.log","taskId":"{}","line":"t={} n={} the benchmark's build output, some eighty bytes"}})",
          a.taskId, nowNs(), a.sent);
      bool written = co_await a.ws->write(std::move(line));
      if (!written) die("agent " + a.id + ": write failed");
      ++a.sent;
    }
    std::string finished = fmt::format(R"({{"type":"task.finished","taskId":"{}","exitCode":0}})", a.taskId);
    (void)co_await a.ws->write(std::move(finished));
    co_return 0;
  }

  Options opt_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> loops_;
  std::string wsBase_;
  net::Headers headers_;
  std::vector<std::unique_ptr<Agent>> agents_;
  std::vector<std::shared_ptr<Phone>> phones_;
  std::vector<std::future<int>> streams_;
  std::atomic<bool> stop_{false};
};

struct Latency {
  double p50 = 0, p99 = 0, max = 0;  // milliseconds
  std::size_t count = 0;
};

Latency latency(std::vector<std::int32_t> us) {
  Latency l;
  l.count = us.size();
  if (us.empty()) return l;
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<std::size_t>(q * (us.size() - 1) + 0.5))]; };
  l.p50 = at(0.50) / 1000.0;
  l.p99 = at(0.99) / 1000.0;
  l.max = us.back() / 1000.0;
  return l;
}

// Latencies of the lines sent within [from, to).
std::vector<std::int32_t> sentBetween(const std::vector<std::shared_ptr<Phone>>& phones, std::int64_t from,
                                      std::int64_t to) {
  std::vector<std::int32_t> out;
  for (const auto& p : phones) {
    for (std::size_t i = 0; i < p->sentNs.size(); ++i) {
      if (p->sentNs[i] >= from && p->sentNs[i] < to) out.push_back(p->latencyUs[i]);
    }
  }
  return out;
}

// Drops from sequence gaps, including a tail the phone never got: a task's last number is
// that of its end as any of its phones saw it.
std::uint64_t drops(const std::vector<std::shared_ptr<Phone>>& phones) {
  std::map<int, std::int64_t> last;
  for (const auto& p : phones) last[p->task] = std::max({last[p->task], p->finishedSeq.load(), p->lastSeq});
  std::uint64_t n = 0;
  for (const auto& p : phones) n += p->gaps + static_cast<std::uint64_t>(last[p->task] - p->lastSeq);
  return n;
}

std::uint64_t outOfOrder(const std::vector<std::shared_ptr<Phone>>& phones) {
  std::uint64_t n = 0;
  for (const auto& p : phones) n += p->outOfOrder;
  return n;
}

void putServer(json::object& out, pid_t pid, double cpu0, double wall) {
  if (!pid) return;
  out["serverCpu"] = (cpuSeconds(pid) - cpu0) / wall;
  out["serverRssMB"] = statusMB(pid, "VmRSS");
  out["serverPeakMB"] = statusMB(pid, "VmHWM");
}

int relay(const Options& opt) {
  Generator gen(opt);
  std::vector<std::string> tasks;
  for (int i = 0; i < opt.agents; ++i) gen.addAgent(fmt::format("bench-agent-{}", i));
  for (int i = 0; i < opt.agents; ++i) tasks.push_back(gen.createTask(*gen.agents()[i]));
  for (int i = 0; i < opt.agents; ++i) gen.awaitAssign(*gen.agents()[i], tasks[i]);
  for (int i = 0; i < opt.agents; ++i) {
    for (int j = 0; j < opt.phones; ++j) gen.addPhone(i, tasks[i]);
  }

  const double serverCpu0 = cpuSeconds(opt.serverPid);
  const double ownCpu0 = cpuSeconds(0);
  const std::int64_t t0 = nowNs();
  const std::int64_t end = t0 + static_cast<std::int64_t>(opt.seconds * 1e9);
  gen.startStreams(end);
  gen.endStreams(false);
  const std::int64_t sendEnd = nowNs();
  gen.drain(10s);
  const std::int64_t t1 = nowNs();
  json::object out;
  putServer(out, opt.serverPid, serverCpu0, static_cast<double>(t1 - t0) / 1e9);
  const double ownCpu = cpuSeconds(0) - ownCpu0;
  gen.halt();

  const auto& phones = gen.phones();
  std::uint64_t sent = 0, delivered = 0;
  std::int64_t lastLog = t0;
  for (const auto& a : gen.agents()) sent += a->sent;
  for (const auto& p : phones) {
    delivered += p->logs;
    lastLog = std::max(lastLog, p->lastLogNs);
  }
  std::vector<std::int32_t> all;
  for (const auto& p : phones) all.insert(all.end(), p->latencyUs.begin(), p->latencyUs.end());
  Latency l = latency(std::move(all));
  // Lag that grows shows as the last second's lines waiting longer than the first second's.
  Latency first = latency(sentBetween(phones, t0, t0 + 1'000'000'000));
  Latency lastSecond = latency(sentBetween(phones, end - 1'000'000'000, end));
  const double window = static_cast<double>(lastLog - t0) / 1e9;
  out["sentPerSecond"] = static_cast<double>(sent) / (static_cast<double>(sendEnd - t0) / 1e9);
  out["delivered"] = delivered;
  out["deliveredPerSecond"] = window > 0 ? static_cast<double>(delivered) / window : 0.0;
  out["expected"] = sent * static_cast<std::uint64_t>(opt.phones);
  out["drops"] = drops(phones);
  out["outOfOrder"] = outOfOrder(phones);
  out["p50Ms"] = l.p50;
  out["p99Ms"] = l.p99;
  out["maxMs"] = l.max;
  out["firstSecondP50Ms"] = first.p50;
  out["lastSecondP50Ms"] = lastSecond.p50;
  out["drainSeconds"] = static_cast<double>(lastLog - sendEnd) / 1e9;
  out["generatorCpu"] = ownCpu / (static_cast<double>(t1 - t0) / 1e9);
  std::printf("%s\n", toJSON(json::value(std::move(out))).c_str());
  std::fflush(stdout);
  std::_Exit(0);  // the sockets go with the process
}

// One kept-alive HTTP/1.1 connection for requests one after another, as a phone's client
// keeps its connection: the generator's side of a request then costs little, so the rate
// is the server's.
class KeepAliveClient {
 public:
  KeepAliveClient(const std::string& url, const net::Headers& headers) {
    std::string rest = url.substr(url.find("//") + 2);
    rest = rest.substr(0, rest.find('/'));
    const auto colon = rest.rfind(':');
    host_ = rest.substr(0, colon);
    port_ = colon == std::string::npos ? "80" : rest.substr(colon + 1);
    for (const auto& [name, value] : headers.fields()) fields_ += name + ": " + value + "\r\n";
  }
  ~KeepAliveClient() { disconnect(); }

  // The answer's status, or 0 when the exchange failed.
  unsigned post(const std::string& path, const std::string& body) {
    if (fd_ < 0 && !connect()) return 0;
    std::string req = fmt::format("POST {} HTTP/1.1\r\nHost: {}:{}\r\nContent-Type: application/json\r\n{}"
                                  "Content-Length: {}\r\n\r\n{}",
                                  path, host_, port_, fields_, body.size(), body);
    for (std::size_t done = 0; done < req.size();) {
      ssize_t n = ::send(fd_, req.data() + done, req.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return fault();
      done += static_cast<std::size_t>(n);
    }
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return fault();
    }
    const std::string head = buf_.substr(0, end + 4);
    unsigned status = 0;
    if (head.size() > 12) std::from_chars(head.data() + 9, head.data() + 12, status);
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    std::size_t length = 0;
    if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
      std::size_t from = at + 17;
      while (from < lower.size() && lower[from] == ' ') ++from;
      std::from_chars(lower.data() + from, lower.data() + lower.size(), length);
    }
    while (buf_.size() < head.size() + length) {
      if (!fill()) return fault();
    }
    buf_.erase(0, head.size() + length);
    if (lower.find("\r\nconnection: close") != std::string::npos) disconnect();
    return status;
  }

 private:
  bool connect() {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host_.c_str(), port_.c_str(), &hints, &found) != 0) return false;
    for (addrinfo* a = found; a != nullptr && fd_ < 0; a = a->ai_next) {
      int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
      if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
        fd_ = fd;
      } else if (fd >= 0) {
        ::close(fd);
      }
    }
    ::freeaddrinfo(found);
    buf_.clear();
    return fd_ >= 0;
  }
  bool fill() {
    char chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  unsigned fault() {
    disconnect();
    return 0;
  }
  void disconnect() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::string host_, port_, fields_, buf_;
  int fd_ = -1;
};

int creates(const Options& opt) {
  Options streamOpt = opt;
  if (streamOpt.rate <= 0) streamOpt.rate = 1000;
  streamOpt.probePriority = true;
  Generator gen(streamOpt);
  Agent& streamer = gen.addAgent("bench-stream");
  Agent& sink = gen.addAgent("bench-sink");
  std::string taskId = gen.createTask(streamer);
  gen.awaitAssign(streamer, taskId);
  gen.addPhone(0, taskId);

  const double serverCpu0 = cpuSeconds(opt.serverPid);
  const std::int64_t t0 = nowNs();
  gen.startStreams(INT64_MAX);
  std::this_thread::sleep_for(std::chrono::duration<double>(opt.quiet));

  // The sink agent takes its first task and keeps it; the rest queue behind it. Its frames
  // are not read: one assignment fits any socket buffer.
  std::string body = fmt::format(R"({{"agentId":"{}","projectPath":"/bench","action":"shell","command":"bench"}})",
                                 sink.id);
  std::atomic<std::uint64_t> made{0}, failed{0};
  std::atomic<std::int64_t> lastDone{0};
  const std::int64_t c0 = nowNs();
  const std::int64_t cEnd = c0 + static_cast<std::int64_t>(opt.seconds * 1e9);
  std::vector<std::thread> clients;
  for (int i = 0; i < opt.clients; ++i) {
    clients.emplace_back([&] {
      KeepAliveClient client(opt.url, gen.headers());
      while (nowNs() < cEnd) {
        if (client.post("/v1/tasks/build", body) == 202) ++made;
        else ++failed;
        std::int64_t done = nowNs();
        std::int64_t seen = lastDone.load();
        while (done > seen && !lastDone.compare_exchange_weak(seen, done)) {
        }
      }
    });
  }
  for (auto& c : clients) c.join();
  const std::int64_t c1 = std::max(lastDone.load(), c0 + 1);
  std::this_thread::sleep_for(300ms);
  gen.endStreams(true);
  gen.drain(10s);
  const std::int64_t t1 = nowNs();
  json::object out;
  putServer(out, opt.serverPid, serverCpu0, static_cast<double>(t1 - t0) / 1e9);
  gen.halt();

  const auto& phones = gen.phones();
  // Only the last second before the creates counts as quiet: the stream's first events wait
  // for the write that covers their numbers, which with a large store takes a while.
  Latency quiet = latency(sentBetween(phones, std::max(t0, c0 - 1'000'000'000), c0));
  Latency during = latency(sentBetween(phones, c0, c1));
  out["creates"] = made.load();
  out["failed"] = failed.load();
  out["createsPerSecond"] = static_cast<double>(made.load()) / (static_cast<double>(c1 - c0) / 1e9);
  out["quietP50Ms"] = quiet.p50;
  out["quietP99Ms"] = quiet.p99;
  out["duringP50Ms"] = during.p50;
  out["duringP99Ms"] = during.p99;
  out["duringMaxMs"] = during.max;
  out["duringLines"] = during.count;
  out["drops"] = drops(phones);
  out["outOfOrder"] = outOfOrder(phones);
  std::printf("%s\n", toJSON(json::value(std::move(out))).c_str());
  std::fflush(stdout);
  std::_Exit(0);
}

// A store as the coordinator leaves it after many finished builds.
int seed(const std::string& path, int tasks, int events) {
  server::TaskStateFile file(path);
  const TimePoint at = nowUTC();
  for (int i = 0; i < tasks; ++i) {
    server::Task t;
    t.ID = newUUID();
    t.AgentID = "bench-old";
    t.ProjectPath = "/bench";
    t.Action = "shell";
    t.Command = "make all";
    t.TimeoutSec = 1200;
    t.Status = "succeeded";
    t.CreatedAt = at;
    t.UpdatedAt = at;
    t.ExitCode = 0;
    server::TaskStateDelta delta;
    delta.id = t.ID;
    delta.taskChanged = true;
    delta.seq = events;
    delta.hasHistory = true;
    delta.appended = static_cast<std::uint64_t>(events);
    delta.retained = static_cast<std::size_t>(events);
    for (int n = 1; n <= events; ++n) {
      json::object payload{{"line", fmt::format("[{:4}/{}] compiling src/module_{:04}.cpp with the usual flags", n,
                                                events, n)},
                           {"projectPath", t.ProjectPath}};
      delta.newEvents.push_back(std::make_shared<const server::TaskEvent>(
          server::TaskEvent{"task.log", t.ID, t.AgentID, at, n, std::move(payload)}));
    }
    delta.task = std::move(t);
    file.apply(std::move(delta));
  }
  if (auto r = file.fold(); !r) die(r.error().message);
  return 0;
}

// TLS handshakes per second against the coordinator, with or without resuming the previous
// connection's session. Blocking sockets on one thread: one handshake at a time, as a phone
// reconnecting would make them.
int handshakes(const Options& opt) {
  auto parsed = opt.url.starts_with("https://") ? opt.url.substr(8) : std::string();
  auto colon = parsed.rfind(':');
  if (parsed.empty() || colon == std::string::npos) die("handshakes needs --url https://HOST:PORT");
  std::string host = parsed.substr(0, colon);
  std::string port = parsed.substr(colon + 1);
  if (auto slash = port.find('/'); slash != std::string::npos) port.resize(slash);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found) die("cannot resolve " + host);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);  // the pin is checked on every handshake below
  SSL_SESSION* session = nullptr;
  std::uint64_t done = 0, resumed = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt.seconds));
  const double cpuBefore = cpuSeconds(opt.serverPid);
  while (Clock::now() < end) {
    int fd = ::socket(found->ai_family, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, found->ai_addr, found->ai_addrlen) != 0) die("connect failed");
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (opt.resume && session) SSL_set_session(ssl, session);
    if (SSL_connect(ssl) != 1) die("handshake failed");
    if (!opt.pin.empty()) {
      X509* cert = SSL_get1_peer_certificate(ssl);
      auto got = net::certificateFingerprint(cert);
      X509_free(cert);
      if (!got) die(got.error().message);
      if (*got != opt.pin) die("certificate mismatch: " + *got);
    }
    if (SSL_session_reused(ssl)) ++resumed;
    // One request on each connection, resumed or not, so that both rows do the same work;
    // it also brings in a TLS 1.3 ticket, which arrives after the handshake.
    static constexpr std::string_view kProbe = "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    SSL_write(ssl, kProbe.data(), static_cast<int>(kProbe.size()));
    char buf[512];
    while (SSL_read(ssl, buf, sizeof buf) > 0) {
    }
    if (opt.resume) {
      if (session) SSL_SESSION_free(session);
      session = SSL_get1_session(ssl);
    }
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ::close(fd);
    ++done;
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (session) SSL_SESSION_free(session);
  SSL_CTX_free(ctx);
  ::freeaddrinfo(found);
  std::printf("{\"handshakesPerSecond\":%.1f,\"resumed\":%llu,\"handshakes\":%llu,\"serverCpu\":%.3f}\n",
              done / secs, static_cast<unsigned long long>(resumed), static_cast<unsigned long long>(done),
              (cpuSeconds(opt.serverPid) - cpuBefore) / secs);
  return 0;
}

// Idle phones: what each costs the server while it only holds the connection. The phones send
// nothing of their own (no pings), as a browser does; the server's pings are answered.
int phones(const Options& opt) {
  Generator gen(opt);
  std::string taskId = opt.task;
  if (taskId.empty()) {
    Agent& agent = gen.addAgent("bench-idle-agent");
    taskId = gen.createTask(agent);
    gen.awaitAssign(agent, taskId);
  }
  const double before = statusMB(opt.serverPid, "VmRSS");
  for (int i = 0; i < opt.phones; ++i) gen.addPhone(0, taskId);
  const double after = statusMB(opt.serverPid, "VmRSS");
  std::printf("{\"phones\":%d,\"serverRssBeforeMB\":%.3f,\"serverRssAfterMB\":%.3f}\n", opt.phones, before, after);
  std::fflush(stdout);
  char buf[256];
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  std::_Exit(0);  // the sockets go with the process
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "relay") return relay(parse(argc, argv, 2));
  if (mode == "creates") return creates(parse(argc, argv, 2));
  if (mode == "handshakes") return handshakes(parse(argc, argv, 2));
  if (mode == "phones") return phones(parse(argc, argv, 2));
  if (mode == "seed" && argc == 5) return seed(argv[2], std::stoi(argv[3]), std::stoi(argv[4]));
  std::fprintf(stderr,
               "usage: loadgen relay|creates --url URL [--token T] [--agents A] [--phones P] [--rate R] "
               "[--seconds S] [--quiet S] [--clients C] [--threads N] [--server-pid PID] [--pin SHA256]\n"
               "       loadgen handshakes --url https://HOST:PORT [--pin SHA256] [--seconds S] [--resume 0|1]\n"
               "       loadgen phones --url URL [--token T] [--task ID] [--phones P] [--server-pid PID]\n"
               "       loadgen seed PATH TASKS EVENTS\n");
  return 2;
}
