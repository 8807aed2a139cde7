#include "agent/desktop/local_server_runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "agent/exec/spawn.h"
#include "common/strings.h"
#include "net/server_tls.h"

namespace asio = boost::asio;

namespace tarn::agent {

namespace {

constexpr std::size_t kMaxLineBytes = 64 * 1024;

bool isExecutableFile(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

bool portBinds(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string nonBlank(const EnvironmentMap& env, const std::string& key) {
  auto it = env.find(key);
  if (it == env.end() || trim(it->second).empty()) return {};
  return it->second;
}

}  // namespace

struct LocalServerRuntime::Child {
  explicit Child(asio::any_io_executor ex) : out(ex), pidFd(ex) {}
  pid_t pid = -1;
  asio::posix::stream_descriptor out;
  asio::posix::stream_descriptor pidFd;
  bool exited = false;
  int code = 0;
};

std::string installedServerPath() {
#ifdef TARN_INSTALLED_SERVER_PATH
  return TARN_INSTALLED_SERVER_PATH;
#else
  return {};
#endif
}

LocalServerRuntime::LocalServerRuntime(asio::any_io_executor executor, OstrelLog& log, LocalServerOptions options)
    : executor_(std::move(executor)), log_(log), options_(std::move(options)) {}

LocalServerRuntime::~LocalServerRuntime() {
  // Nobody may be left running unseen: the loop that would wait for it is going away.
  for (auto& c : stopping_) {
    if (!c->exited) ::kill(c->pid, SIGKILL);
  }
  if (process_ && !process_->exited) ::kill(process_->pid, SIGKILL);
}

int LocalServerRuntime::pid() const { return process_ ? process_->pid : -1; }

int LocalServerRuntime::resolveAvailablePort(int preferred) const {
  if (portBinds(preferred)) return preferred;
  for (int port = options_.firstFallbackPort; port <= options_.lastFallbackPort; ++port) {
    if (port != preferred && portBinds(port)) return port;
  }
  return preferred;
}

std::optional<std::string> LocalServerRuntime::resolveServerBinaryPath() const {
  namespace fs = std::filesystem;
  std::vector<std::string> candidates;
  candidates.push_back(nonBlank(options_.environment, "TARNWICK_SERVER_PATH"));
  if (!options_.executablePath.empty()) {
    fs::path dir = fs::path(options_.executablePath).parent_path();
    candidates.push_back((dir / "tarnwick-server").string());
    candidates.push_back((dir.parent_path() / "libexec" / "ostrel" / "tarnwick-server").string());
  }
  candidates.push_back(options_.installedServerPath);
  if (!options_.repoRoot.empty()) candidates.push_back(options_.repoRoot + "/server/tarnwick-server");
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (!ec) candidates.push_back((cwd / "server" / "tarnwick-server").string());
  for (const auto& c : candidates) {
    if (isExecutableFile(c)) return c;
  }
  return std::nullopt;
}

EnvironmentMap LocalServerRuntime::serverEnvironment(int port, const std::string& token,
                                                     const std::string& workingDir) const {
  EnvironmentMap env = ShellEnvironment::withCLIPath(options_.environment);
  env["TARNWICK_SERVER_PORT"] = std::to_string(port);
  env["TARNWICK_SHARED_TOKEN"] = token;
  if (options_.requireTLS) {
    env.erase("TARNWICK_ALLOW_INSECURE_NONLOCAL");
  } else {
    env["TARNWICK_ALLOW_INSECURE_NONLOCAL"] = "1";
  }
  if (options_.tlsAuto && nonBlank(env, "TARNWICK_TLS").empty()) env["TARNWICK_TLS"] = "auto";
  // One phone or a few: one loop carries them, and the second loop's thread is not needed.
  if (nonBlank(env, "TARNWICK_SERVER_THREADS").empty()) env["TARNWICK_SERVER_THREADS"] = "1";
  if (nonBlank(env, "OSTREL_PUSH_RELAY_URL").empty()) {
    if (options_.defaultPushRelayURL.empty()) {
      env.erase("OSTREL_PUSH_RELAY_URL");
    } else {
      env["OSTREL_PUSH_RELAY_URL"] = options_.defaultPushRelayURL;
    }
  }
  if (nonBlank(env, "OSTREL_PUSH_RELAY_INSTALL_PATH").empty() && !workingDir.empty()) {
    env["OSTREL_PUSH_RELAY_INSTALL_PATH"] = workingDir + "/push-relay-install.json";
  }
  return env;
}

std::string LocalServerRuntime::prepareWorkingDirectory() {
  if (options_.workingDirectory.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(options_.workingDirectory, ec);
  if (ec) {
    log_.write("LocalServerRuntime.workingDirectory error=" + ec.message());
    return {};
  }
  log_.write("LocalServerRuntime.workingDirectory=" + options_.workingDirectory);
  return options_.workingDirectory;
}

void LocalServerRuntime::ensureCertificate(const EnvironmentMap& env, const std::string& workingDir) {
  // The coordinator would make the same pair on its first start; made here first, the
  // pairing code can pin it from the moment the coordinator is launched.
  if (toLowerASCII(trim(nonBlank(env, "TARNWICK_TLS"))) != "auto" || !nonBlank(env, "TARNWICK_TLS_CERT_PATH").empty()) {
    return;
  }
  std::string state = std::string(trim(nonBlank(env, "TARNWICK_COORDINATOR_STATE_PATH")));
  if (state.empty() && workingDir.empty()) return;
  std::string base = state.empty() ? workingDir + "/tarnwick" : state;
  std::string cert = base + ".tls-cert.pem", key = base + ".tls-key.pem";
  std::error_code ec;
  if (std::filesystem::exists(cert, ec) && std::filesystem::exists(key, ec)) return;
  if (auto made = net::writeSelfSignedPair(cert, key, net::localCertificateNames()); !made) {
    log_.write("LocalServerRuntime.tls certificate error=" + made.error().message);
    return;
  }
  auto fingerprint = net::pemCertificateFingerprint(cert);
  log_.write("LocalServerRuntime.tls certificate made sha256=" + (fingerprint ? *fingerprint : std::string("?")));
}

asio::awaitable<int> LocalServerRuntime::start(int port, std::string token, Status status) {
  log_.write("LocalServerRuntime.start requested port=" + std::to_string(port));
  std::uint64_t request = ++requests_;
  co_await stopProcess();
  if (request != requests_) {
    // A later start or stop took over while the old coordinator was ending.
    co_return port;
  }
  isStopping_ = false;
  std::uint64_t generation = ++processGeneration_;

  int resolvedPort = resolveAvailablePort(port);
  auto binary = resolveServerBinaryPath();
  if (!binary) {
    log_.write("LocalServerRuntime.start failed: bundled server not found");
    status("Bundled server not found");
    co_return resolvedPort;
  }
  log_.write("LocalServerRuntime.start binary=" + *binary + " resolvedPort=" + std::to_string(resolvedPort));
  std::string workingDir = prepareWorkingDirectory();

  EnvironmentMap env = serverEnvironment(resolvedPort, token, workingDir);
  ensureCertificate(env, workingDir);
  auto relay = env.find("OSTREL_PUSH_RELAY_URL");
  bool relaySet = relay != env.end() && !trim(relay->second).empty();
  log_.write(std::string("LocalServerRuntime.pushRelay configured=") + (relaySet ? "true" : "false") +
             " url=" + (relaySet ? relay->second : std::string()));

  SpawnRequest req;
  req.program = *binary;
  req.argv = {*binary};
  req.workingDir = workingDir;
  req.environment = std::move(env);
  req.streams = SpawnStreams::Merged;
  auto spawned = spawnProcess(req);
  if (!spawned) {
    std::string description = std::strerror(spawned.error().err);
    log_.write("LocalServerRuntime.start error=" + description);
    status("Server failed: " + description);
    co_return resolvedPort;
  }
  auto child = std::make_shared<Child>(executor_);
  child->pid = spawned->pid;
  boost::system::error_code ignored;
  child->out.assign(spawned->outFd, ignored);
  child->pidFd.assign(spawned->pidFd, ignored);
  process_ = child;
  asio::co_spawn(executor_, readOutput(child), asio::detached);
  asio::co_spawn(executor_, watchExit(child, generation, status), asio::detached);
  log_.write("LocalServerRuntime.started pid=" + std::to_string(child->pid) + " port=" + std::to_string(resolvedPort));
  status("Server on :" + std::to_string(resolvedPort));
  co_return resolvedPort;
}

asio::awaitable<void> LocalServerRuntime::readOutput(std::shared_ptr<Child> child) {
  std::string pending;
  char buf[16384];
  auto flush = [this](std::string_view text) {
    std::string_view line = trimView(text);
    if (!line.empty() && isValidUTF8(line)) log_.forward("TarnwickServer", line);
  };
  for (;;) {
    boost::system::error_code ec;
    // Named first: GCC 12 may destroy temporaries of a co_await expression twice.
    auto read = child->out.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    std::size_t n = co_await std::move(read);
    if (n > 0) {
      pending.append(buf, n);
      std::size_t start = 0;
      for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        flush(std::string_view(pending).substr(start, nl - start));
      }
      pending.erase(0, start);
      if (pending.size() > kMaxLineBytes) {
        flush(pending);
        pending.clear();
      }
    }
    if (ec) break;
  }
  flush(pending);
}

asio::awaitable<void> LocalServerRuntime::watchExit(std::shared_ptr<Child> child, std::uint64_t generation,
                                                    Status status) {
  auto self = shared_from_this();
  boost::system::error_code ec;
  auto exited = child->pidFd.async_wait(asio::posix::descriptor_base::wait_read,
                                        asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(exited);
  if (ec == asio::error::operation_aborted && !child->pidFd.is_open()) co_return;
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(child->pid, &raw, 0);
  } while (r < 0 && errno == EINTR);
  child->exited = true;
  if (r != child->pid) {
    child->code = 1;
  } else {
    child->code = WIFEXITED(raw) ? WEXITSTATUS(raw) : WIFSIGNALED(raw) ? WTERMSIG(raw) : 1;
  }
  boost::system::error_code ignored;
  child->pidFd.close(ignored);
  handleTermination(child, generation, status);
}

void LocalServerRuntime::handleTermination(const std::shared_ptr<Child>& child, std::uint64_t generation,
                                           const Status& status) {
  bool current = child == process_ && generation == processGeneration_;
  log_.write("LocalServerRuntime.termination pid=" + std::to_string(child->pid) +
             " code=" + std::to_string(child->code) + " current=" + (current ? "true" : "false") +
             " stopping=" + (isStopping_ ? "true" : "false"));
  if (!current) return;
  process_.reset();
  status("Server stopped (" + std::to_string(child->code) + ")");
  if (!isStopping_ && onUnexpectedExit_) onUnexpectedExit_(child->code);
}

asio::awaitable<void> LocalServerRuntime::waitForExit(std::shared_ptr<Child> child,
                                                      std::optional<std::chrono::milliseconds> limit) {
  asio::steady_timer timer(executor_);
  auto deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
  while (!child->exited) {
    if (limit && std::chrono::steady_clock::now() >= deadline) co_return;
    timer.expires_after(options_.stopPoll);
    boost::system::error_code ec;
    auto tick = timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(tick);
  }
}

asio::awaitable<void> LocalServerRuntime::stop() {
  ++requests_;
  co_await stopProcess();
}

asio::awaitable<void> LocalServerRuntime::stopProcess() {
  auto self = shared_from_this();
  bool running = process_ && !process_->exited;
  log_.write(std::string("LocalServerRuntime.stop requested hasProcess=") + (process_ ? "true" : "false") +
             " isRunning=" + (running ? "true" : "false"));
  isStopping_ = true;
  ++processGeneration_;
  std::shared_ptr<Child> child = std::exchange(process_, nullptr);
  if (child && running) {
    stopping_.push_back(child);
    log_.write("LocalServerRuntime.stop terminate pid=" + std::to_string(child->pid));
    ::kill(child->pid, SIGTERM);
    auto graceful = waitForExit(child, options_.terminateGrace);
    co_await std::move(graceful);
    if (!child->exited) {
      log_.write("LocalServerRuntime.stop kill pid=" + std::to_string(child->pid));
      ::kill(child->pid, SIGKILL);
      auto killed = waitForExit(child, std::nullopt);
      co_await std::move(killed);
    }
    log_.write("LocalServerRuntime.stop finished pid=" + std::to_string(child->pid) +
               " code=" + std::to_string(child->code));
    std::erase(stopping_, child);
  }
  if (child) {
    boost::system::error_code ignored;
    child->out.close(ignored);
  }
  // A coordinator an earlier stop is still ending holds the port until it is gone.
  for (auto others = stopping_; const auto& other : others) {
    auto gone = waitForExit(other, std::nullopt);
    co_await std::move(gone);
  }
}

}  // namespace tarn::agent
