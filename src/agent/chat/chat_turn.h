#pragma once
// One chat turn while its tool runs: standard output goes through the stream parser and
// comes out as chat chunks and log lines, standard error as log lines; at the end, the
// final answer or the chat error. Messages leave through `send` in the order produced.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/chat/chat_json_line_parser.h"
#include "agent/chat/chat_resolution.h"
#include "agent/exec/process_runner.h"
#include "common/json.h"

namespace tarn::agent {

class ChatTurn {
 public:
  ChatTurn(std::string taskId, std::string conversationId, std::string workingDir, ChatJSONProvider provider,
           std::shared_ptr<ChatConversations> conversations, std::function<void(json::object)> send,
           std::optional<std::string> mcpConfigPath = std::nullopt);
  ~ChatTurn();
  ChatTurn(const ChatTurn&) = delete;
  ChatTurn& operator=(const ChatTurn&) = delete;

  // One output line of the tool (without its line feed).
  void output(OutputStream stream, const std::string& line);
  // What the parser still holds, as the last line (the runner has passed on every line
  // left in the pipes by then).
  void flushRemainingOutput();

  struct Failure {
    std::string message;
    std::string errorCode;
  };
  // The chat part of the exit report, sent before the task's own: "task.chat.final" after
  // status 0 when there is an answer, "task.chat.error" after any other status. Returns
  // what "task.failed" says for a non-zero status.
  std::optional<Failure> exited(const TaskExit& exit);

  const std::string& chatText() const { return chatBuffer_; }

 private:
  void route(ParseResult result);
  void appendChat(std::string_view text);

  std::string taskId_;
  std::string conversationId_;
  std::string workingDir_;
  ChatJSONLineParser parser_;
  std::shared_ptr<ChatConversations> conversations_;
  std::function<void(json::object)> send_;
  std::optional<std::string> mcpConfigPath_;
  std::string chatBuffer_;  // answer pieces and cleaned standard error
  std::string chatResult_;  // the latest final answer the parser saw
};

}  // namespace tarn::agent
