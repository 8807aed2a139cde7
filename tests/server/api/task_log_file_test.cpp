// "GET /v1/tasks/<id>/log": the whole output of a task, in parts a client asks for.
#include "server/api/task_log_file.h"

#include <gtest/gtest.h>

#include <fstream>

#include "server/api/served_app.h"

using namespace tarn;
using namespace tarn::server;
using namespace tarn::testing;
using namespace std::chrono_literals;

namespace {

// Stands in for what the store appends: numbered lines, written before anyone reads.
std::string writeLog(const std::string& path, std::size_t lines) {
  std::string text;
  for (std::size_t i = 1; i <= lines; ++i) text += "2026-07-19T21:40:29Z line " + std::to_string(i) + "\n";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  return text;
}

}  // namespace

TEST(TaskLogRange, HeadersAgainstAFileOfHundredBytes) {
  struct {
    const char* header;
    const char* expect;  // "whole", "none" or "first-last"
  } cases[] = {
      {"", "whole"},           {"bytes=0-9", "0-9"},     {"bytes=10-", "10-99"},   {"BYTES = 5 - 5", "whole"},
      {"bytes=5-5", "5-5"},    {"bytes=90-500", "90-99"}, {"bytes=-10", "90-99"},   {"bytes=-500", "0-99"},
      {"bytes=100-", "none"},  {"bytes=400-500", "none"}, {"bytes=-0", "none"},     {"bytes=9-3", "whole"},
      {"bytes=0-1,5-6", "whole"}, {"items=0-1", "whole"}, {"bytes=x-", "whole"},    {"bytes=", "whole"},
  };
  for (const auto& c : cases) {
    RangeAsk ask = parseRange(c.header, 100);
    std::string got = std::holds_alternative<WholeFile>(ask)       ? "whole"
                      : std::holds_alternative<Unsatisfiable>(ask) ? "none"
                                                                   : std::to_string(std::get<ByteSpan>(ask).first) +
                                                                         "-" +
                                                                         std::to_string(std::get<ByteSpan>(ask).last);
    EXPECT_EQ(got, c.expect) << c.header;
  }
  EXPECT_TRUE(std::holds_alternative<Unsatisfiable>(parseRange("bytes=0-", 0)));
}

TEST(TaskLogRoute, WholeFileAndRangesAsAsked) {
  ServedApp s;
  Task t = s.addTask("mac-a", nowUTC());
  const std::string text = writeLog(s.app->store->logPathFor(t.ID), 1000);
  const std::string size = std::to_string(text.size());
  const std::string url = "/v1/tasks/" + t.ID + "/log";

  auto whole = s.get(url, kAgentAToken);
  EXPECT_EQ(whole.status, 200u);
  EXPECT_EQ(whole.body, text);
  EXPECT_EQ(whole.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(whole.headers.get("Accept-Ranges"), "bytes");
  EXPECT_FALSE(whole.headers.has("Content-Range"));

  struct {
    std::string range;
    std::size_t first, last;
  } spans[] = {{"bytes=0-29", 0, 29}, {"bytes=100-", 100, text.size() - 1}, {"bytes=5000-9999999", 5000, text.size() - 1},
               {"bytes=-31", text.size() - 31, text.size() - 1}};
  for (const auto& c : spans) {
    net::Headers h;
    h.set("Range", c.range);
    auto r = s.get(url, kSharedToken, h);
    EXPECT_EQ(r.status, 206u) << c.range;
    EXPECT_EQ(r.body, text.substr(c.first, c.last - c.first + 1)) << c.range;
    EXPECT_EQ(r.headers.get("Content-Range"),
              "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/" + size)
        << c.range;
  }

  net::Headers past;
  past.set("Range", "bytes=" + size + "-");
  auto r = s.get(url, kSharedToken, past);
  EXPECT_EQ(r.status, 416u);
  EXPECT_EQ(r.headers.get("Content-Range"), "bytes */" + size);
}

// One answer carries at most 8 MiB; the client goes on from where Content-Range stopped.
TEST(TaskLogRoute, LargeLogsComeInBoundedParts) {
  ServedApp s;
  Task t = s.addTask("mac-a", nowUTC());
  const std::string path = s.app->store->logPathFor(t.ID);
  const std::size_t limit = std::size_t{8} << 20;
  std::string text(limit + 4096, 'x');
  for (std::size_t i = 99; i < text.size(); i += 100) text[i] = '\n';
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  const std::string url = "/v1/tasks/" + t.ID + "/log";

  auto first = s.get(url, kSharedToken);
  EXPECT_EQ(first.status, 206u);
  EXPECT_EQ(first.body.size(), limit);
  EXPECT_EQ(first.headers.get("Content-Range"),
            "bytes 0-" + std::to_string(limit - 1) + "/" + std::to_string(text.size()));
  net::Headers h;
  h.set("Range", "bytes=" + std::to_string(limit) + "-");
  auto rest = s.get(url, kSharedToken, h);
  EXPECT_EQ(rest.status, 206u);
  EXPECT_EQ(first.body + rest.body, text);
}

TEST(TaskLogRoute, UnknownTaskForeignTokenAndMissingFile) {
  ServedApp s;
  Task t = s.addTask("mac-a", nowUTC());
  const std::string path = s.app->store->logPathFor(t.ID);
  writeLog(path, 3);
  const std::string url = "/v1/tasks/" + t.ID + "/log";
  struct {
    std::string method, target, token;
    unsigned status;
    const char* body;
  } cases[] = {
      {"GET", "/v1/tasks/" + newUUID() + "/log", kSharedToken, 404, "task not found\n"},
      {"GET", url, "", 401, "unauthorized\n"},
      {"GET", url, kAgentBToken, 401, "unauthorized for task\n"},
      {"POST", url, kSharedToken, 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto r = s.call(c.method, c.target, {}, c.token);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.token;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target << " " << c.token;
  }
  // The task route itself is still the task's.
  EXPECT_EQ(s.get("/v1/tasks/" + t.ID, kSharedToken).status, 200u);

  // A task whose file is gone has an empty log rather than an error.
  std::filesystem::remove(path);
  auto empty = s.get(url, kSharedToken);
  EXPECT_EQ(empty.status, 200u);
  EXPECT_EQ(empty.body, "");
}
