#include <gtest/gtest.h>

#include <sstream>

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
