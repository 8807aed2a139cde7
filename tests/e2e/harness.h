#pragma once
// Starts the real programs on loopback and talks to them as phones, agents and AI tools do.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "net/http_client.h"
#include "net/ws_client.h"

namespace tarn::e2e {

using namespace std::chrono_literals;

// A fresh temporary directory, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A loopback port nothing listens on right now.
unsigned short freePort();

// The coordinator as a child process in its own working directory.
class ServerProcess {
 public:
  // Starts tarnwick-server on 127.0.0.1 with `env` added to a clean environment and waits
  // until /healthz answers.
  ServerProcess(const std::filesystem::path& workDir, std::map<std::string, std::string> env,
                bool waitUntilHealthy = true);
  ~ServerProcess();

  std::string base() const;    // "http://127.0.0.1:port"
  std::string wsBase() const;  // "ws://127.0.0.1:port"
  unsigned short port() const { return port_; }
  // Sends a signal and waits for the exit; the exit status, or nullopt when it did not end
  // within `limit`.
  std::optional<int> stop(int signal, std::chrono::milliseconds limit = 20s);
  // Everything the process wrote to standard error so far.
  std::string log() const;
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Waits for the process to end by itself; its exit status, or nullopt after `limit`.
  std::optional<int> waitExit(std::chrono::milliseconds limit = 10s);

 private:
  std::string hostPart() const;
  pid_t pid_ = -1;
  unsigned short port_ = 0;
  std::string host_;
  std::string logPath_;
};

// TarnwickMacAgent, headless, as a child process connected to `server`. `home` becomes its
// HOME and holds its XDG folders, its settings and its log; `env` adds to or overrides the
// defaults (agent id, token, server URL, project folder in `home`).
class AgentProcess {
 public:
  AgentProcess(const std::filesystem::path& home, const ServerProcess& server, const std::string& agentId,
               const std::string& token, std::map<std::string, std::string> env = {});
  ~AgentProcess();
  std::optional<int> stop(int signal, std::chrono::milliseconds limit = 20s);
  // Everything the agent printed so far.
  std::string log() const;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string logPath_;
};

// A phone's REST call; `token` is sent as a bearer token when not empty.
net::HttpResult call(const std::string& method, const std::string& url, const std::string& body = "",
                     const std::string& token = "", std::vector<std::pair<std::string, std::string>> headers = {});

// A scripted agent on "/v1/ws/agent".
class ScriptedAgent {
 public:
  // Connects and waits for "agent.hello"; fails the test when refused.
  ScriptedAgent(const ServerProcess& server, const std::string& agentId, const std::string& token = "");
  static net::WsDial dial(const ServerProcess& server, const std::string& agentId, const std::string& token);

  void send(const json::object& report);
  void registerWith(json::object capabilities = {});
  // The next command, or nullopt after `timeout`.
  std::optional<json::object> next(std::chrono::milliseconds timeout = 10s);
  // Skips commands until one of this type arrives.
  json::object expect(const std::string& type, std::chrono::milliseconds timeout = 10s);
  // Reports for a task.
  void report(const std::string& type, const std::string& taskId, json::object extra = {});
  void close();

  const std::string id;
  json::object hello;

 private:
  std::unique_ptr<net::WsClient> ws_;
};

// A phone following one task on "/v1/ws/client".
class TaskStream {
 public:
  TaskStream(const ServerProcess& server, const std::string& taskId, const std::string& afterSeq = "",
             const std::string& token = "");
  std::optional<json::object> next(std::chrono::milliseconds timeout = 10s);
  // Reads frames until one of this type arrives.
  json::object expect(const std::string& type, std::chrono::milliseconds timeout = 10s);
  void close();

 private:
  std::unique_ptr<net::WsClient> ws_;
};

// Polls until `cond` holds (checking every few milliseconds) or `limit` passes.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s);

json::object parseObject(const std::string& text);

// Writes an agent secrets file registering `token` for each agent id.
void seedAgentSecrets(const std::string& path, const std::map<std::string, std::string>& tokens);

}  // namespace tarn::e2e

namespace tarn::e2e {

// A program with pipes on its standard input and output (standard error goes to a file).
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::map<std::string, std::string>& env,
               const std::string& stderrPath);
  ~ChildProcess();
  void writeLine(const std::string& line);
  // The next output line, or nullopt after `timeout` or at end of output.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = 10s);
  void closeInput();
  // Waits for the exit; the status, or nullopt after `limit` (the process is then killed).
  std::optional<int> wait(std::chrono::milliseconds limit = 10s);

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
};

}  // namespace tarn::e2e
