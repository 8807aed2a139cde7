#include "agent/terminal/terminal_commands.h"

#include <algorithm>
#include <cctype>

#include "agent/terminal/terminal_session_manager.h"
#include "common/ids.h"
#include "common/strings.h"
#include "wire/messages.h"

namespace tarn::agent {

bool terminalReplaceFlag(const JSONValue* value) {
  if (!value) return false;
  if (const bool* b = value->boolean()) return *b;
  if (const std::string* s = value->string()) {
    if (*s == "true" || *s == "1") return true;
    std::string lower = toLowerASCII(*s);
    return lower == "yes" || lower == "y";
  }
  if (value->kind() == JSONValue::Kind::Int || value->kind() == JSONValue::Kind::Double) {
    return value->intValue() == 1;
  }
  return false;
}

bool dispatchTerminalCommand(TerminalSessionManager& terminals, const AgentCommand& cmd) {
  auto str = [&](std::string_view key) { return payloadString(cmd, key).value_or(""); };
  auto integer = [&](std::string_view key) { return payloadInt(cmd, key).value_or(0); };
  const std::string& type = cmd.type;
  if (type == wire::kTerminalOpen) {
    std::string sessionId = payloadString(cmd, "sessionId").value_or("");
    if (!payloadString(cmd, "sessionId")) {
      sessionId = newUUID();
      std::transform(sessionId.begin(), sessionId.end(), sessionId.begin(),
                     [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    }
    std::string mode = payloadString(cmd, "mode").value_or("command");
    terminals.open(sessionId, str("projectPath"), mode, terminalReplaceFlag(payloadValue(cmd, "replace")),
                   payloadString(cmd, "replaceSessionId"));
  } else if (type == wire::kTerminalAttach) {
    terminals.attach(str("sessionId"));
  } else if (type == wire::kTerminalInput) {
    terminals.sendInput(str("sessionId"), str("dataBase64"));
  } else if (type == wire::kTerminalComplete) {
    terminals.complete(str("sessionId"), str("line"), integer("cursor"));
  } else if (type == wire::kTerminalResize) {
    terminals.resize(str("sessionId"), integer("cols"), integer("rows"));
  } else if (type == wire::kTerminalSignal) {
    terminals.signal(str("sessionId"), str("signal"));
  } else if (type == wire::kTerminalClose) {
    terminals.close(str("sessionId"));
  } else {
    return false;
  }
  return true;
}

}  // namespace tarn::agent
