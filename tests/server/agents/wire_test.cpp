#include <gtest/gtest.h>

#include "server/agents/wire.h"

using namespace tarn;
using namespace tarn::server;

namespace {
json::object obj(std::string_view text) { return parseJSON(text)->get_object(); }
}  // namespace

TEST(Wire, IntegersTruncateAndDefaultToOne) {
  struct Case {
    const char* report;
    long long want;
  } cases[] = {
      {R"({"exitCode":0.0})", 0},  {R"({"exitCode":"0"})", 1}, {R"({})", 1},
      {R"({"exitCode":null})", 1}, {R"({"exitCode":2.9})", 2}, {R"({"exitCode":-2.9})", -2},
      {R"({"exitCode":130})", 130}, {R"({"exitCode":1e30})", 9223372036854775807LL},
  };
  for (const auto& c : cases) {
    auto o = obj(c.report);
    EXPECT_EQ(ReportReader(o).integer("exitCode"), c.want) << c.report;
  }
}

TEST(Wire, StringsBooleansAndLists) {
  auto o = obj(R"({"a":"  x  ","n":5,"t":" TRUE ","f":"yes","b":true,"one":1,
                   "list":["  /p  ", 3, " ", "/q"],"notList":"x"})");
  ReportReader r(o);
  EXPECT_EQ(r.str("a"), "x");
  EXPECT_EQ(r.raw("a"), "  x  ");
  EXPECT_EQ(r.str("n"), "");
  EXPECT_EQ(r.str("missing"), "");
  EXPECT_TRUE(r.boolean("t"));
  EXPECT_FALSE(r.boolean("f"));
  EXPECT_TRUE(r.boolean("b"));
  EXPECT_FALSE(r.boolean("one"));
  EXPECT_EQ(r.strings("list"), (std::vector<std::string>{"/p", "/q"}));
  EXPECT_TRUE(r.strings("notList").empty());
}

TEST(Wire, RegisterCapabilitiesAndPowerStatus) {
  auto o = obj(R"({"type":"agent.register","projects":[1,"","/Users/me/app"],"supportsApproval":" TRUE ",
                   "codexAvailable":"true","createProjectRoot":" /Users/me/Code ",
                   "status":{"desiredMode":" always_ready ","batteryPercent":55.7,"isCharging":"true",
                             "assertionActive":"true","updatedAt":"2026-01-01T00:00:00Z"}})");
  AgentCapabilities caps = capabilitiesFromReport(o);
  EXPECT_EQ(caps.Projects, std::vector<std::string>{"/Users/me/app"});
  EXPECT_TRUE(caps.SupportsApproval);
  EXPECT_FALSE(caps.CodexAvailable.has_value());
  EXPECT_EQ(caps.CreateProjectRoot, "/Users/me/Code");
  EXPECT_EQ(toJSON(json::value(toJSON(caps))),
            R"({"projects":["/Users/me/app"],"createProjectRoot":"/Users/me/Code","supportsApproval":true})");

  AgentPowerStatus s = ReportReader(o).powerStatus("status");
  EXPECT_EQ(s.DesiredMode, "always_ready");
  EXPECT_EQ(s.BatteryPercent, 55);
  EXPECT_FALSE(s.IsCharging.has_value());
  EXPECT_TRUE(s.AssertionActive);
  EXPECT_EQ(ReportReader(o).powerStatus("type").DesiredMode, "");
}

TEST(Wire, CommandEnvelopeOmitsEmptyFieldsAndSortsPayload) {
  EXPECT_EQ(encodeCommand({"agent.projects.refresh", "", {}}), R"({"type":"agent.projects.refresh"})");
  EXPECT_EQ(encodeCommand({"task.cancel", "t1", {}}), R"({"type":"task.cancel","taskId":"t1"})");
  EXPECT_EQ(encodeCommand({"x", "", json::object{{"b", 1}, {"a", "<"}}}),
            R"({"type":"x","payload":{"a":"\u003c","b":1}})");
}
