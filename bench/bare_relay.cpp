// The limit for relaying agent output to phones: a bare relay on the coordinator's own
// server layer that speaks the same frames on the same routes ("/v1/ws/agent",
// "/v1/ws/client", POST "/v1/tasks/build", "/healthz") and gives each phone the same
// 128-slot queue, dropping for that phone alone when it is full. It stores nothing, checks
// no token, keeps no history and encodes each event once for all its phones.
//
// Usage: bare_relay PORT (0 picks one). Prints "listening PORT" once it accepts.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/bounded_queue.h"
#include "common/ids.h"
#include "common/json.h"
#include "common/time.h"
#include "net/async_signal.h"
#include "net/http_server.h"

namespace {

using namespace tarn;
namespace asio = boost::asio;

using Frame = std::shared_ptr<const std::string>;
using FrameQueue = BoundedQueue<Frame>;

constexpr std::size_t kPhoneQueue = 128;
constexpr std::size_t kCommandQueue = 64;

struct Agent {
  BoundedQueue<std::string> commands{kCommandQueue};
};

struct Task {
  std::string agentId;
  std::string projectPath;
  std::int64_t seq = 0;
  std::vector<std::shared_ptr<FrameQueue>> phones;
};

class Relay {
 public:
  // The agent's connection, replacing an earlier one under its id.
  void putAgent(const std::string& id, std::shared_ptr<Agent> agent) {
    std::lock_guard lock(mu_);
    agents_[id] = std::move(agent);
  }
  void dropAgent(const std::string& id, const std::shared_ptr<Agent>& agent) {
    std::lock_guard lock(mu_);
    auto it = agents_.find(id);
    if (it != agents_.end() && it->second == agent) agents_.erase(it);
  }

  // Queues the task for its agent; empty when the agent is not connected.
  std::string create(const std::string& agentId, const std::string& projectPath, const std::string& action,
                     const std::string& command) {
    std::shared_ptr<Agent> agent;
    std::string id = newUUID();
    {
      std::lock_guard lock(mu_);
      auto it = agents_.find(agentId);
      if (it == agents_.end()) return {};
      agent = it->second;
      // The coordinator's first two events of a task, so numbering matches.
      tasks_[id] = Task{agentId, projectPath, 2, {}};
    }
    json::object payload{{"action", action},     {"command", command}, {"projectPath", projectPath},
                          {"timeoutSec", 1200},  {"system", ""},       {"mode", ""},
                          {"approvalMode", ""},  {"prompt", ""},       {"kind", ""},
                          {"conversationId", ""}};
    agent->commands.tryPush(
        toJSON(json::value(json::object{{"type", "task.assign"}, {"taskId", id}, {"payload", std::move(payload)}})));
    return id;
  }

  // A stored-event frame of the task, numbered and sent to every phone; false for an
  // unknown task or another agent's.
  bool publish(const std::string& taskId, const std::string& agentId, std::string_view type, json::object payload) {
    std::int64_t seq = 0;
    std::vector<std::shared_ptr<FrameQueue>> phones;
    {
      std::lock_guard lock(mu_);
      auto it = tasks_.find(taskId);
      if (it == tasks_.end() || it->second.agentId != agentId) return false;
      seq = ++it->second.seq;
      phones = it->second.phones;
      payload["projectPath"] = it->second.projectPath;
    }
    if (phones.empty()) return true;
    json::object e;
    e.reserve(6);
    e.emplace("type", type);
    e.emplace("taskId", taskId);
    e.emplace("agentId", agentId);
    e.emplace("timestamp", formatRFC3339Nano(nowUTC()));
    e.emplace("seq", seq);
    e.emplace("payload", sortedObjectDeep(payload));
    auto frame = std::make_shared<const std::string>(toJSON(json::value(std::move(e))));
    for (auto& phone : phones) phone->tryPush(frame);
    return true;
  }

  // The phone's queue and the snapshot frame it starts with; null queue for an unknown task.
  std::pair<std::shared_ptr<FrameQueue>, std::string> subscribe(const std::string& taskId) {
    auto queue = std::make_shared<FrameQueue>(kPhoneQueue);
    std::lock_guard lock(mu_);
    auto it = tasks_.find(taskId);
    if (it == tasks_.end()) return {};
    it->second.phones.push_back(queue);
    json::object p;
    for (const char* key : {"status", "action", "kind", "system", "mode", "approvalMode", "conversationId",
                            "approvalState", "approvalRequestId", "proposalId", "proposalSummary",
                            "proposalCommentary", "proposalCompletion", "commentary", "proposalDiff",
                            "resultCommentary", "chatText", "createdAt"}) {
      p[key] = "";
    }
    p["projectPath"] = it->second.projectPath;
    p["approvalExpiresAt"] = nullptr;
    p["toolDetails"] = nullptr;
    p["proposalFiles"] = nullptr;
    json::object snapshot{{"type", "task.snapshot"},
                          {"taskId", taskId},
                          {"agentId", it->second.agentId},
                          {"timestamp", formatRFC3339Nano(nowUTC())},
                          {"seq", ++counter_},
                          {"payload", sortedObjectDeep(p)}};
    return {queue, toJSON(json::value(std::move(snapshot)))};
  }
  void unsubscribe(const std::string& taskId, const std::shared_ptr<FrameQueue>& queue) {
    {
      std::lock_guard lock(mu_);
      auto it = tasks_.find(taskId);
      if (it != tasks_.end()) std::erase(it->second.phones, queue);
    }
    queue->close();
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Agent>> agents_;
  std::unordered_map<std::string, Task> tasks_;
  std::int64_t counter_ = 0;
};

std::string str(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

asio::awaitable<void> agentWriter(std::shared_ptr<net::WebSocket> ws, std::shared_ptr<Agent> agent,
                                  std::shared_ptr<net::AsyncSignal> wake) {
  while (!agent->commands.closed()) {
    auto cmd = agent->commands.tryPop();
    if (!cmd) {
      co_await wake->wait();
      continue;
    }
    (void)co_await ws->write(std::move(*cmd));
  }
}

asio::awaitable<void> agentWS(Relay& relay, net::Exchange& ex) {
  std::string agentId = ex.request().queryParam("agentId");
  if (agentId.empty()) {
    net::writeText(ex.response(), 400, "agentId is required");
    co_return;
  }
  auto ws = co_await ex.acceptWebSocket(64 * 1024 * 1024);
  if (!ws) co_return;
  auto agent = std::make_shared<Agent>();
  auto wake = std::make_shared<net::AsyncSignal>(ws->executor());
  agent->commands.setNotifier([wake] { wake->notify(); });
  relay.putAgent(agentId, agent);
  std::string hello =
      toJSON(json::value(json::object{{"type", "agent.hello"}, {"payload", json::object{{"agentId", agentId}}}}));
  (void)co_await ws->write(std::move(hello));
  asio::co_spawn(ws->executor(), agentWriter(ws, agent, wake), asio::detached);
  for (;;) {
    auto msg = co_await ws->read();
    if (!msg) break;
    auto doc = parseJSON(msg->data);
    if (!doc || !doc->is_object()) break;
    const json::object& report = doc->get_object();
    std::string type = str(report, "type");
    std::string taskId = str(report, "taskId");
    if (type == "task.log") {
      relay.publish(taskId, agentId, type, json::object{{"line", str(report, "line")}});
    } else if (type == "task.started") {
      relay.publish(taskId, agentId, type, json::object{{"status", "running"}});
    } else if (type == "task.finished") {
      const json::value* code = report.if_contains("exitCode");
      std::int64_t exitCode = code && code->is_number() ? static_cast<std::int64_t>(code->to_number<double>()) : 1;
      relay.publish(taskId, agentId, type, json::object{{"status", exitCode == 0 ? "succeeded" : "failed"},
                                                        {"exitCode", exitCode}});
    }
  }
  relay.dropAgent(agentId, agent);
  agent->commands.close();
  co_await ws->close();
}

asio::awaitable<void> phoneReads(std::shared_ptr<net::WebSocket> ws, std::shared_ptr<std::atomic<bool>> ended,
                                 std::shared_ptr<net::AsyncSignal> wake) {
  for (;;) {
    auto msg = co_await ws->read();
    if (!msg) break;
  }
  ended->store(true);
  wake->notify();
}

asio::awaitable<void> clientWS(Relay& relay, net::Exchange& ex) {
  std::string taskId = ex.request().queryParam("taskId");
  auto [queue, snapshot] = relay.subscribe(taskId);
  if (!queue) {
    net::writeText(ex.response(), 404, "task not found");
    co_return;
  }
  auto ws = co_await ex.acceptWebSocket(1024 * 1024);
  if (!ws) {
    relay.unsubscribe(taskId, queue);
    co_return;
  }
  auto wake = std::make_shared<net::AsyncSignal>(ws->executor());
  auto ended = std::make_shared<std::atomic<bool>>(false);
  queue->setNotifier([wake] { wake->notify(); });
  asio::co_spawn(ws->executor(), phoneReads(ws, ended, wake), asio::detached);
  (void)co_await ws->write(std::move(snapshot));
  while (!ended->load()) {
    auto frame = queue->tryPop();
    if (!frame) {
      if (queue->closed()) break;
      co_await wake->wait();
      continue;
    }
    bool written = co_await ws->write(**frame);
    if (!written) break;
  }
  relay.unsubscribe(taskId, queue);
  co_await ws->close();
}

asio::awaitable<void> createBuild(Relay& relay, net::Exchange& ex) {
  auto doc = parseJSON(ex.request().body);
  if (!doc || !doc->is_object()) {
    net::writeText(ex.response(), 400, "invalid request");
    co_return;
  }
  const json::object& body = doc->get_object();
  std::string id = relay.create(str(body, "agentId"), str(body, "projectPath"), str(body, "action"),
                                str(body, "command"));
  if (id.empty()) {
    net::writeText(ex.response(), 409, "agent not connected");
    co_return;
  }
  std::string createdAt = formatRFC3339Nano(nowUTC());
  net::writeJSONText(ex.response(), 202,
                     toJSON(json::value(json::object{{"createdAt", createdAt}, {"status", "queued"}, {"taskId", id}})));
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::string port = argc > 1 ? argv[1] : "0";
  asio::io_context io;
  Relay relay;
  net::Router router;
  router.handle("/healthz", [](net::Exchange& ex) -> asio::awaitable<void> {
    net::writeText(ex.response(), 200, "ok");
    co_return;
  });
  router.handle("/v1/ws/agent", [&relay](net::Exchange& ex) { return agentWS(relay, ex); });
  router.handle("/v1/ws/client", [&relay](net::Exchange& ex) { return clientWS(relay, ex); });
  router.handle("/v1/tasks/build", [&relay](net::Exchange& ex) { return createBuild(relay, ex); });
  net::HttpServer server(io, std::move(router));
  if (auto listening = server.listen("127.0.0.1:" + port); !listening) {
    std::fprintf(stderr, "bare_relay: %s\n", listening.error().message.c_str());
    return 1;
  }
  server.start();
  std::printf("listening %u\n", server.port());
  std::fflush(stdout);

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) io.stop();
  });
  // As many loop threads as the coordinator runs on this machine.
  unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  return 0;
}
