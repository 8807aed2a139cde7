#include "permit_broker/permit_broker.h"

#include <boost/url/parse.hpp>

#include <cstdlib>
#include <set>

#include "common/strings.h"
#include "net/http_client.h"

namespace tarn::permit {

namespace {

const std::set<std::string, std::less<>>& requireApprovalTools() {
  static const std::set<std::string, std::less<>> tools{"Bash", "Edit", "Write", "NotebookEdit"};
  return tools;
}

json::object serverIdentity() {
  return json::object{{"protocolVersion", "2024-11-05"},
                      {"capabilities", json::object{{"tools", json::object{}}}},
                      {"serverInfo", json::object{{"name", "tarnwick-approver"}, {"version", "1.0.0"}}}};
}

json::object toolDescription() {
  return json::object{
      {"name", "request_permission"},
      {"description",
       "Request user permission before Claude executes a tool that modifies files or runs shell commands."},
      {"inputSchema",
       json::object{{"type", "object"},
                    {"properties",
                     json::object{{"tool_name", json::object{{"type", "string"},
                                                             {"description", "Name of the tool Claude wants to use"}}},
                                  {"tool_input", json::object{{"type", "object"},
                                                              {"description", "Arguments Claude will pass to the tool"}}}}},
                    {"required", json::array{"tool_name", "tool_input"}}}}};
}

std::string toolNameFrom(const json::object& args) {
  for (const char* key : {"tool_name", "toolName", "name"}) {
    if (auto* v = args.if_contains(key); v && v->is_string()) return std::string(v->get_string());
  }
  return {};
}

json::object toolInputFrom(const json::object& args) {
  for (const char* key : {"tool_input", "toolInput", "input"}) {
    const json::value* v = args.if_contains(key);
    if (!v) continue;
    // The first member present decides alone.
    if (v->is_object()) return v->get_object();
    if (v->is_string()) {
      auto parsed = parseJSON(v->get_string());
      if (parsed && parsed->is_object()) return parsed->get_object();
    }
    return {};
  }
  return {};
}

}  // namespace

BrokerConfig BrokerConfig::fromEnvironment() {
  BrokerConfig c;
  if (const char* v = std::getenv("TARNWICK_SERVER_URL")) c.serverURL = v;
  if (const char* v = std::getenv("TARNWICK_TASK_ID")) c.taskId = v;
  if (const char* v = std::getenv("TARNWICK_TOKEN")) c.token = v;
  return c;
}

bool requestApproval(const BrokerConfig& config, const std::string& toolName, const json::object& toolInput) {
  if (config.taskId.empty()) return false;
  std::string url = config.serverURL + "/v1/tasks/" + config.taskId + "/tool-approval-request";
  if (!boost::urls::parse_uri(url)) return false;
  net::Headers headers;
  headers.set("Content-Type", "application/json");
  if (!config.token.empty()) headers.set("Authorization", "Bearer " + config.token);
  std::string body = toJSON(json::object{{"toolName", toolName}, {"toolInput", toolInput}});
  auto result = net::httpRequest("POST", url, headers, std::move(body), std::chrono::seconds(310));
  if (!result) return false;
  auto doc = parseJSON(result->body);
  if (!doc || !doc->is_object()) return false;
  auto* approved = doc->get_object().if_contains("approved");
  return approved && approved->is_bool() && approved->get_bool();
}

std::string buildPermissionResponseJSON(std::string_view behavior, const json::object& toolInput) {
  if (behavior == "allow") return toJSON(json::object{{"behavior", "allow"}, {"updatedInput", toolInput}});
  return R"({"behavior":"deny","message":"rejected by user"})";
}

void PermitBroker::run(std::istream& in) {
  std::string line;
  while (std::getline(in, line)) handleLine(line);
}

void PermitBroker::handleLine(std::string_view raw) {
  std::string line = trim(raw);
  if (line.empty()) return;
  auto doc = parseJSON(line);
  if (!doc || !doc->is_object()) return;
  const json::object& msg = doc->get_object();
  const json::value* id = msg.if_contains("id");
  if (!id) return;  // a notification: no answer, no action
  std::string method;
  if (auto* m = msg.if_contains("method"); m && m->is_string()) method = std::string(m->get_string());

  if (method == "initialize") {
    respond(*id, serverIdentity());
  } else if (method == "tools/list") {
    respond(*id, json::object{{"tools", json::array{toolDescription()}}});
  } else if (method == "tools/call") {
    auto* params = msg.if_contains("params");
    toolsCall(*id, params && params->is_object() ? params->get_object() : json::object{});
  } else {
    errorResponse(*id, -32601, "Method not found: " + method);
  }
}

void PermitBroker::toolsCall(const json::value& id, const json::object& params) {
  std::string name;
  if (auto* n = params.if_contains("name"); n && n->is_string()) name = std::string(n->get_string());
  json::object args;
  if (auto* a = params.if_contains("arguments"); a && a->is_object()) args = a->get_object();
  diag_ << "[MCPApprover] raw arguments: " << toJSON(args) << "\n" << std::flush;
  if (name != "request_permission") return errorResponse(id, -32601, "Unknown tool: " + name);

  std::string toolName = toolNameFrom(args);
  json::object toolInput = toolInputFrom(args);
  std::string behavior = "allow";
  if (requireApprovalTools().contains(toolName) && !sessionApproved_) {
    if (requester_ && requester_(toolName, toolInput)) {
      sessionApproved_ = true;
    } else {
      behavior = "deny";
    }
  }
  json::object content{{"type", "text"}, {"text", buildPermissionResponseJSON(behavior, toolInput)}};
  respond(id, json::object{{"content", json::array{content}}, {"isError", false}});
}

void PermitBroker::respond(const json::value& id, json::object result) {
  out_ << toJSON(json::object{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}) << "\n" << std::flush;
}

void PermitBroker::errorResponse(const json::value& id, int code, const std::string& message) {
  out_ << toJSON(json::object{{"jsonrpc", "2.0"}, {"id", id}, {"error", json::object{{"code", code}, {"message", message}}}})
       << "\n"
       << std::flush;
}

}  // namespace tarn::permit
