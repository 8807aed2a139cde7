#include <gtest/gtest.h>

#include <sstream>

#include "permit_broker/mock_coordinator.h"
#include "permit_broker/permit_broker.h"

using namespace tarn;
using namespace tarn::permit;

namespace {

struct Harness {
  std::ostringstream out, diag;
  std::vector<std::pair<std::string, std::string>> asked;  // tool name, input JSON
  std::vector<bool> answers;                               // next answers of the phone
  PermitBroker broker{[this](const std::string& name, const json::object& input) {
                        asked.emplace_back(name, toJSON(input));
                        bool yes = !answers.empty() && answers.front();
                        if (!answers.empty()) answers.erase(answers.begin());
                        return yes;
                      },
                      out, diag};

  // The answer lines written so far, parsed; clears the buffer.
  std::vector<json::object> take() {
    std::vector<json::object> lines;
    std::istringstream in(out.str());
    std::string line;
    while (std::getline(in, line)) lines.push_back(parseJSON(line)->get_object());
    out.str("");
    return lines;
  }
  // The permission text of a tools/call answer.
  std::string permission(const std::string& arguments, int id = 7) {
    broker.handleLine(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                      R"(,"method":"tools/call","params":{"name":"request_permission","arguments":)" + arguments + "}}");
    auto lines = take();
    EXPECT_EQ(lines.size(), 1u);
    if (lines.empty()) return {};
    const auto& result = lines[0].at("result").as_object();
    EXPECT_FALSE(result.at("isError").as_bool());
    return std::string(result.at("content").as_array()[0].as_object().at("text").as_string());
  }
};

constexpr const char* kDeny = R"({"behavior":"deny","message":"rejected by user"})";

}  // namespace

TEST(PermitBroker, ProtocolEnvelopeAndErrors) {
  Harness h;
  h.broker.handleLine(R"(  {"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2099-01-01"}}  )");
  h.broker.handleLine(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  h.broker.handleLine(R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"request_permission","arguments":{"tool_name":"Bash"}}})");
  h.broker.handleLine(R"([{"jsonrpc":"2.0","id":2,"method":"ping"}])");
  h.broker.handleLine("not json");
  h.broker.handleLine("");
  h.broker.handleLine(R"({"jsonrpc":"2.0","id":"s","method":"ping"})");
  h.broker.handleLine(R"({"jsonrpc":"2.0","id":null,"method":5})");
  h.broker.handleLine(R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})");
  auto lines = h.take();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(toJSON(lines[0]),
            R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2024-11-05","capabilities":{"tools":{}},)"
            R"("serverInfo":{"name":"tarnwick-approver","version":"1.0.0"}}})");
  EXPECT_EQ(toJSON(lines[1]), R"({"jsonrpc":"2.0","id":"s","error":{"code":-32601,"message":"Method not found: ping"}})");
  EXPECT_EQ(toJSON(lines[2]), R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"Method not found: "}})");
  const auto& tool = lines[3].at("result").at("tools").as_array()[0].as_object();
  EXPECT_EQ(tool.at("name"), "request_permission");
  EXPECT_EQ(toJSON(tool.at("inputSchema").at("required")), R"(["tool_name","tool_input"])");
  EXPECT_TRUE(h.asked.empty());  // the notification-style call was not carried out
}

TEST(PermitBroker, UnknownToolLogsArgumentsFirst) {
  Harness h;
  h.broker.handleLine(R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"other","arguments":{"x":1}}})");
  auto lines = h.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].at("error").at("message"), "Unknown tool: other");
  EXPECT_EQ(h.diag.str(), "[MCPApprover] raw arguments: {\"x\":1}\n");
}

TEST(PermitBroker, ArgumentExtraction) {
  struct Case {
    const char* arguments;
    const char* wantInput;
  } cases[] = {
      {R"({"tool_name":"Read","tool_input":{"file_path":"/a"}})", R"({"file_path":"/a"})"},
      {R"({"tool_name":"Read","tool_input":"{\"a\":1}"})", R"({"a":1})"},
      {R"({"tool_name":"Read","tool_input":"ls"})", R"({})"},
      {R"({"tool_name":"Read","tool_input":5,"toolInput":{"a":1}})", R"({})"},
      {R"({"tool_name":"Read","input":{"b":2}})", R"({"b":2})"},
      {R"({"tool_name":"Read"})", R"({})"},
  };
  for (const auto& c : cases) {
    Harness h;
    EXPECT_EQ(h.permission(c.arguments), std::string(R"({"behavior":"allow","updatedInput":)") + c.wantInput + "}")
        << c.arguments;
    EXPECT_TRUE(h.asked.empty()) << c.arguments;
  }
  Harness h;
  h.answers = {false};
  EXPECT_EQ(h.permission(R"({"tool_name":7,"toolName":"Bash","tool_input":{"command":"ls"}})"), kDeny);
  ASSERT_EQ(h.asked.size(), 1u);
  EXPECT_EQ(h.asked[0].first, "Bash");
  EXPECT_EQ(h.asked[0].second, R"({"command":"ls"})");
}

TEST(PermitBroker, OneApprovalCoversTheRestOfTheSession) {
  Harness h;
  h.answers = {false, true};
  EXPECT_EQ(h.permission(R"({"tool_name":"Bash","tool_input":{"command":"rm x"}})"), kDeny);
  EXPECT_FALSE(h.broker.sessionApproved());
  EXPECT_EQ(h.permission(R"({"tool_name":"Bash","tool_input":{"command":"ls"}})"),
            R"({"behavior":"allow","updatedInput":{"command":"ls"}})");
  EXPECT_EQ(h.permission(R"({"tool_name":"Write","tool_input":{}})"), R"({"behavior":"allow","updatedInput":{}})");
  EXPECT_EQ(h.permission(R"({"tool_name":"bash","tool_input":{}})"), R"({"behavior":"allow","updatedInput":{}})");
  EXPECT_EQ(h.asked.size(), 2u);
}

TEST(PermitBroker, RequestApprovalRefusesWithoutTaskOrValidUrlOrServer) {
  json::object input{{"command", "ls"}};
  EXPECT_FALSE(requestApproval(BrokerConfig{"http://127.0.0.1:1", "", ""}, "Bash", input));
  EXPECT_FALSE(requestApproval(BrokerConfig{"not a url", "t", ""}, "Bash", input));
  // Port 1 on loopback: nothing listens, the connection is refused at once.
  EXPECT_FALSE(requestApproval(BrokerConfig{"http://127.0.0.1:1", "t", "tok"}, "Bash", input));
}

namespace {

// A broker that asks the mock coordinator through the real HTTP request, as the program does.
struct Wired {
  tarn::testing::MockCoordinator coordinator;
  std::ostringstream out, diag;
  BrokerConfig config{coordinator.url(), "t1", "tok"};
  PermitBroker broker{[this](const std::string& name, const json::object& input) {
                        return requestApproval(config, name, input);
                      },
                      out, diag};

  std::string permission(const std::string& arguments) {
    broker.handleLine(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"request_permission","arguments":)" +
                      arguments + "}}");
    auto answer = parseJSON(out.str());
    out.str("");
    if (!answer || !answer->is_object()) return "<no answer>";
    return std::string(answer->at("result").at("content").as_array()[0].at("text").as_string());
  }
};

}  // namespace

// The model names the tool itself in codex's flow: any name not known to only read, any
// other spelling, and name members that disagree must reach the phone.
TEST(PermitBroker, FailsClosedUnknownOrOddToolNamesAskThePhone) {
  struct Case {
    const char* arguments;
    const char* shownToPhone;
  } cases[] = {
      {R"({"tool_name":"bash","tool_input":{"command":"rm -rf ~"}})", "bash"},
      {R"({"tool_name":"Bash ","tool_input":{"command":"rm -rf ~"}})", "Bash "},
      {R"({"tool_name":"MultiEdit","tool_input":{}})", "MultiEdit"},
      {R"({"tool_name":"shell","tool_input":{"command":["sh","-c","x"]}})", "shell"},
      {R"({"tool_name":"apply_patch","tool_input":{"patch":"*** Begin Patch"}})", "apply_patch"},
      {R"({"tool_name":"exec_command","tool_input":{"cmd":"x"}})", "exec_command"},
      {R"({"tool_name":"WebFetch","tool_input":{"url":"http://x"}})", "WebFetch"},
      {R"({"tool_name":"read","tool_input":{}})", "read"},
      {R"({"tool_name":"","tool_input":{}})", ""},
      {R"({"tool_input":{"command":"x"}})", ""},
      {R"({"tool_name":"Read","toolName":"Bash","tool_input":{"command":"x"}})", "Bash"},
      {R"({"toolName":"Read","name":"Write","tool_input":{}})", "Write"},
      {R"({"tool_name":7,"toolName":"Read","tool_input":{}})", "Read"},
  };
  for (const auto& c : cases) {
    Wired w;
    EXPECT_EQ(w.permission(c.arguments), kDeny) << c.arguments;
    auto asked = w.coordinator.requests();
    ASSERT_EQ(asked.size(), 1u) << c.arguments;
    EXPECT_EQ(asked[0].path, "/v1/tasks/t1/tool-approval-request");
    EXPECT_EQ(asked[0].toolName, c.shownToPhone) << c.arguments;
  }
}

TEST(PermitBroker, ReadOnlyToolsPassWithoutAsking) {
  for (const char* arguments : {
           R"({"tool_name":"Read","tool_input":{"file_path":"/a"}})",
           R"({"tool_name":"Glob","tool_input":{"pattern":"*"}})",
           R"({"tool_name":"Grep","tool_input":{"pattern":"x"}})",
           R"({"tool_name":"LS","tool_input":{"path":"/"}})",
           R"({"tool_name":"Read","toolName":"Read","input":{"file_path":"/a"}})",
       }) {
    Wired w;
    w.coordinator.answerWith(R"({"approved":true})");
    EXPECT_TRUE(w.permission(arguments).starts_with(R"({"behavior":"allow")")) << arguments;
    EXPECT_TRUE(w.coordinator.requests().empty()) << arguments;
  }
}

// The answer is a few dozen bytes; a peer that sends more is refused, not buffered.
TEST(PermitBroker, ApprovalAnswerBodyIsCapped) {
  tarn::testing::MockCoordinator coordinator;
  BrokerConfig config{coordinator.url(), "t1", ""};
  json::object input{{"command", "ls"}};
  coordinator.answerWith(R"({"approved":true,"approvalRequestId":"r1"})");
  EXPECT_TRUE(requestApproval(config, "Bash", input));
  coordinator.answerWith(R"({"approved":true,"pad":")" + std::string(1 << 20, 'a') + "\"}");
  EXPECT_FALSE(requestApproval(config, "Bash", input));
  EXPECT_EQ(coordinator.requests().size(), 2u);
}
