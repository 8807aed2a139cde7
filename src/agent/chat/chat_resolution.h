#pragma once
// Turns a chat turn into the command line of claude or codex: which session or thread it
// continues, and how the tool asks the phone before it runs commands or edits files
// (through PermitBroker, or the tool's own approval mode). Also the conversation state a
// later turn continues from, kept in memory for the life of the agent.
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "agent/chat/chat_json_line_parser.h"
#include "agent/config/resolution.h"
#include "agent/exec/shell_environment.h"
#include "agent/base/agent_error.h"
#include "agent/config/agent_profile.h"
#include "common/error.h"

namespace tarn::agent {

enum ChatResolutionErrorCode : int {
  kChatMissingProjectPath = 7,
  kChatMissingPrompt = 8,
  kChatApproverMissing = 17,
  kChatMCPConfigFailed = 18,
};

// Established claude sessions and the codex thread of each (folder, conversation).
class ChatConversations {
 public:
  bool hasEstablishedChatSession(std::string_view conversationId) const;
  void markChatSessionEstablished(std::string_view conversationId);
  void recordCodexThreadID(std::string_view threadId, std::string_view conversationId, std::string_view projectFolder);
  std::optional<std::string> codexThreadID(std::string_view projectFolder, std::string_view conversationId) const;

 private:
  std::set<std::string> established_;
  std::map<std::string, std::string> codexThreads_;
};

// folder + "::" + id, both trimmed; nothing when either is empty.
std::optional<std::string> scopedConversationKey(std::string_view projectFolder, std::string_view conversationId);

// claude takes only UUIDs as session ids: a UUID stays as it is, any other conversation id
// maps to the same name-based (version 5) UUID every time.
std::string claudeSessionId(std::string_view conversationId);

// Put before the prompt of a codex chat whose tool calls go through PermitBroker.
extern const std::string_view kChatPolicyPreamble;

// The variables PermitBroker reads; codex forwards them from its own environment.
inline constexpr const char* kApproverEnvNames[] = {"TARNWICK_SERVER_URL", "TARNWICK_TASK_ID", "TARNWICK_TOKEN"};

// The -c options that make codex start PermitBroker as its "approver" MCP server and let
// its calls through; the result starts with a blank. No secret is in it: the values travel
// in codex's environment.
std::string codexMCPConfigOverrides(std::string_view approverPath, bool pinnedCertificate = false);

// codex with its own approval mode: "none" lets it work in the project folder without
// asking, "on_request" leaves it to codex (which refuses what needs approval in exec mode).
std::string codexNativeChatTemplate(const ExecutionResolver& resolver, std::string_view approvalMode,
                                    const std::optional<std::string>& resumeThreadId);

// Writes "tarnwick-mcp-<task id>.json" (owner-only: it holds the token) in tempDir. The
// file stays locked (flock) by this process until removeMCPConfig.
Result<std::string> writeMCPConfig(std::string_view tempDir, std::string_view taskId, std::string_view approverPath,
                                   std::string_view serverURL, std::string_view token,
                                   std::string_view serverCertSHA256 = {});
void removeMCPConfig(const std::string& path);
// Removes the user's "tarnwick-mcp-*" files in tempDir that no live agent holds (left by an
// agent that was killed); returns how many.
std::size_t sweepStaleMCPConfigs(std::string_view tempDir);

// codex failed because it is not signed in or its key was refused: the isNotAuthenticated
// check of the proposal runs, widened to what today's codex prints when never signed in.
bool codexSignInMissing(std::string_view output);

// "claude is not installed or not on PATH" (or codex) when a command ended with 127 because
// the shell could not find that tool; nothing otherwise.
std::optional<std::string> missingToolMessage(int exitCode, std::string_view output);

struct ChatRequest {
  std::optional<std::string> system;
  std::string projectPath;
  std::string prompt;
  std::string taskId;
  std::string conversationId;
  std::optional<std::string> approvalMode;
};

struct ChatExecution {
  std::string shell;
  std::string workingDir;
  ChatJSONProvider provider = ChatJSONProvider::Codex;
  // The MCP configuration written for this turn; removed when the task ends.
  std::optional<std::string> mcpConfigPath;
  // Added to the child's environment.
  EnvironmentMap environment;
};

struct ChatResolverContext {
  std::function<AgentProfile()> loadProfile;
  const ExecutionResolver* resolver = nullptr;
  std::function<std::string()> serverURL;
  std::function<std::string()> token;
  // The coordinator certificate PermitBroker must pin; empty when none is pinned.
  std::string serverCertSHA256;
  std::string tempDir;
  std::function<void(std::string_view)> diag;
};

AgentResult<ChatExecution> resolveChatExecution(const ChatResolverContext& ctx, const ChatConversations& conversations,
                                                const ChatRequest& request);

}  // namespace tarn::agent
