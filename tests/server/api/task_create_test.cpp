// Task creation over HTTP with a real server in-process: what a phone may not make the
// coordinator keep.
#include "server/api/task_create.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <mutex>
#include <thread>

#include "common/ids.h"
#include "common/log.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "server/app.h"

using namespace tarn;
using namespace tarn::server;
using namespace std::chrono_literals;

namespace {

class TaskCreate : public ::testing::Test {
 protected:
  void SetUp() override {
    setLogSink([this](std::string_view line) {
      std::lock_guard lock(logMu_);
      logged_.emplace_back(line);
    });
    dir_ = std::filesystem::temp_directory_path() / ("tarn-create-" + newUUID());
    TaskStoreOptions opts;
    opts.logRoot = (dir_ / "logs").string();
    app_ = App::NewAppWithStoreSecretsAndRelay("", std::move(*TaskStore::NewPersistentTaskStore("", opts)), nullptr,
                                               nullptr, AppOptions{});
    server_ = std::make_unique<net::HttpServer>(io_, app_->routes());
    ASSERT_TRUE(server_->listen("127.0.0.1:0"));
    server_->start();
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    io_.stop();
    thread_.join();
    server_.reset();
    app_->store->Close();
    setLogSink(nullptr);
    std::filesystem::remove_all(dir_);
  }

  std::pair<unsigned, std::string> post(const std::string& path, const std::string& prompt) {
    json::object body{{"agentId", "mac"}, {"projectPath", "/p"}, {"prompt", prompt}, {"system", "claude"}};
    auto r = net::httpRequest("POST", "http://127.0.0.1:" + std::to_string(server_->port()) + path, {}, toJSON(body),
                              30s);
    if (!r) return {0, ""};
    return {r->status, r->body};
  }

  boost::asio::io_context io_;
  std::thread thread_;
  std::filesystem::path dir_;
  std::unique_ptr<App> app_;
  std::unique_ptr<net::HttpServer> server_;
  std::mutex logMu_;
  std::vector<std::string> logged_;
};

TEST_F(TaskCreate, PromptsBeyondTheLimitAreRefusedWith413AndNeverLogged) {
  const std::string tooLong(kMaxPromptBytes + 1, 'p');
  for (const char* path : {"/v1/tasks/chat", "/v1/tasks/ai"}) {
    auto [status, body] = post(path, tooLong);
    EXPECT_EQ(status, 413u) << path;
    EXPECT_EQ(body, "prompt is larger than 65536 bytes\n") << path;
    // At the limit the prompt passes this check (and meets the next: no agent here).
    auto [atLimit, atLimitBody] = post(path, std::string(kMaxPromptBytes, 'p'));
    EXPECT_EQ(atLimit, 409u) << path << " " << atLimitBody;
  }
  EXPECT_EQ(app_->store->List().size(), 0u);
  std::lock_guard lock(logMu_);
  bool said = false;
  for (const auto& line : logged_) {
    EXPECT_LT(line.size(), 2000u) << line.substr(0, 200);
    said = said || line.find("createChatTask: prompt too large: 65537 bytes") != std::string::npos;
  }
  EXPECT_TRUE(said);
}

// A phone's long values are logged cut, with their size.
TEST_F(TaskCreate, LongValuesInTheLogAreCutWithTheirSize) {
  json::object body{{"agentId", "mac"}, {"projectPath", std::string(1 << 20, 'd')}, {"prompt", "hi"},
                    {"requestId", std::string(1 << 20, 'r')}};
  auto r = net::httpRequest("POST", "http://127.0.0.1:" + std::to_string(server_->port()) + "/v1/tasks/chat", {},
                            toJSON(body), 30s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 409u);
  std::lock_guard lock(logMu_);
  std::size_t total = 0;
  bool cut = false;
  for (const auto& line : logged_) {
    if (line.find("createChatTask") == std::string::npos) continue;
    total += line.size();
    cut = cut || line.find(std::string(200, 'd') + "\u2026 (1048576 bytes)") != std::string::npos;
  }
  EXPECT_TRUE(cut);
  EXPECT_LT(total, 8192u);
}

}  // namespace
