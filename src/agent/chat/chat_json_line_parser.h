#pragma once
// Reads the JSON event stream a chat tool prints, one event per line, and turns it into
// what the phone sees: answer text in pieces, the final answer, log lines about tool use,
// and the thread id a later turn resumes. Bad lines are skipped without a word; the
// parser never fails. Lengths and positions are user-perceived characters.
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace tarn::agent {

enum class ChatJSONProvider { Claude, Codex };

std::string_view chatProviderName(ChatJSONProvider provider);

struct ParseResult {
  std::vector<std::string> deltas;
  std::optional<std::string> finalText;
  std::vector<std::string> diagnostics;
  std::optional<std::string> threadID;
};

// Grapheme clusters of UTF-8 text.
std::size_t characterCount(std::string_view text);
// text without its first n characters ("" when it has no more).
std::string dropCharacters(std::string_view text, std::size_t n);

// The first complete JSON object in a line, ignoring text around it; "" when none.
std::string normalizedJSONLine(std::string_view line);

class ChatJSONLineParser {
 public:
  explicit ChatJSONLineParser(ChatJSONProvider provider) : provider_(provider) {}

  ChatJSONProvider provider() const { return provider_; }
  // One piece of standard output; complete lines are handled, the rest waits.
  ParseResult process(std::string_view text);
  // The held partial line, as a last line.
  ParseResult finish();

 private:
  void processLine(std::string_view line, ParseResult& out);
  void claudeEvent(const json::object& event, ParseResult& out);
  void codexEvent(const json::object& event, ParseResult& out);
  void claudeToolErrors(const json::array& content, ParseResult& out);
  void appendAssistantText(const std::optional<std::string>& messageId, const std::string& text, ParseResult& out);
  void appendCodexMessage(const std::string& message, ParseResult& out);
  void emitDelta(std::string delta, ParseResult& out);
  void emitDiagnostic(std::string line, ParseResult& out);

  ChatJSONProvider provider_;
  std::string lineBuffer_;
  std::size_t accumulatedLength_ = 0;  // characters emitted as deltas so far
  std::string finalizedText_;
  std::set<std::string> emittedDiagnostics_;
  std::optional<std::string> codexThreadID_;

  // claude prints each message of a turn on its own lines, its text growing within one
  // message id; a new id starts a new part of the answer.
  std::optional<std::string> segmentMessageId_;
  std::string segmentText_;           // what has been emitted of the current message
  std::map<std::string, std::string> toolNames_;  // tool_use id -> tool name
};

}  // namespace tarn::agent
