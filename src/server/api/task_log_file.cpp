#include "server/api/task_log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/log.h"
#include "common/strings.h"
#include "server/http/auth.h"
#include "server/http/path.h"
#include "server/http/respond.h"
#include "server/tasks/task_store.h"

namespace tarn::server {

namespace {

std::optional<std::uint64_t> parseOffset(std::string_view s) {
  if (s.empty() || s.size() > 19 || s.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{}) return std::nullopt;
  return v;
}

struct FileCloser {
  int fd;
  ~FileCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads `length` bytes at `offset`; fewer when the file ends first.
Result<std::string> readSpan(int fd, std::uint64_t offset, std::uint64_t length) {
  std::string out(length, '\0');
  std::size_t got = 0;
  while (got < length) {
    ssize_t n = ::pread(fd, out.data() + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::strerror(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

// Resumes once every log line published so far is in its file.
net::asio::awaitable<void> logWritten(TaskStore& store) {
  auto ex = co_await net::asio::this_coro::executor;
  auto init = [&store, ex](auto handler) {
    auto h = std::make_shared<std::decay_t<decltype(handler)>>(std::move(handler));
    store.afterLogWritten([ex, h] { net::asio::post(ex, [h]() mutable { std::move(*h)(); }); });
  };
  // Named first: GCC 12 may destroy temporaries of a co_await expression twice.
  auto written = net::asio::async_initiate<decltype(net::asio::use_awaitable), void()>(init, net::asio::use_awaitable);
  co_await std::move(written);
}

}  // namespace

RangeAsk parseRange(std::string_view header, std::uint64_t size) {
  std::string h = trim(header);
  std::string_view v = h;
  if (v.size() < 6 || !equalFold(v.substr(0, 6), "bytes=")) return WholeFile{};
  v.remove_prefix(6);
  auto dash = v.find('-');
  if (dash == std::string_view::npos || v.find(',') != std::string_view::npos) return WholeFile{};
  std::string firstText = trim(v.substr(0, dash));
  std::string lastText = trim(v.substr(dash + 1));
  if (firstText.empty()) {
    // "bytes=-N": the last N bytes.
    auto suffix = parseOffset(lastText);
    if (!suffix) return WholeFile{};
    if (*suffix == 0 || size == 0) return Unsatisfiable{};
    std::uint64_t n = std::min(*suffix, size);
    return ByteSpan{size - n, size - 1};
  }
  auto first = parseOffset(firstText);
  if (!first) return WholeFile{};
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!lastText.empty()) {
    auto asked = parseOffset(lastText);
    if (!asked || *asked < *first) return WholeFile{};
    last = std::min(*asked, last);
  }
  if (*first >= size) return Unsatisfiable{};
  return ByteSpan{*first, last};
}

bool isTaskLogPath(std::string_view path) {
  auto parts = pathSegments(path, "/v1/tasks/");
  return parts.size() == 2 && parts[1] == "log";
}

net::asio::awaitable<void> taskLogFile(const TaskLogFileDeps& deps, net::Exchange& ex) {
  const net::Request& req = ex.request();
  net::Response& res = ex.response();
  auto parts = pathSegments(req.path, "/v1/tasks/");
  auto task = deps.store.Get(parts.at(0));
  if (!task) co_return writeError(res, 404, "task not found");
  if (!authorizeAgentRequest(deps.auth, task->AgentID, req)) co_return writeError(res, 401, "unauthorized for task");
  if (req.method != "GET" && req.method != "HEAD") co_return writeError(res, 404, "404 page not found");

  // The event stream announces a line before the writer thread has put it in the file; a
  // page that reads the file on each event must find the line it was told about.
  co_await logWritten(deps.store);

  // A task whose file is not there (yet) has an empty log.
  std::string path = deps.store.logPathFor(task->ID);
  FileCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  std::uint64_t size = 0;
  if (file.fd < 0 && errno != ENOENT) {
    logf("task log: open {}: {}", path, std::strerror(errno));
    co_return writeError(res, 500, "task log cannot be read");
  }
  if (file.fd >= 0) {
    struct stat st{};
    if (::fstat(file.fd, &st) != 0) {
      logf("task log: stat {}: {}", path, std::strerror(errno));
      co_return writeError(res, 500, "task log cannot be read");
    }
    size = static_cast<std::uint64_t>(st.st_size);
  }

  res.headers.set("Accept-Ranges", "bytes");
  res.headers.set("Cache-Control", "no-cache");
  RangeAsk ask = parseRange(req.headers.get("Range"), size);
  if (std::holds_alternative<Unsatisfiable>(ask)) {
    res.headers.set("Content-Range", "bytes */" + std::to_string(size));
    co_return writeError(res, 416, "range not satisfiable");
  }
  bool partial = std::holds_alternative<ByteSpan>(ask);
  ByteSpan span = partial ? std::get<ByteSpan>(ask) : ByteSpan{0, size == 0 ? 0 : size - 1};
  std::uint64_t length = size == 0 ? 0 : span.last - span.first + 1;
  if (length > deps.maxAnswerBytes) {
    // The rest comes with the next request; Content-Range tells how far this one went.
    length = deps.maxAnswerBytes;
    span.last = span.first + length - 1;
    partial = true;
  }
  std::string body;
  if (length > 0) {
    auto read = readSpan(file.fd, span.first, length);
    if (!read) {
      logf("task log: read {}: {}", path, read.error().message);
      co_return writeError(res, 500, "task log cannot be read");
    }
    body = std::move(*read);
    // A torn last line may be taken back meanwhile: claim only the bytes read.
    if (body.empty()) {
      res.headers.set("Content-Range", "bytes */" + std::to_string(span.first));
      co_return writeError(res, 416, "range not satisfiable");
    }
    if (body.size() < length) {
      length = body.size();
      span.last = span.first + length - 1;
    }
  }
  res.status = partial ? 206 : 200;
  res.headers.set("Content-Type", "text/plain; charset=utf-8");
  res.headers.set("X-Content-Type-Options", "nosniff");
  if (partial) {
    res.headers.set("Content-Range",
                    "bytes " + std::to_string(span.first) + "-" + std::to_string(span.last) + "/" + std::to_string(size));
  }
  res.body = std::move(body);
}

}  // namespace tarn::server
