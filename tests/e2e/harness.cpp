#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "common/crypto.h"
#include "common/files.h"
#include "common/ids.h"

namespace tarn::e2e {

namespace {

// Starts `bin` in `workDir` with exactly `env`, standard output and error going to `logPath`.
pid_t spawnLogged(const char* bin, const std::filesystem::path& workDir, std::vector<std::string> env,
                  const std::string& logPath) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(logFd, STDERR_FILENO);
    ::dup2(logFd, STDOUT_FILENO);
    if (::chdir(workDir.c_str()) != 0) _exit(127);
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(bin), nullptr};
    ::execve(bin, argv, envp.data());
    _exit(127);
  }
  return pid;
}

// Sends `signal` (0: none) and waits for the exit; kills the child after `limit`.
std::optional<int> stopChild(pid_t& pid, int signal, std::chrono::milliseconds limit) {
  if (pid <= 0) return std::nullopt;
  if (signal != 0) ::kill(pid, signal);
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      pid = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      pid = -1;
      return std::nullopt;
    }
    std::this_thread::sleep_for(10ms);
  }
}

std::string readWhole(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

TempDir::TempDir() : path_(std::filesystem::temp_directory_path() / ("tarn-e2e-" + newUUID())) {
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

unsigned short freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

ServerProcess::ServerProcess(const std::filesystem::path& workDir, std::map<std::string, std::string> env,
                             bool waitUntilHealthy) {
  port_ = freePort();
  env.try_emplace("TARNWICK_SERVER_HOST", "127.0.0.1");
  env.try_emplace("TARNWICK_SERVER_PORT", std::to_string(port_));
  host_ = env["TARNWICK_SERVER_HOST"];
  port_ = static_cast<unsigned short>(std::stoi(env["TARNWICK_SERVER_PORT"]));
  logPath_ = (workDir / ("server-" + newUUID() + ".log")).string();
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  if (const char* path = std::getenv("PATH")) envStrings.push_back(std::string("PATH=") + path);
  envStrings.push_back("TZ=UTC");

  pid_ = spawnLogged(TARN_SERVER_BIN, workDir, envStrings, logPath_);
  if (!waitUntilHealthy) return;
  bool up = eventually([&] {
    auto r = net::httpRequest("GET", base() + "/healthz", {}, {}, 1s);
    return r && r->status == 200;
  });
  EXPECT_TRUE(up) << "coordinator did not come up; its log:\n" << log();
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) stop(SIGKILL);
}

std::string ServerProcess::base() const { return "http://" + hostPart() + ":" + std::to_string(port_); }
std::string ServerProcess::wsBase() const { return "ws://" + hostPart() + ":" + std::to_string(port_); }
std::string ServerProcess::hostPart() const {
  return host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
}

std::optional<int> ServerProcess::waitExit(std::chrono::milliseconds limit) { return stop(0, limit); }

std::optional<int> ServerProcess::stop(int signal, std::chrono::milliseconds limit) {
  return stopChild(pid_, signal, limit);
}

std::string ServerProcess::log() const { return readWhole(logPath_); }

AgentProcess::AgentProcess(const std::filesystem::path& home, const ServerProcess& server, const std::string& agentId,
                           const std::string& token, std::map<std::string, std::string> env) {
  std::filesystem::create_directories(home);
  env.try_emplace("HOME", home.string());
  env.try_emplace("XDG_CONFIG_HOME", (home / ".config").string());
  env.try_emplace("XDG_STATE_HOME", (home / ".local/state").string());
  env.try_emplace("TARNWICK_HEADLESS", "1");
  env.try_emplace("TARNWICK_SERVER_URL", server.base());
  env.try_emplace("TARNWICK_AGENT_ID", agentId);
  env.try_emplace("TARNWICK_SHARED_TOKEN", token);
  env.try_emplace("TARNWICK_CREATE_PROJECT_ROOT", (home / "projects").string());
  logPath_ = (home / ("agent-" + newUUID() + ".log")).string();
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  if (env.find("PATH") == env.end()) {
    if (const char* path = std::getenv("PATH")) envStrings.push_back(std::string("PATH=") + path);
  }
  pid_ = spawnLogged(TARN_AGENT_BIN, home, envStrings, logPath_);
}

AgentProcess::~AgentProcess() {
  if (pid_ > 0) stop(SIGKILL);
}

std::optional<int> AgentProcess::stop(int signal, std::chrono::milliseconds limit) {
  return stopChild(pid_, signal, limit);
}

std::string AgentProcess::log() const { return readWhole(logPath_); }

net::HttpResult call(const std::string& method, const std::string& url, const std::string& body,
                     const std::string& token, std::vector<std::pair<std::string, std::string>> headers) {
  net::Headers h;
  if (!token.empty()) h.set("Authorization", "Bearer " + token);
  if (!body.empty()) h.set("Content-Type", "application/json");
  for (auto& [k, v] : headers) h.set(k, v);
  auto r = net::httpRequest(method, url, h, body, 30s);
  EXPECT_TRUE(r) << method << " " << url << ": " << (r ? "" : r.error().message);
  return r ? *r : net::HttpResult{};
}

json::object parseObject(const std::string& text) {
  auto doc = parseJSON(text);
  if (!doc || !doc->is_object()) {
    ADD_FAILURE() << "not a JSON object: " << text;
    return {};
  }
  return doc->get_object();
}

net::WsDial ScriptedAgent::dial(const ServerProcess& server, const std::string& agentId, const std::string& token) {
  net::Headers h;
  if (!token.empty()) h.set("Authorization", "Bearer " + token);
  auto d = net::WsClient::connect(server.wsBase() + "/v1/ws/agent?agentId=" + agentId, h, 10s);
  EXPECT_TRUE(d) << (d ? "" : d.error().message);
  return d ? std::move(*d) : net::WsDial{};
}

ScriptedAgent::ScriptedAgent(const ServerProcess& server, const std::string& agentId, const std::string& token)
    : id(agentId) {
  auto d = dial(server, agentId, token);
  EXPECT_TRUE(d.client) << "agent refused: " << d.status << " " << d.body;
  ws_ = std::move(d.client);
  if (ws_) hello = expect("agent.hello");
}

void ScriptedAgent::send(const json::object& report) {
  if (ws_) {
    EXPECT_TRUE(ws_->sendText(toJSON(report)));
  }
}

void ScriptedAgent::registerWith(json::object capabilities) {
  capabilities["type"] = "agent.register";
  send(capabilities);
}

std::optional<json::object> ScriptedAgent::next(std::chrono::milliseconds timeout) {
  if (!ws_) return std::nullopt;
  auto r = ws_->read(timeout);
  if (r.kind != net::WsRead::Kind::Message) return std::nullopt;
  return parseObject(r.message.data);
}

json::object ScriptedAgent::expect(const std::string& type, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto cmd = next(std::max(left, 1ms));
    if (!cmd) break;
    if (cmd->at("type").as_string() == type) return *cmd;
  }
  ADD_FAILURE() << "agent " << id << " never received " << type;
  return {};
}

void ScriptedAgent::report(const std::string& type, const std::string& taskId, json::object extra) {
  extra["type"] = type;
  extra["taskId"] = taskId;
  send(extra);
}

void ScriptedAgent::close() {
  if (ws_) ws_->close();
  ws_.reset();
}

TaskStream::TaskStream(const ServerProcess& server, const std::string& taskId, const std::string& afterSeq,
                       const std::string& token) {
  net::Headers h;
  if (!token.empty()) h.set("Authorization", "Bearer " + token);
  std::string url = server.wsBase() + "/v1/ws/client?taskId=" + taskId;
  if (!afterSeq.empty()) url += "&afterSeq=" + afterSeq;
  auto d = net::WsClient::connect(url, h, 10s);
  EXPECT_TRUE(d && d->client) << "client stream refused";
  if (d) ws_ = std::move(d->client);
}

std::optional<json::object> TaskStream::next(std::chrono::milliseconds timeout) {
  if (!ws_) return std::nullopt;
  auto r = ws_->read(timeout);
  if (r.kind != net::WsRead::Kind::Message) return std::nullopt;
  return parseObject(r.message.data);
}

json::object TaskStream::expect(const std::string& type, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto e = next(std::max(left, 1ms));
    if (!e) break;
    if (e->at("type").as_string() == type) return *e;
  }
  ADD_FAILURE() << "client stream never received " << type;
  return {};
}

void TaskStream::close() {
  if (ws_) ws_->close();
  ws_.reset();
}

void seedAgentSecrets(const std::string& path, const std::map<std::string, std::string>& tokens) {
  json::object doc;
  for (const auto& [id, token] : tokens) doc[id] = sha256Hex(token);
  ASSERT_TRUE(writeFileAtomic(path, toIndentedJSON(doc)));
}

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

}  // namespace tarn::e2e

#include <poll.h>

namespace tarn::e2e {

ChildProcess::ChildProcess(const std::string& program, const std::map<std::string, std::string>& env,
                           const std::string& stderrPath) {
  int toChild[2], fromChild[2];
  if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  if (const char* path = std::getenv("PATH")) envStrings.push_back(std::string("PATH=") + path);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(toChild[0], STDIN_FILENO);
    ::dup2(fromChild[1], STDOUT_FILENO);
    int errFd = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(errFd, STDERR_FILENO);
    ::close(toChild[1]);
    ::close(fromChild[0]);
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    ::execve(program.c_str(), argv, envp.data());
    _exit(127);
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  in_ = toChild[1];
  out_ = fromChild[0];
}

ChildProcess::~ChildProcess() {
  closeInput();
  if (out_ >= 0) ::close(out_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void ChildProcess::writeLine(const std::string& line) {
  std::string data = line + "\n";
  ASSERT_EQ(::write(in_, data.data(), data.size()), static_cast<ssize_t>(data.size()));
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

void ChildProcess::closeInput() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (pid_ > 0) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

}  // namespace tarn::e2e
