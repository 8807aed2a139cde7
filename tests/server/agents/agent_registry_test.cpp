#include <gtest/gtest.h>

#include <filesystem>

#include "common/files.h"
#include "common/ids.h"
#include "common/json.h"
#include "server/agents/agent_registry.h"
#include "server/agents/agent_secret_store.h"

using namespace tarn;
using namespace tarn::server;

namespace {
AgentPowerStatus status(std::string desired, std::string effective, std::string reason, std::string source,
                        std::string updatedAt = "t") {
  AgentPowerStatus s;
  s.DesiredMode = std::move(desired);
  s.EffectiveMode = std::move(effective);
  s.EffectiveReason = std::move(reason);
  s.PowerSource = std::move(source);
  s.UpdatedAt = std::move(updatedAt);
  return s;
}
std::vector<std::string> types(const AgentRegistry& r) {
  std::vector<std::string> out;
  for (const auto& e : r.Events()) out.push_back(e.Type);
  return out;
}
}  // namespace

TEST(AgentRegistry, StatusReportsProduceEventsInOrder) {
  struct Case {
    const char* name;
    AgentPowerStatus first, second;
    std::vector<std::string> want;  // events after the second report (the first gives online)
  } cases[] = {
      {"power source change", status("off", "off", "", "ac"), status("off", "off", "", "battery"),
       {"agent.power.changed"}},
      {"restored", status("always_ready", "while_working", "on_battery", "battery"),
       status("always_ready", "always_ready", "", "battery"), {"agent.keep_awake.restored"}},
      {"disabled on battery", status("always_ready", "always_ready", "", "ac"),
       status("always_ready", "while_working", "on_battery", "battery"),
       {"agent.power.changed", "agent.keep_awake.disabled_on_battery"}},
      {"changed", status("off", "off", "", "ac"), status("while_working", "while_working", "", "ac"),
       {"agent.keep_awake.changed"}},
      {"nothing changed", status("off", "off", "", "ac"), status("off", "off", "", "ac"), {}},
  };
  for (const auto& c : cases) {
    AgentRegistry r;
    auto conn = std::make_shared<AgentConn>("mac");
    r.Put("mac", conn);
    r.UpdateStatus("mac", c.first);
    EXPECT_EQ(types(r), std::vector<std::string>{"agent.online"}) << c.name;
    r.UpdateStatus("mac", c.second);
    auto got = types(r);
    got.erase(got.begin());
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(AgentRegistry, OneReportCanGiveThreeEventsAndUnknownAgentsAreIgnored) {
  AgentRegistry r;
  auto conn = std::make_shared<AgentConn>("mac");
  r.Put("mac", conn);
  AgentPowerStatus first = status("off", "off", "", "ac", "");
  r.UpdateStatus("mac", first);  // no updatedAt yet: no online event
  EXPECT_TRUE(r.Events().empty());
  r.UpdateStatus("mac", status("while_working", "while_working", "", "battery"));
  EXPECT_EQ(types(r), (std::vector<std::string>{"agent.online", "agent.power.changed", "agent.keep_awake.changed"}));
  r.UpdateStatus("ghost", status("off", "off", "", "ac"));
  EXPECT_EQ(r.Events().size(), 3u);
}

TEST(AgentRegistry, KeepsNewestHundredEventsAndCallsBackOutsideTheLock) {
  AgentRegistry r;
  std::vector<std::function<void()>> spawned;
  int calls = 0;
  r.setOnEvent([&](const AgentEvent& e) {
    ++calls;
    EXPECT_EQ(r.Events().back().Type, e.Type);  // would deadlock if run under the lock
  }, [&](std::function<void()> f) { spawned.push_back(std::move(f)); });
  for (int i = 0; i < 101; ++i) r.AppendEvent(AgentEvent{"e" + std::to_string(i), "mac", nowUTC(), {}});
  auto events = r.Events();
  ASSERT_EQ(events.size(), 100u);
  EXPECT_EQ(events.front().Type, "e1");
  EXPECT_EQ(spawned.size(), 101u);
  spawned.back()();
  EXPECT_EQ(calls, 1);
}

TEST(AgentRegistry, OldConnectionEndingAfterReconnectLeavesNewOne) {
  AgentRegistry r;
  auto oldConn = std::make_shared<AgentConn>("mac");
  auto newConn = std::make_shared<AgentConn>("mac");
  r.Put("mac", oldConn);
  r.Put("mac", newConn);
  r.DeleteIfSame("mac", oldConn);
  EXPECT_EQ(r.Get("mac"), newConn);
  EXPECT_TRUE(r.Events().empty());
  r.DeleteIfSame("mac", newConn);
  EXPECT_EQ(r.Get("mac"), nullptr);
  EXPECT_EQ(types(r), std::vector<std::string>{"agent.offline"});
  EXPECT_EQ(r.List().size(), 0u);
}

TEST(AgentSecretStore, RegistersFirstTokenAndPersistsIt) {
  auto dir = std::filesystem::temp_directory_path() / ("tarn-secrets-" + newUUID());
  std::string path = (dir / "state.json.agents.json").string();
  {
    auto store = AgentSecretStore::NewAgentSecretStore("  " + path + "  ");
    ASSERT_TRUE(store);
    auto& s = **store;
    EXPECT_FALSE(s.VerifyOrRegister("mac", "   "));
    EXPECT_FALSE(s.VerifyAny("   "));
    EXPECT_TRUE(s.VerifyOrRegister("mac", " tok-1 "));
    EXPECT_TRUE(s.VerifyOrRegister("mac", "tok-1"));
    EXPECT_FALSE(s.VerifyOrRegister("mac", "tok-2"));
    EXPECT_TRUE(s.Verify("mac", "tok-1"));
    EXPECT_FALSE(s.Verify("other", "tok-1"));
    EXPECT_TRUE(s.VerifyAny("tok-1"));
    EXPECT_FALSE(s.VerifyAny("tok-2"));
  }
  EXPECT_EQ(*readFile(path), "{\n  \"mac\": \"" + tokenHash("tok-1") + "\"\n}\n");
  auto reloaded = AgentSecretStore::NewAgentSecretStore(path);
  ASSERT_TRUE(reloaded);
  EXPECT_TRUE((*reloaded)->Verify("mac", "tok-1"));

  ASSERT_TRUE(writeFileAtomic(path, "null"));
  EXPECT_TRUE(AgentSecretStore::NewAgentSecretStore(path));
  ASSERT_TRUE(writeFileAtomic(path, "{not json"));
  EXPECT_FALSE(AgentSecretStore::NewAgentSecretStore(path));
  std::filesystem::remove_all(dir);
}

TEST(AgentSecretStore, FailedSaveRefusesThatCall) {
  auto dir = std::filesystem::temp_directory_path() / ("tarn-secrets-" + newUUID());
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(writeFileAtomic((dir / "blocker").string(), "x"));
  auto store = AgentSecretStore::NewAgentSecretStore((dir / "blocker" / "secrets.json").string());
  ASSERT_TRUE(store);
  EXPECT_FALSE((*store)->VerifyOrRegister("mac", "tok"));
  EXPECT_TRUE((*store)->VerifyOrRegister("mac", "tok"));  // registered in memory
  std::filesystem::remove_all(dir);
}

// With one token shared by phones and agents, the token cannot tell an agent from a phone:
// once an agent brought a secret of its own, only connections that present it get in as
// that agent. The token's record stays, so what it authorises is unchanged.
TEST(AgentSecretStore, AgentSecretOnceRecordedIsRequiredAndOlderFilesStillLoad) {
  auto dir = std::filesystem::temp_directory_path() / ("tarn-secrets-" + newUUID());
  std::string path = (dir / "state.json.agents.json").string();
  // A file written before agent secrets: token digests only.
  ASSERT_TRUE(writeFileAtomic(path, "{\n  \"mac\": \"" + tokenHash("shared") + "\"\n}\n"));
  {
    auto store = AgentSecretStore::NewAgentSecretStore(path);
    ASSERT_TRUE(store);
    auto& s = **store;
    EXPECT_EQ(s.CheckAgent("mac", "shared", ""), AgentProof::TokenOnly);
    EXPECT_EQ(s.CheckAgent("mac", "other", "own-1"), AgentProof::Refused);
    EXPECT_EQ(s.CheckAgent("mac", "shared", "own-1"), AgentProof::TokenOnly);
    EXPECT_TRUE(s.VerifyOrRegisterAgent("mac", "shared", " own-1 "));

    struct Case {
      const char* token;
      const char* secret;
      AgentProof want;
    } cases[] = {
        {"shared", "own-1", AgentProof::OwnSecret},
        {"shared", "", AgentProof::Refused},
        {"shared", "own-2", AgentProof::Refused},
        {"other", "own-1", AgentProof::Refused},
        {"own-1", "", AgentProof::Refused},
        {"", "own-1", AgentProof::Refused},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.token) + "|" + c.secret);
      EXPECT_EQ(s.CheckAgent("mac", c.token, c.secret), c.want);
      EXPECT_EQ(s.VerifyOrRegisterAgent("mac", c.token, c.secret), c.want == AgentProof::OwnSecret);
    }
    EXPECT_FALSE(s.VerifyOrRegister("mac", "shared"));
    // The secret is no bearer token, for this agent or any; the token still is.
    EXPECT_FALSE(s.Verify("mac", "own-1"));
    EXPECT_FALSE(s.VerifyAny("own-1"));
    EXPECT_TRUE(s.Verify("mac", "shared"));

    // A new agent bringing its secret on its first connection has it recorded at once.
    EXPECT_TRUE(s.VerifyOrRegisterAgent("mini", "shared", "own-mini"));
    EXPECT_EQ(s.CheckAgent("mini", "shared", ""), AgentProof::Refused);
    // One without is recorded as before: its first token.
    EXPECT_TRUE(s.VerifyOrRegisterAgent("old", "shared", ""));
    EXPECT_EQ(s.CheckAgent("old", "shared", ""), AgentProof::TokenOnly);
  }
  auto file = parseJSON(*readFile(path));
  ASSERT_TRUE(file && file->is_object());
  auto& doc = file->as_object();
  EXPECT_EQ(doc.at("old"), json::value(tokenHash("shared")));
  EXPECT_EQ(doc.at("mac"), json::value(json::object{{"token", tokenHash("shared")}, {"agentSecret", tokenHash("own-1")}}));
  EXPECT_EQ(doc.at("mini"), json::value(json::object{{"token", tokenHash("shared")}, {"agentSecret", tokenHash("own-mini")}}));
  auto reloaded = AgentSecretStore::NewAgentSecretStore(path);
  ASSERT_TRUE(reloaded);
  EXPECT_EQ((*reloaded)->CheckAgent("mac", "shared", "own-1"), AgentProof::OwnSecret);
  EXPECT_EQ((*reloaded)->CheckAgent("mac", "shared", ""), AgentProof::Refused);
  EXPECT_EQ((*reloaded)->CheckAgent("old", "shared", ""), AgentProof::TokenOnly);

  ASSERT_TRUE(writeFileAtomic(path, R"({"mac": {"token": "abc"}})"));
  EXPECT_FALSE(AgentSecretStore::NewAgentSecretStore(path));
  std::filesystem::remove_all(dir);
}

TEST(AgentConn, ClaimsOnlyWhenIdleAndFreesOnlyForItsOwnTask) {
  AgentConn conn("mac");
  int picks = 0;
  auto next = [&](const char* id) {
    return [&picks, id] {
      ++picks;
      return std::string(id);
    };
  };
  EXPECT_EQ(conn.claimIfIdle(next("")), "");  // nothing queued: stays idle
  EXPECT_EQ(conn.claimIfIdle(next("t1")), "t1");
  EXPECT_EQ(conn.claimIfIdle(next("t2")), "");  // busy: the queue is not asked
  EXPECT_EQ(picks, 2);
  EXPECT_FALSE(conn.clearIfCurrent("t2"));
  EXPECT_FALSE(conn.clearIfCurrent(""));
  EXPECT_EQ(conn.currentTask(), "t1");
  EXPECT_TRUE(conn.clearIfCurrent("t1"));
  EXPECT_EQ(conn.claimIfIdle(next("t3")), "t3");
  EXPECT_EQ(conn.takeCurrent(), "t3");
  EXPECT_EQ(conn.currentTask(), "");

  EXPECT_EQ(conn.capabilitySnapshot().second, TimePoint{});
  conn.setCapabilities({.Projects = {"/a"}});
  auto [caps, stamp] = conn.capabilitySnapshot();
  EXPECT_EQ(caps.Projects, std::vector<std::string>{"/a"});
  EXPECT_NE(stamp, TimePoint{});
}
