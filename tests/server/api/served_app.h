#pragma once
// The coordinator's route table on a loopback port, with a shared token and two agents that
// have tokens of their own, for the routes the browser client uses.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/ids.h"
#include "common/log.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "server/app.h"

namespace tarn::testing {

inline const std::string kSharedToken = "s3cr3t-shared-token";
inline const std::string kAgentAToken = "agent-a-own-token";
inline const std::string kAgentBToken = "agent-b-own-token";

class ServedApp {
 public:
  // `web` is the table served at "/"; the ticket clock starts at an arbitrary point and
  // moves only through advance().
  explicit ServedApp(server::AssetTable web = {}, std::string sharedToken = kSharedToken) {
    setLogSink([this](std::string_view line) {
      std::lock_guard lock(logMu_);
      logged_.emplace_back(line);
    });
    dir_ = std::filesystem::temp_directory_path() / ("tarn-web-" + newUUID());
    server::TaskStoreOptions opts;
    opts.logRoot = (dir_ / "logs").string();
    auto secrets = std::make_unique<server::AgentSecretStore>();
    secrets->VerifyOrRegister("mac-a", kAgentAToken);
    secrets->VerifyOrRegister("mac-b", kAgentBToken);
    server::AppOptions options;
    options.wsTickets.now = [this] { return std::chrono::steady_clock::time_point{} + offset(); };
    app = server::App::NewAppWithStoreSecretsAndRelay(
        std::move(sharedToken), std::move(*server::TaskStore::NewPersistentTaskStore("", opts)),
        std::move(secrets), nullptr, options);
    server_ = std::make_unique<net::HttpServer>(io_, app->routes(nullptr, web));
    if (!server_->listen("127.0.0.1:0")) throw std::runtime_error("listen failed");
    server_->start();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~ServedApp() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    server_.reset();
    app->store->Close();
    app.reset();
    setLogSink(nullptr);
    std::filesystem::remove_all(dir_);
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  std::string wsBase() const { return "ws://127.0.0.1:" + std::to_string(server_->port()); }
  std::string host() const { return "127.0.0.1:" + std::to_string(server_->port()); }

  net::HttpResult call(const std::string& method, const std::string& target, net::Headers headers = {},
                       const std::string& bearer = "") {
    if (!bearer.empty()) headers.set("Authorization", "Bearer " + bearer);
    auto r = net::httpRequest(method, base() + target, headers, "", std::chrono::seconds(10));
    if (!r) throw std::runtime_error(r.error().message);
    return *r;
  }
  net::HttpResult get(const std::string& target, const std::string& bearer = "", net::Headers headers = {}) {
    return call("GET", target, std::move(headers), bearer);
  }

  // A stored task of `agentId` created at `createdAt` (nothing is sent to any agent).
  server::Task addTask(const std::string& agentId, TimePoint createdAt, std::string id = newUUID()) {
    server::Task t;
    t.ID = std::move(id);
    t.AgentID = agentId;
    t.HostID = "phone";
    t.ProjectPath = "/p";
    t.Action = "build_ios";
    t.Command = "make";
    t.TimeoutSec = 1200;
    t.Status = "queued";
    t.CreatedAt = createdAt;
    t.UpdatedAt = createdAt;
    if (auto r = app->store->Create(t); !r) throw std::runtime_error(r.error().message);
    return t;
  }

  void advance(std::chrono::seconds by) { offsetSeconds_ += by.count(); }

  std::vector<std::string> logLines() const {
    std::lock_guard lock(logMu_);
    return logged_;
  }

  std::unique_ptr<server::App> app;

 private:
  std::chrono::seconds offset() const { return std::chrono::seconds(offsetSeconds_.load()); }

  std::filesystem::path dir_;
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{io_.get_executor()};
  std::unique_ptr<net::HttpServer> server_;
  std::vector<std::thread> threads_;
  std::atomic<std::int64_t> offsetSeconds_{1000};
  mutable std::mutex logMu_;
  std::vector<std::string> logged_;
};

}  // namespace tarn::testing
