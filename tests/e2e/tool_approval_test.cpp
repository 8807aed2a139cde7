// The whole permission loop with real processes: an AI tool's PermitBroker asks, the
// coordinator holds the question, the phone decides.
#include <gtest/gtest.h>

#include "harness.h"

using namespace tarn;
using namespace tarn::e2e;

namespace {

constexpr const char* kPhone = "phone-secret-1";

std::string bashCall(int id, const std::string& command, const std::string& tool = "Bash") {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"request_permission","arguments":{"tool_name":")" + tool +
         R"(","tool_input":{"command":")" + command + R"("}}}})";
}

std::string permissionText(const std::optional<std::string>& line) {
  if (!line) return "<no answer>";
  auto msg = parseObject(*line);
  return std::string(msg["result"].at("content").as_array()[0].at("text").as_string());
}

}  // namespace

TEST(ToolApproval, PhoneDecidesWhatTheAiToolMayDo) {
  TempDir dir;
  seedAgentSecrets(dir / "agents.json", {{"mac", "mac-token"}});
  ServerProcess server(dir.path(), {{"TARNWICK_SHARED_TOKEN", kPhone}, {"TARNWICK_AGENT_SECRETS_PATH", dir / "agents.json"}});
  ScriptedAgent agent(server, "mac", "mac-token");
  agent.registerWith({{"taskKinds", json::array{"chat"}}});
  auto created = call("POST", server.base() + "/v1/tasks/chat",
                      R"({"agentId":"mac","projectPath":"/p","prompt":"tidy up","system":"claude"})", kPhone);
  ASSERT_EQ(created.status, 202u) << created.body;
  std::string taskId(parseObject(created.body)["taskId"].as_string());
  agent.expect("task.assign");
  agent.report("task.started", taskId);

  std::map<std::string, std::string> env{{"TARNWICK_SERVER_URL", server.base()},
                                         {"TARNWICK_TASK_ID", taskId},
                                         {"TARNWICK_TOKEN", "mac-token"}};
  TaskStream stream(server, taskId, "0", kPhone);
  stream.expect("task.snapshot");
  auto decide = [&](const std::string& decision) {
    auto awaiting = stream.expect("task.awaiting_approval");
    const auto& payload = awaiting["payload"].as_object();
    EXPECT_EQ(payload.at("toolDetails").at("toolName"), "Bash");
    std::string requestId(payload.at("approvalRequestId").as_string());
    auto r = call("POST", server.base() + "/v1/tasks/" + taskId + "/approval",
                  R"({"decision":")" + decision + R"(","approvalRequestId":")" + requestId + "\"}", kPhone);
    EXPECT_EQ(r.status, 202u) << r.body;
    EXPECT_EQ(stream.expect(decision == "approve" ? "task.approved" : "task.rejected")["payload"].at("approvalRequestId"),
              requestId.c_str());
  };

  {
    ChildProcess broker(TARN_PERMIT_BROKER_BIN, env, dir / "broker1.err");
    broker.writeLine(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
    EXPECT_EQ(parseObject(*broker.readLine())["result"].at("protocolVersion"), "2024-11-05");
    broker.writeLine(bashCall(2, "rm -rf build"));
    EXPECT_FALSE(broker.readLine(300ms)) << "answered before the phone decided";
    decide("approve");
    EXPECT_EQ(permissionText(broker.readLine()), R"({"behavior":"allow","updatedInput":{"command":"rm -rf build"}})");
    // One approval covers the rest of this AI tool run.
    broker.writeLine(bashCall(3, "ls", "Write"));
    EXPECT_EQ(permissionText(broker.readLine()), R"({"behavior":"allow","updatedInput":{"command":"ls"}})");
    broker.closeInput();
    EXPECT_EQ(broker.wait(), 0);
  }
  {
    ChildProcess broker(TARN_PERMIT_BROKER_BIN, env, dir / "broker2.err");
    broker.writeLine(bashCall(1, "curl evil"));
    decide("reject");
    EXPECT_EQ(permissionText(broker.readLine()), R"({"behavior":"deny","message":"rejected by user"})");
    // The task's end answers a pending request as denied.
    broker.writeLine(bashCall(2, "again"));
    stream.expect("task.awaiting_approval");
    agent.report("task.finished", taskId, {{"exitCode", 0}});
    EXPECT_EQ(permissionText(broker.readLine()), R"({"behavior":"deny","message":"rejected by user"})");
    broker.closeInput();
    EXPECT_EQ(broker.wait(), 0);
  }
  auto t = parseObject(call("GET", server.base() + "/v1/tasks/" + taskId, "", kPhone).body);
  EXPECT_EQ(t["status"], "succeeded");
  EXPECT_EQ(t["approvalState"], "completed");
  EXPECT_FALSE(t.contains("toolDetails"));
}
