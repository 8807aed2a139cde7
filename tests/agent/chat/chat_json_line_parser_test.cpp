// The chat stream parser on what claude and codex really print, and on the stream shapes
// that trip a line-based reader.
#include "agent/chat/chat_json_line_parser.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace tarn::agent;

namespace {

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(TARN_CHAT_FIXTURES) + "/" + name);
  EXPECT_TRUE(in) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Everything a whole run yields, pieces joined in order.
struct RunResult {
  std::vector<std::string> deltas;
  std::optional<std::string> finalText;
  std::vector<std::string> diagnostics;
  std::vector<std::string> threadIDs;
};

void collect(RunResult& into, ParseResult r) {
  for (auto& d : r.deltas) into.deltas.push_back(std::move(d));
  for (auto& d : r.diagnostics) into.diagnostics.push_back(std::move(d));
  if (r.finalText) into.finalText = r.finalText;
  if (r.threadID) into.threadIDs.push_back(*r.threadID);
}

// Feeds `text` in pieces of `piece` bytes (0: all at once), then finishes.
RunResult run(ChatJSONProvider provider, const std::string& text, std::size_t piece = 0) {
  ChatJSONLineParser parser(provider);
  RunResult out;
  if (piece == 0) {
    collect(out, parser.process(text));
  } else {
    for (std::size_t i = 0; i < text.size(); i += piece) collect(out, parser.process(text.substr(i, piece)));
  }
  collect(out, parser.finish());
  return out;
}

struct SampleCase {
  const char* file;
  ChatJSONProvider provider;
  std::vector<std::string> deltas;
  std::optional<std::string> finalText;
  std::vector<std::string> diagnostics;
  std::vector<std::string> threadIDs;
};

const std::string kBrokerMissing =
    "[tool.error] Bash: <tool_use_error>Error calling tool (Bash): Error: MCP tool "
    "mcp__approver__request_permission (passed via --permission-prompt-tool) not found. Available MCP tools: "
    "none</tool_use_error>";
const std::string kShellAnswer =
    "Tool finished: Chunk ID: 2eb142\nWall time: 0.0000 seconds\nProcess exited with code 0\nOriginal token "
    "count: 1\nOutput:\nhi";

// The approver's answer comes back to the model as a tool result; the model's reply quotes it.
const std::string kMCPApproved =
    R"(Tool finished: [{"type": "input_text", "text": "Wall time: 0.0115 seconds\nOutput:"}, {"type": )"
    R"("input_text", "text": "{\"behavior\":\"allow\",\"updatedInput\":{\"command\":\"echo hi\"}}"}])";
const std::string kMCPDenied =
    R"(Tool finished: [{"type": "input_text", "text": "Wall time: 0.0085 seconds\nOutput:"}, {"type": )"
    R"("input_text", "text": "{\"behavior\":\"deny\",\"message\":\"rejected by user\"}"}])";

const SampleCase kSamples[] = {
    {"claude-plain.jsonl", ChatJSONProvider::Claude, {"Mock reply #1: Say hello"}, "Mock reply #1: Say hello", {}, {}},
    // Thinking blocks and partial-message events carry no answer text.
    {"claude-partial-thinking.jsonl",
     ChatJSONProvider::Claude,
     {"Mock reply #1: [[think]] Say hello to everyone"},
     "Mock reply #1: [[think]] Say hello to everyone",
     {},
     {}},
    {"claude-tool-approved.jsonl",
     ChatJSONProvider::Claude,
     {"Tool finished (ok): (Bash completed with no output)"},
     "Tool finished (ok): (Bash completed with no output)",
     {},
     {}},
    // The refusal comes back in a "user" line, named after the earlier tool_use.
    {"claude-tool-denied.jsonl",
     ChatJSONProvider::Claude,
     {"Tool finished (error): rejected by user"},
     "Tool finished (error): rejected by user",
     {"[tool.error] Bash: rejected by user"},
     {}},
    {"claude-broker-missing.jsonl", ChatJSONProvider::Claude, {}, std::nullopt, {kBrokerMissing}, {}},
    {"claude-resume.jsonl",
     ChatJSONProvider::Claude,
     {"Mock reply #2: And a second question"},
     "Mock reply #2: And a second question",
     {},
     {}},
    {"claude-api-error.jsonl",
     ChatJSONProvider::Claude,
     {"API Error: 400 mock: scripted failure"},
     "API Error: 400 mock: scripted failure",
     {},
     {}},
    {"codex-plain.jsonl",
     ChatJSONProvider::Codex,
     {"Mock reply #1: Say hello"},
     "Mock reply #1: Say hello",
     {},
     {"01a27804-b1d7-7332-a136-360e12ab285a"}},
    {"codex-resume.jsonl",
     ChatJSONProvider::Codex,
     {"Mock reply #2: Second question"},
     "Mock reply #2: Second question",
     {},
     {"01a27804-b1d7-7332-a136-360e12ab285a"}},
    {"codex-reasoning.jsonl",
     ChatJSONProvider::Codex,
     {"Mock reply #1: [[think]] hello"},
     "Mock reply #1: [[think]] hello",
     {},
     {"01a27804-b865-7d81-a73d-5d6148d3feea"}},
    {"codex-shell-auto.jsonl",
     ChatJSONProvider::Codex,
     {kShellAnswer},
     kShellAnswer,
     {"[command] /bin/bash -lc 'echo hi > f.txt && cat f.txt'", "[command.output] hi"},
     {"01a27804-c239-7792-a2bf-07679e0f5329"}},
    {"codex-mcp-approved.jsonl",
     ChatJSONProvider::Codex,
     {kMCPApproved},
     kMCPApproved,
     {},
     {"01a27804-c8db-74b3-9454-f9eb88dfd229"}},
    {"codex-mcp-denied.jsonl",
     ChatJSONProvider::Codex,
     {kMCPDenied},
     kMCPDenied,
     {},
     {"01a27804-d425-7552-95bc-21532a05e15c"}},
    {"codex-api-error.jsonl", ChatJSONProvider::Codex, {}, std::nullopt, {}, {"01a27804-e9fc-77f3-964c-038bd062fcdf"}},
};

}  // namespace

TEST(ChatJSONLineParser, RealToolOutputWholeAndInAnyPieces) {
  for (const auto& c : kSamples) {
    std::string text = fixture(c.file);
    for (std::size_t piece : {std::size_t(0), std::size_t(1), std::size_t(7), std::size_t(4096)}) {
      SCOPED_TRACE(std::string(c.file) + " piece=" + std::to_string(piece));
      RunResult r = run(c.provider, text, piece);
      EXPECT_EQ(r.deltas, c.deltas);
      EXPECT_EQ(r.finalText, c.finalText);
      EXPECT_EQ(r.diagnostics, c.diagnostics);
      EXPECT_EQ(r.threadIDs, c.threadIDs);
    }
  }
}

namespace {

std::string claudeText(const std::string& id, const std::string& text) {
  std::string idPart = id.empty() ? "" : R"("id":")" + id + R"(",)";
  return R"({"type":"assistant","message":{)" + idPart + R"("content":[{"type":"text","text":")" + text + "\"}]}}\n";
}
std::string claudeResult(const std::string& text) { return R"({"type":"result","result":")" + text + "\"}\n"; }

struct StreamCase {
  const char* name;
  ChatJSONProvider provider;
  std::string input;
  std::vector<std::string> deltas;
  std::optional<std::string> finalText;
  std::vector<std::string> diagnostics;
  std::vector<std::string> threadIDs;
};

const StreamCase kStreams[] = {
    {"each assistant text is the message so far",
     ChatJSONProvider::Claude,
     claudeText("", "Hel") + claudeText("", "Hello") + claudeResult("Hello!"),
     {"Hel", "lo", "!"},
     "Hello!",
     {},
     {}},
    {"a result no longer than what was streamed adds no delta",
     ChatJSONProvider::Claude,
     claudeText("m1", "Hello there") + claudeResult("Hello"),
     {"Hello there"},
     "Hello",
     {},
     {}},
    // A turn with a tool call: two messages whose texts are not cumulative. Each reaches
    // the phone whole, once; the final answer stays the result.
    {"a new message id starts a new part of the answer",
     ChatJSONProvider::Claude,
     claudeText("m1", "I'll create the file.") +
         R"({"type":"assistant","message":{"id":"m1","content":[{"type":"tool_use","id":"t1","name":"Write","input":{}}]}})"
         "\n"
         R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"ok"}]}})"
         "\n" +
         claudeText("m2", "Done! The file exists.") + claudeText("m2", "Done! The file exists.") +
         claudeResult("Done! The file exists."),
     {"I'll create the file.", "\n\nDone! The file exists."},
     "Done! The file exists.",
     {},
     {}},
    {"the same tool error twice is one log line; no content reads as no details",
     ChatJSONProvider::Claude,
     std::string(R"({"type":"assistant","message":{"content":[{"type":"tool_result","tool_name":" Edit ","is_error":true}]}})"
                 "\n") +
         R"({"type":"assistant","message":{"content":[{"type":"tool_result","tool_name":"Edit","is_error":true}]}})"
         "\n"
         R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"nope","is_error":true,"content":[{"text":"a"},{"message":" b "},{"text":""}]}]}})"
         "\n"
         R"({"type":"user","message":{"content":[{"type":"tool_result","is_error":true,"content":{"text":"c"}}]}})"
         "\n"
         R"({"type":"user","message":{"content":[{"type":"tool_result","is_error":true,"content":7}]}})"
         "\n"
         R"({"type":"user","message":{"content":[{"type":"tool_result","is_error":false,"content":"fine"}]}})"
         "\n"
         R"({"type":"error"})"
         "\n",
     {},
     std::nullopt,
     {"[tool.error] Edit: no details", "[tool.error] unknown_tool: a | b", "[tool.error] unknown_tool: c",
      "[tool.error] unknown_tool: unreadable tool error payload", "[stream.error] unknown stream error"},
     {}},
    {"text around the object and a brace inside a string",
     ChatJSONProvider::Claude,
     "2026-12-15T04:44:58Z \x1b[0m" + claudeText("", "a } b {").substr(0, claudeText("", "a } b {").size() - 1) +
         " trailing }\n",
     {"a } b {"},
     std::nullopt,
     {},
     {}},
    {"lists, numbers, broken JSON and unknown events are skipped",
     ChatJSONProvider::Claude,
     "[1,2]\n42\n{\"type\":\"assistant\",\n{\"type\":7}\n{\"type\":\"assistant\",\"message\":[]}\n"
     "{\"type\":\"system\"}\n\n   \n",
     {},
     std::nullopt,
     {},
     {}},
    {"a last event without a line feed is read at the end",
     ChatJSONProvider::Claude,
     claudeResult("Bye").substr(0, claudeResult("Bye").size() - 1),
     {"Bye"},
     "Bye",
     {},
     {}},
    {"codex messages are joined by a line feed",
     ChatJSONProvider::Codex,
     R"({"type":"thread.started","thread_id":" t-1 "})"
     "\n"
     R"({"type":"item.completed","item":{"type":"agent_message","text":"first "}})"
     "\n"
     R"({"type":"thread.started","thread_id":"t-1"})"
     "\n"
     R"({"type":"item.completed","item":{"type":"agent_message","text":"second"}})"
     "\n"
     R"({"type":"turn.completed"})"
     "\n",
     {"first", "\nsecond"},
     "first\nsecond",
     {},
     {"t-1"}},
    // Positions are user-perceived characters: a skin-toned emoji or a flag is one.
    {"characters, not bytes",
     ChatJSONProvider::Claude,
     claudeText("", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD") + claudeText("", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD ok") +
         claudeResult("\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD ok \xF0\x9F\x87\xAB\xF0\x9F\x87\xB7"),
     {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", " ok", " \xF0\x9F\x87\xAB\xF0\x9F\x87\xB7"},
     "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD ok \xF0\x9F\x87\xAB\xF0\x9F\x87\xB7",
     {},
     {}},
};

}  // namespace

TEST(ChatJSONLineParser, StreamShapes) {
  for (const auto& c : kStreams) {
    for (std::size_t piece : {std::size_t(0), std::size_t(3)}) {
      SCOPED_TRACE(std::string(c.name) + " piece=" + std::to_string(piece));
      RunResult r = run(c.provider, c.input, piece);
      EXPECT_EQ(r.deltas, c.deltas);
      EXPECT_EQ(r.finalText, c.finalText);
      EXPECT_EQ(r.diagnostics, c.diagnostics);
      EXPECT_EQ(r.threadIDs, c.threadIDs);
    }
  }
}

TEST(ChatJSONLineParser, AnEventIsHandledOnceWhenItsLineEnds) {
  ChatJSONLineParser parser(ChatJSONProvider::Claude);
  std::string line = claudeText("", "Hi");
  auto first = parser.process(line.substr(0, 20));
  EXPECT_TRUE(first.deltas.empty());
  auto second = parser.process(line.substr(20, line.size() - 21) + "\r\n");
  EXPECT_EQ(second.deltas, std::vector<std::string>{"Hi"});
  EXPECT_TRUE(parser.finish().deltas.empty());
}

TEST(ChatText, CharacterCountsAreGraphemeClusters) {
  struct Case {
    const char* text;
    std::size_t count;
    std::size_t drop;
    const char* rest;
  } cases[] = {
      {"", 0, 1, ""},
      {"abc", 3, 1, "bc"},
      {"e\xCC\x81x", 2, 1, "x"},  // e + combining acute is one character
      {"\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", 2, 1, "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA"},
      {"\xED\x95\x9C\xEA\xB5\xAD", 2, 2, ""},
      {"a\r\nb", 3, 2, "b"},
      {"ab", 2, 5, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(characterCount(c.text), c.count);
    EXPECT_EQ(dropCharacters(c.text, c.drop), c.rest);
  }
}

TEST(ChatText, NormalizedJSONLine) {
  EXPECT_EQ(normalizedJSONLine(R"(log: {"a":"}\"{"} tail)"), R"({"a":"}\"{"})");
  EXPECT_EQ(normalizedJSONLine(R"({"a":{"b":1}} {"c":2})"), R"({"a":{"b":1}})");
  EXPECT_EQ(normalizedJSONLine(R"({"a":"unterminated})"), "");
  EXPECT_EQ(normalizedJSONLine("no object"), "");
}
