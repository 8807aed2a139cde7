#include "agent/chat/chat_turn.h"

#include "common/strings.h"
#include "wire/messages.h"

namespace tarn::agent {

namespace {

// The chat text kept for the final answer: beyond this, its oldest part goes.
constexpr std::size_t kChatTextLimit = 1u << 20;

constexpr const char* kCodexSignInMessage =
    "Codex не авторизован на Mac. Выполни codex login (или настрой API-ключ) и повтори.";

}  // namespace

ChatTurn::ChatTurn(std::string taskId, std::string conversationId, std::string workingDir, ChatJSONProvider provider,
                   std::shared_ptr<ChatConversations> conversations, std::function<void(json::object)> send,
                   std::optional<std::string> mcpConfigPath)
    : taskId_(std::move(taskId)), conversationId_(std::move(conversationId)), workingDir_(std::move(workingDir)),
      parser_(provider), conversations_(std::move(conversations)), send_(std::move(send)),
      mcpConfigPath_(std::move(mcpConfigPath)) {}

// The approval configuration holds the token: it goes with the turn, however the turn ended.
ChatTurn::~ChatTurn() {
  if (mcpConfigPath_) removeMCPConfig(*mcpConfigPath_);
}

void ChatTurn::appendChat(std::string_view text) {
  chatBuffer_ += text;
  if (chatBuffer_.size() > 2 * kChatTextLimit) {
    std::size_t cut = chatBuffer_.size() - kChatTextLimit;
    while (cut < chatBuffer_.size() && (static_cast<unsigned char>(chatBuffer_[cut]) & 0xC0) == 0x80) ++cut;
    chatBuffer_.erase(0, cut);
  }
}

void ChatTurn::route(ParseResult result) {
  if (result.threadID) conversations_->recordCodexThreadID(*result.threadID, conversationId_, workingDir_);
  if (result.finalText) chatResult_ = *result.finalText;
  for (auto& line : result.diagnostics) {
    send_(json::object{{"type", wire::kTaskLog}, {"taskId", taskId_}, {"line", std::move(line)}});
  }
  for (auto& delta : result.deltas) {
    appendChat(delta);
    send_(json::object{
        {"type", wire::kTaskChatChunk}, {"taskId", taskId_}, {"conversationId", conversationId_}, {"chunk", delta}});
    send_(json::object{{"type", wire::kTaskLog}, {"taskId", taskId_}, {"line", std::move(delta)}});
  }
}

void ChatTurn::output(OutputStream stream, const std::string& line) {
  if (stream == OutputStream::Stdout) {
    route(parser_.process(line + "\n"));
    return;
  }
  std::string clean = sanitizeForChat(line + "\n");
  if (!trim(clean).empty()) appendChat(clean);
  send_(json::object{{"type", wire::kTaskLog}, {"taskId", taskId_}, {"line", line}});
}

void ChatTurn::flushRemainingOutput() { route(parser_.finish()); }

std::optional<ChatTurn::Failure> ChatTurn::exited(const TaskExit& exit) {
  if (mcpConfigPath_) {
    removeMCPConfig(*mcpConfigPath_);
    mcpConfigPath_.reset();
  }
  if (!exit.launched) return Failure{exit.error, exit.errorCode};
  if (exit.exitCode == 0) {
    conversations_->markChatSessionEstablished(conversationId_);
    const std::string& text = chatResult_.empty() ? chatBuffer_ : chatResult_;
    if (!trim(text).empty()) {
      send_(json::object{
          {"type", wire::kTaskChatFinal}, {"taskId", taskId_}, {"conversationId", conversationId_}, {"text", text}});
    }
    return std::nullopt;
  }
  Failure failure;
  if (parser_.provider() == ChatJSONProvider::Codex && codexSignInMissing(exit.output)) {
    failure = {kCodexSignInMessage, "codex_not_authenticated"};
  } else if (auto missing = missingToolMessage(exit.exitCode, exit.output)) {
    failure = {*missing, "COMMAND_EXIT_NONZERO"};
  } else {
    failure = {"command exited with status " + std::to_string(exit.exitCode), "COMMAND_EXIT_NONZERO"};
  }
  send_(json::object{{"type", wire::kTaskChatError},
                     {"taskId", taskId_},
                     {"conversationId", conversationId_},
                     {"message", failure.message},
                     {"errorCode", failure.errorCode}});
  return failure;
}

}  // namespace tarn::agent
