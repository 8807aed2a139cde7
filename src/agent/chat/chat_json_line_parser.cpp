#include "agent/chat/chat_json_line_parser.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

#include <memory>

#include "common/strings.h"

namespace tarn::agent {

namespace {

// One character break iterator per thread: creating one loads ICU's rules.
icu::BreakIterator* characterIterator() {
  thread_local std::unique_ptr<icu::BreakIterator> it = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> made(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) made.reset();
    return made;
  }();
  return it.get();
}

// Calls step(byteOffset) at the end of each character; stops when step returns false.
template <class Step>
void forEachCharacterEnd(std::string_view text, Step&& step) {
  if (text.empty()) return;
  icu::BreakIterator* it = characterIterator();
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = it ? utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status) : nullptr;
  if (it && ut && U_SUCCESS(status)) {
    it->setText(ut, status);
    if (U_SUCCESS(status)) {
      for (int32_t end = it->next(); end != icu::BreakIterator::DONE; end = it->next()) {
        if (!step(static_cast<std::size_t>(end))) break;
      }
      // The iterator keeps a pointer to the text: leave it on an empty one.
      it->setText(icu::UnicodeString());
      utext_close(ut);
      return;
    }
  }
  if (ut) utext_close(ut);
  // Without ICU, code points stand in for characters.
  for (std::size_t i = 1; i <= text.size(); ++i) {
    if (i == text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (!step(i)) return;
    }
  }
}

std::optional<std::string> stringField(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return std::nullopt;
  return std::string(it->value().as_string());
}

const json::object* objectField(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_object()) return nullptr;
  return &it->value().as_object();
}

// A list whose elements are all objects.
const json::array* objectListField(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_array()) return nullptr;
  for (const auto& v : it->value().as_array()) {
    if (!v.is_object()) return nullptr;
  }
  return &it->value().as_array();
}

constexpr std::string_view kUnreadable = "unreadable tool error payload";

std::string objectToolText(const json::object& o) {
  for (const char* key : {"message", "text"}) {
    if (auto s = stringField(o, key)) {
      std::string t = trim(*s);
      if (!t.empty()) return t;
    }
  }
  return std::string(kUnreadable);
}

// The text of a failed tool's "content".
std::string extractToolContent(const json::object& item) {
  auto it = item.find("content");
  if (it == item.end()) return "no details";
  const json::value& v = it->value();
  if (v.is_string()) {
    std::string t = trim(v.as_string());
    return t.empty() ? "no details" : t;
  }
  if (v.is_array()) {
    const json::array& list = v.as_array();
    bool allObjects = true;
    for (const auto& e : list) allObjects = allObjects && e.is_object();
    if (!allObjects) return std::string(kUnreadable);
    std::string joined;
    for (const auto& e : list) {
      const json::object& o = e.as_object();
      auto s = stringField(o, "text");
      if (!s) s = stringField(o, "message");
      if (!s) continue;
      std::string t = trim(*s);
      if (t.empty()) continue;
      if (!joined.empty()) joined += " | ";
      joined += t;
    }
    if (!joined.empty()) return joined;
    // A list that gave nothing reads as an object without text.
    return std::string(kUnreadable);
  }
  if (v.is_object()) return objectToolText(v.as_object());
  return std::string(kUnreadable);
}

bool isTrue(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_bool() && it->value().as_bool();
}

// Between the texts of two claude messages of one turn.
constexpr std::string_view kMessageSeparator = "\n\n";

}  // namespace

std::string_view chatProviderName(ChatJSONProvider provider) {
  return provider == ChatJSONProvider::Claude ? "claude" : "codex";
}

std::size_t characterCount(std::string_view text) {
  std::size_t n = 0;
  forEachCharacterEnd(text, [&](std::size_t) {
    ++n;
    return true;
  });
  return n;
}

std::string dropCharacters(std::string_view text, std::size_t n) {
  if (n == 0) return std::string(text);
  std::size_t seen = 0;
  std::size_t cut = text.size();
  forEachCharacterEnd(text, [&](std::size_t end) {
    if (++seen < n) return true;
    cut = end;
    return false;
  });
  return std::string(text.substr(cut));
}

std::string normalizedJSONLine(std::string_view line) {
  auto start = line.find('{');
  if (start == std::string_view::npos) return {};
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (std::size_t i = start; i < line.size(); ++i) {
    char c = line[i];
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (--depth == 0) return trim(line.substr(start, i - start + 1));
    }
  }
  return {};
}

ParseResult ChatJSONLineParser::process(std::string_view text) {
  ParseResult out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      lineBuffer_ += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      lineBuffer_ += text[i];
    }
  }
  std::size_t from = 0;
  for (auto nl = lineBuffer_.find('\n'); nl != std::string::npos; nl = lineBuffer_.find('\n', from)) {
    processLine(std::string_view(lineBuffer_).substr(from, nl - from), out);
    from = nl + 1;
  }
  lineBuffer_.erase(0, from);
  return out;
}

ParseResult ChatJSONLineParser::finish() {
  ParseResult out;
  std::string rest = trim(lineBuffer_);
  lineBuffer_.clear();
  if (!rest.empty()) processLine(rest, out);
  return out;
}

void ChatJSONLineParser::processLine(std::string_view raw, ParseResult& out) {
  std::string line = trim(raw);
  if (line.empty()) return;
  std::string object = normalizedJSONLine(line);
  if (object.empty()) return;
  auto parsed = parseJSON(object);
  if (!parsed || !parsed->is_object()) return;
  if (provider_ == ChatJSONProvider::Claude) {
    claudeEvent(parsed->as_object(), out);
  } else {
    codexEvent(parsed->as_object(), out);
  }
}

void ChatJSONLineParser::emitDelta(std::string delta, ParseResult& out) {
  accumulatedLength_ += characterCount(delta);
  out.deltas.push_back(std::move(delta));
}

void ChatJSONLineParser::emitDiagnostic(std::string line, ParseResult& out) {
  if (emittedDiagnostics_.insert(line).second) out.diagnostics.push_back(std::move(line));
}

void ChatJSONLineParser::appendAssistantText(const std::optional<std::string>& messageId, const std::string& text,
                                             ParseResult& out) {
  if (text.empty()) return;
  if (messageId && segmentMessageId_ != messageId) {
    bool newMessage = segmentMessageId_.has_value() || accumulatedLength_ > 0;
    segmentMessageId_ = messageId;
    if (newMessage) {
      segmentText_ = text;
      emitDelta(std::string(kMessageSeparator) + text, out);
      return;
    }
  }
  if (text.starts_with(segmentText_)) {
    // The message's text so far, grown: only the new end goes out.
    std::size_t have = characterCount(segmentText_);
    if (characterCount(text) > have) emitDelta(dropCharacters(text, have), out);
    segmentText_ = text;
    return;
  }
  if (segmentText_.starts_with(text)) return;  // nothing new
  // Another text block of the same message.
  segmentText_ = text;
  emitDelta(std::string(kMessageSeparator) + text, out);
}

void ChatJSONLineParser::claudeToolErrors(const json::array& content, ParseResult& out) {
  for (const auto& v : content) {
    const json::object& item = v.as_object();
    if (stringField(item, "type") != "tool_result" || !isTrue(item, "is_error")) continue;
    std::string name;
    if (auto named = stringField(item, "tool_name")) {
      name = trim(*named);
    } else if (auto id = stringField(item, "tool_use_id"); id && toolNames_.contains(*id)) {
      name = toolNames_[*id];
    } else {
      name = "unknown_tool";
    }
    emitDiagnostic("[tool.error] " + name + ": " + extractToolContent(item), out);
  }
}

void ChatJSONLineParser::claudeEvent(const json::object& event, ParseResult& out) {
  auto type = stringField(event, "type");
  if (!type) return;
  if (*type == "assistant" || *type == "user") {
    const json::object* message = objectField(event, "message");
    if (!message) return;
    const json::array* content = objectListField(*message, "content");
    if (!content) return;
    if (*type == "assistant") {
      std::string text;
      for (const auto& v : *content) {
        const json::object& item = v.as_object();
        auto itemType = stringField(item, "type");
        if (itemType == "text") {
          if (auto t = stringField(item, "text")) text += *t;
        } else if (itemType == "tool_use") {
          auto id = stringField(item, "id");
          auto name = stringField(item, "name");
          if (id && name) toolNames_[*id] = trim(*name);
        }
      }
      appendAssistantText(stringField(*message, "id"), text, out);
    }
    claudeToolErrors(*content, out);
  } else if (*type == "result") {
    auto result = stringField(event, "result");
    if (!result) return;
    std::string text = trim(*result);
    if (text.empty()) return;
    finalizedText_ = text;
    if (text.starts_with(segmentText_)) {
      std::size_t have = characterCount(segmentText_);
      if (characterCount(text) > have) {
        emitDelta(dropCharacters(text, have), out);
        segmentText_ = text;
      }
    } else if (accumulatedLength_ == 0) {
      segmentText_ = text;
      emitDelta(text, out);
    }
    out.finalText = text;
  } else if (*type == "error") {
    auto message = stringField(event, "message");
    emitDiagnostic("[stream.error] " + (message ? trim(*message) : std::string("unknown stream error")), out);
  }
}

void ChatJSONLineParser::appendCodexMessage(const std::string& message, ParseResult& out) {
  std::string combined = finalizedText_.empty() ? message : finalizedText_ + "\n" + message;
  std::size_t length = characterCount(combined);
  if (length <= accumulatedLength_) return;
  std::string delta = dropCharacters(combined, accumulatedLength_);
  out.deltas.push_back(std::move(delta));
  accumulatedLength_ = length;
  finalizedText_ = std::move(combined);
}

void ChatJSONLineParser::codexEvent(const json::object& event, ParseResult& out) {
  auto type = stringField(event, "type");
  if (!type) return;
  if (*type == "thread.started") {
    auto id = stringField(event, "thread_id");
    if (!id) return;
    std::string t = trim(*id);
    if (t.empty() || codexThreadID_ == t) return;
    codexThreadID_ = t;
    out.threadID = t;
  } else if (*type == "item.started" || *type == "item.completed") {
    const json::object* item = objectField(event, "item");
    if (!item) return;
    auto itemType = stringField(*item, "type");
    if (*type == "item.started") {
      if (itemType != "command_execution") return;
      auto command = stringField(*item, "command");
      std::string c = command ? trim(*command) : "";
      if (!c.empty()) emitDiagnostic("[command] " + c, out);
    } else if (itemType == "agent_message") {
      auto text = stringField(*item, "text");
      std::string t = text ? trim(*text) : "";
      if (t.empty()) return;
      appendCodexMessage(t, out);
      out.finalText = finalizedText_;
    } else if (itemType == "command_execution") {
      auto output = stringField(*item, "aggregated_output");
      std::string o = output ? trim(*output) : "";
      if (!o.empty()) emitDiagnostic("[command.output] " + o, out);
    }
  } else if (*type == "turn.completed") {
    if (!finalizedText_.empty()) out.finalText = finalizedText_;
  }
}

}  // namespace tarn::agent
