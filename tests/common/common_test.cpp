#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "common/bounded_queue.h"
#include "common/crypto.h"
#include "common/files.h"
#include "common/ids.h"
#include "common/json.h"
#include "common/log.h"
#include "common/strings.h"
#include "common/time.h"

using namespace tarn;

TEST(Time, FormatsTrimmedFractionsAndWholeSeconds) {
  struct Case {
    long long ns;
    const char* nano;
    const char* secs;
  } cases[] = {
      {1784497229LL * 1'000'000'000, "2026-07-19T21:40:29Z", "2026-07-19T21:40:29Z"},
      {1784497229LL * 1'000'000'000 + 120'000'000, "2026-07-19T21:40:29.12Z", "2026-07-19T21:40:29Z"},
      {1784497229LL * 1'000'000'000 + 1, "2026-07-19T21:40:29.000000001Z", "2026-07-19T21:40:29Z"},
      {0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    TimePoint t{std::chrono::nanoseconds(c.ns)};
    EXPECT_EQ(formatRFC3339Nano(t), c.nano);
    EXPECT_EQ(formatRFC3339Seconds(t), c.secs);
    auto back = parseRFC3339(c.nano);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, t) << c.nano;
  }
}

TEST(Time, ParsesOffsetsAndRefusesJunk) {
  auto t = parseRFC3339("2026-07-19T23:40:29.5+02:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(formatRFC3339Nano(*t), "2026-07-19T21:40:29.5Z");
  for (const char* bad : {"", "2026-07-19", "2026-07-19T21:40:29", "2026-13-19T21:40:29Z",
                          "2026-07-19T21:40:29Zjunk", "2026-07-19T21:40:29.Z"}) {
    EXPECT_FALSE(parseRFC3339(bad)) << bad;
  }
}

TEST(Ids, UUIDsAreVersion4LowerCaseAndDistinct) {
  std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = newUUID();
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
  std::regex upper("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
  auto id = newUpperUUID();
  EXPECT_TRUE(std::regex_match(id, upper)) << id;
}

TEST(Crypto, DigestEncodingAndComparison) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(base64URL(""), "");
  EXPECT_EQ(base64URL("f"), "Zg");
  EXPECT_EQ(base64URL("fo"), "Zm8");
  EXPECT_EQ(base64URL("foo"), "Zm9v");
  EXPECT_EQ(base64URL(std::string("\xfb\xff\xfe", 3)), "-__-");
  EXPECT_EQ(randomBytes(32).size(), 32u);
  EXPECT_TRUE(constantTimeEquals("secret", "secret"));
  EXPECT_FALSE(constantTimeEquals("secret", "secreT"));
  EXPECT_FALSE(constantTimeEquals("secret", "secret1"));
  EXPECT_TRUE(constantTimeEquals("", ""));
}

TEST(Strings, TrimAndCaseHelpers) {
  EXPECT_EQ(trim("  a b \t\r\n"), "a b");
  EXPECT_EQ(trim("\xc2\xa0x\xe3\x80\x80"), "x");
  EXPECT_EQ(trim(" \n "), "");
  EXPECT_EQ(trim("é"), "é");
  EXPECT_TRUE(equalFold("Bearer", "bEARER"));
  EXPECT_TRUE(startsWithFold("BEARER abc", "bearer "));
  EXPECT_FALSE(startsWithFold("Basic abc", "bearer "));
  EXPECT_EQ(quoted("a\"b\n"), "\"a\\\"b\\n\"");
  EXPECT_EQ(quoted("\a\x01"), "\"\\a\\x01\"");
}

TEST(Strings, SanitizeForChatAndUTF8Validity) {
  EXPECT_EQ(sanitizeForChat("a\r\nb\rc\a"), "a\nb\nc");
  EXPECT_EQ(sanitizeForChat("\x1b[31mred\x7f\tx"), "[31mred\tx");
  EXPECT_TRUE(isValidUTF8("h\xc3\xa9 \xf0\x9f\x98\x80"));
  for (std::string_view bad : {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
    EXPECT_FALSE(isValidUTF8(bad));
  }
}

TEST(Json, CompactEscapesHtmlAndWritesGoLikeNumbers) {
  json::object o;
  o["html"] = "<a href=\"x\">&</a>";
  o["ls"] = "\xe2\x80\xa8";
  o["ctl"] = "\x01";
  o["bad"] = "\xff";
  o["n"] = -3;
  o["d"] = 1.5;
  o["list"] = json::array{1, nullptr, true};
  EXPECT_EQ(toJSON(o),
            "{\"html\":\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\",\"ls\":\"\\u2028\","
            "\"ctl\":\"\\u0001\",\"bad\":\"\\ufffd\",\"n\":-3,\"d\":1.5,\"list\":[1,null,true]}");
}

TEST(Json, IndentedFormAndSortedObjects) {
  json::object o;
  o["b"] = json::array{1, 2};
  o["a"] = json::object{};
  o["c"] = json::array{};
  o["d"] = json::object{{"x", "y"}};
  EXPECT_EQ(toIndentedJSON(sortedObject(o)),
            "{\n  \"a\": {},\n  \"b\": [\n    1,\n    2\n  ],\n  \"c\": [],\n  \"d\": {\n    \"x\": \"y\"\n  }\n}");
  EXPECT_FALSE(parseJSON("{").has_value());
  EXPECT_TRUE(parseJSON(" {\"a\":1} ").has_value());
}

TEST(Files, AtomicReplaceWritesPrivateFileAndLeavesNoTmp) {
  auto dir = std::filesystem::temp_directory_path() / ("tarn-files-" + newUUID());
  auto path = (dir / "nested" / "state.json").string();
  ASSERT_TRUE(writeFileAtomic(path, "one"));
  ASSERT_TRUE(writeFileAtomic(path, "two"));
  EXPECT_EQ(*readFile(path), "two");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "nested").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // A file where a directory must go is an error, not a crash.
  EXPECT_FALSE(writeFileAtomic(path + "/below", "x"));
  EXPECT_FALSE(readFile((dir / "missing").string()));
  std::filesystem::remove_all(dir);
}

TEST(BoundedQueue, RefusesWhenFullAndAfterClose) {
  BoundedQueue<int> q(2);
  int notified = 0;
  q.setNotifier([&] { ++notified; });
  EXPECT_TRUE(q.tryPush(1));
  EXPECT_TRUE(q.tryPush(2));
  EXPECT_FALSE(q.tryPush(3));
  EXPECT_EQ(notified, 2);
  EXPECT_EQ(q.tryPop(), 1);
  std::thread producer([&] { q.tryPush(4); });
  producer.join();
  EXPECT_EQ(q.popWait(std::chrono::seconds(1)), 2);
  EXPECT_EQ(q.popWait(std::chrono::seconds(1)), 4);
  q.close();
  EXPECT_FALSE(q.tryPush(5));
  EXPECT_EQ(q.popWait(std::chrono::seconds(1)), std::nullopt);
}

// A consumer that runs only while there is work is started by the push that finds it
// stopped, never twice at once, and no item is left behind when it stops as a push comes.
TEST(BoundedQueue, StartsAStoppedConsumerOnceAndLosesNoItem) {
  BoundedQueue<int> q(8);
  q.tryPush(1);
  int starts = 0;
  q.setStarter([&] { ++starts; });
  EXPECT_EQ(starts, 1);  // an item was already waiting
  EXPECT_TRUE(q.tryPush(2));
  EXPECT_EQ(starts, 1);  // still running
  EXPECT_EQ(q.popOrStop(), 1);
  EXPECT_EQ(q.popOrStop(), 2);
  EXPECT_EQ(q.popOrStop(), std::nullopt);
  EXPECT_TRUE(q.tryPush(3));
  EXPECT_EQ(starts, 2);
  EXPECT_EQ(q.popOrStop(), 3);
  EXPECT_EQ(q.popOrStop(), std::nullopt);
  q.close();
  q.close();
  EXPECT_EQ(starts, 3);  // once, to see the close

  // Producers on two threads; each start runs a consumer thread that drains and stops.
  BoundedQueue<int> shared(1 << 16);
  std::atomic<bool> popping{false};
  std::atomic<int> overlapped{0}, taken{0};
  std::mutex consumersMu;
  std::vector<std::thread> consumers;
  shared.setStarter([&] {
    std::lock_guard lock(consumersMu);
    consumers.emplace_back([&] {
      while (shared.popOrStop()) {
        if (popping.exchange(true)) ++overlapped;
        ++taken;
        popping = false;
      }
    });
  });
  constexpr int kEach = 20000;
  auto produce = [&] {
    for (int i = 0; i < kEach; ++i) shared.tryPush(i);
  };
  std::thread a(produce), b(produce);
  a.join();
  b.join();
  for (;;) {
    std::vector<std::thread> done;
    {
      std::lock_guard lock(consumersMu);
      done.swap(consumers);
    }
    if (done.empty()) break;
    for (auto& t : done) t.join();
  }
  EXPECT_EQ(taken.load(), 2 * kEach);
  EXPECT_EQ(overlapped.load(), 0);
}

TEST(Log, PrefixesLocalTimeAndEndsEachLine) {
  std::vector<std::string> lines;
  setLogSink([&](std::string_view l) { lines.emplace_back(l); });
  logf("tarnwick-server listening on {}", ":8080");
  setLogSink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} tarnwick-server listening on :8080\n)")));
}

TEST(Log, EscapesControlCharactersSoOneCallIsOneLine) {
  struct Case {
    std::string value;
    const char* logged;
  } cases[] = {
      {"a\n2026/07/19 21:40:29 agentWS: accepted agentId=evil", "a\\n2026/07/19 21:40:29 agentWS: accepted agentId=evil"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {std::string("\x1b[2J\x7f\0z", 7), "\\x1b[2J\\x7f\\x00z"},
      {"\xc2\x85|\xe2\x80\xa8|\xe2\x80\xa9", "\\u0085|\\u2028|\\u2029"},
      {"\xff|\xc3|\xed\xa0\x80|caf\xc3\xa9 \xf0\x9f\x99\x82", "\\xff|\\xc3|\\xed\\xa0\\x80|caf\xc3\xa9 \xf0\x9f\x99\x82"},
      {"back\\slash \"quote\"", "back\\slash \"quote\""},
  };
  std::vector<std::string> lines;
  setLogSink([&](std::string_view l) { lines.emplace_back(l); });
  for (const auto& c : cases) logf("path={} end", c.value);
  // Values quoted on purpose are escaped once, not twice.
  logf("system={}", quoted("x\ny\"\xff"));
  logLine("trailing newline ends the line\n");
  setLogSink(nullptr);
  ASSERT_EQ(lines.size(), std::size(cases) + 2);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(lines[i].substr(20), std::string("path=") + cases[i].logged + " end\n") << i;
  }
  EXPECT_EQ(lines[std::size(cases)].substr(20), "system=\"x\\ny\\\"\\xff\"\n");
  EXPECT_EQ(lines.back().substr(20), "trailing newline ends the line\n");
  for (const auto& l : lines) EXPECT_EQ(std::count(l.begin(), l.end(), '\n'), 1) << l;
}

TEST(Log, LinesFromThreadsNeverInterleaveOnStandardError) {
  // Lines longer than a pipe's buffer go out in pieces; a reader sees each one whole.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(::dup2(fds[1], STDERR_FILENO), 0);
  ::close(fds[1]);
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  });
  constexpr int kThreads = 4, kLines = 6;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      std::string body(200000, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) logLine(body);
    });
  }
  for (auto& w : writers) w.join();
  ::dup2(saved, STDERR_FILENO);  // closes the last write end: the reader sees the end
  ::close(saved);
  reader.join();
  ::close(fds[0]);
  std::istringstream in(got);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    ASSERT_EQ(line.size(), 20u + 200000u);
    std::string body = line.substr(20);
    EXPECT_EQ(body.find_first_not_of(body[0]), std::string::npos) << "line " << count << " mixed";
  }
  EXPECT_EQ(count, kThreads * kLines);
}
