#include "server/tasks/event_frame.h"

#include <gtest/gtest.h>

namespace tarn::server {
namespace {

TimePoint at(std::int64_t nanosSinceEpoch) { return TimePoint(std::chrono::nanoseconds(nanosSinceEpoch)); }

// The stream text written straight from the record is the record's JSON, byte for byte.
TEST(EventFrame, IsTheRecordsJSONText) {
  json::object nested{{"zeta", json::array{json::object{{"b", 1}, {"a", nullptr}}, "x"}},
                      {"alpha", json::object{{"y", true}, {"b", -3}}},
                      {"ratio", 0.25},
                      {"big", std::uint64_t{18'000'000'000'000'000'000u}}};
  const TaskEvent cases[] = {
      {"task.log", "t1", "agent-1", at(1'784'497'229'120'000'000), 7,
       json::object{{"line", "plain build output"}, {"projectPath", "/p"}}},
      // Quotes, control characters, markup, line separators, invalid and valid UTF-8.
      {"task.log", "t\"1", "a<b>&", at(1'784'497'229'000'000'001), 1,
       json::object{{"line", "say \"hi\"\\ \t\n\x01 <b>&amp; \xe2\x80\xa8 \xff caf\xc3\xa9"},
                    {"k\xe2\x80\xa9\"", "v"}}},
      // No agent and no payload: both left out.
      {"task.status", "t2", "", at(0), 0, {}},
      {"task.progress", "t3", "a", at(1'784'497'229'999'999'999), -5, nested},
  };
  for (const TaskEvent& e : cases) {
    EXPECT_EQ(eventFrame(e), tarn::toJSON(json::value(toJSON(e)))) << e.Type << " " << e.TaskID;
  }
}

}  // namespace
}  // namespace tarn::server
