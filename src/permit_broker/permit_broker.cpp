#include "permit_broker/permit_broker.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <system_error>

#include "common/crypto.h"
#include "common/strings.h"
#include "net/http_client.h"

namespace tarn::permit {

namespace {

// Exact names only: a new tool, another spelling or letter case asks the phone.
const std::set<std::string, std::less<>>& readOnlyTools() {
  static const std::set<std::string, std::less<>> tools{"Read", "Glob", "Grep", "LS"};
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

struct ToolName {
  std::string name;  // what the phone is shown
  bool readOnly = false;
};

// The first string among "tool_name", "toolName", "name". It passes unasked only when it
// is a read-only tool and every other name member present says the same.
ToolName toolNameFrom(const json::object& args) {
  std::vector<std::string> names;
  bool odd = false;
  for (const char* key : {"tool_name", "toolName", "name"}) {
    const json::value* v = args.if_contains(key);
    if (!v) continue;
    if (v->is_string()) {
      names.emplace_back(v->get_string());
    } else {
      odd = true;
    }
  }
  ToolName out;
  if (names.empty()) return out;
  out.name = names.front();
  bool agree = std::all_of(names.begin(), names.end(), [&](const std::string& n) { return n == names.front(); });
  out.readOnly = !odd && agree && isReadOnlyTool(out.name);
  if (!agree) {
    // Show the phone the name that made it ask.
    auto it = std::find_if(names.begin(), names.end(), [](const std::string& n) { return !isReadOnlyTool(n); });
    if (it != names.end()) out.name = *it;
  }
  return out;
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

// Finds the "id" member of a top-level object while an over-long line streams past,
// keeping nothing else of it.
class IdScanner {
 public:
  IdScanner() : parser_(options()) {}

  void feed(std::string_view text) {
    if (failed_) return;
    boost::system::error_code ec;
    parser_.write_some(true, text.data(), text.size(), ec);
    if (ec) failed_ = true;
  }
  // The id of a top-level object, when one was seen as a number, string, boolean or null.
  std::optional<json::value> id() const { return parser_.handler().id; }

 private:
  static constexpr std::size_t kMaxIdBytes = 1024;

  static json::parse_options options() {
    json::parse_options o;
    o.max_depth = 1000;
    return o;
  }

  struct Handler {
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    std::size_t depth = 0;
    bool keyIsId = false;  // the next value at the top level is the id's
    std::string part;      // the start of a short key or id string
    std::optional<json::value> id;

    using ec_t = boost::system::error_code;
    bool take(json::value v) {
      if (depth == 1 && keyIsId) id = std::move(v);
      keyIsId = false;
      return true;
    }
    bool open(bool object) {
      if (depth == 0 && !object) return false;  // a batch: never answered
      if (depth == 1) keyIsId = false;          // an id that is no scalar is not echoed
      ++depth;
      return true;
    }
    bool on_document_begin(ec_t&) { return true; }
    bool on_document_end(ec_t&) { return true; }
    bool on_array_begin(ec_t&) { return open(false); }
    bool on_array_end(std::size_t, ec_t&) { return --depth, true; }
    bool on_object_begin(ec_t&) { return open(true); }
    bool on_object_end(std::size_t, ec_t&) { return --depth, true; }
    bool on_key_part(json::string_view s, std::size_t n, ec_t&) {
      if (depth == 1 && n <= 2) part.append(s.data(), s.size());
      return true;
    }
    bool on_key(json::string_view s, std::size_t n, ec_t&) {
      if (depth == 1) {
        keyIsId = n == 2 && part + std::string(s) == "id";
        if (keyIsId) id.reset();  // a repeated id: the last one counts
      }
      part.clear();
      return true;
    }
    bool on_string_part(json::string_view s, std::size_t n, ec_t&) {
      if (depth == 1 && keyIsId) {
        if (n > kMaxIdBytes) {
          keyIsId = false;
          part.clear();
        } else {
          part.append(s.data(), s.size());
        }
      }
      return true;
    }
    bool on_string(json::string_view s, std::size_t n, ec_t&) {
      bool fits = n <= kMaxIdBytes;
      std::string whole = fits && depth == 1 && keyIsId ? part + std::string(s) : std::string();
      part.clear();
      if (!fits) return keyIsId = false, true;
      return take(json::value(whole));
    }
    bool on_number_part(json::string_view, ec_t&) { return true; }
    bool on_int64(std::int64_t v, json::string_view, ec_t&) { return take(v); }
    bool on_uint64(std::uint64_t v, json::string_view, ec_t&) { return take(v); }
    bool on_double(double v, json::string_view, ec_t&) { return take(v); }
    bool on_bool(bool v, ec_t&) { return take(v); }
    bool on_null(ec_t&) { return take(nullptr); }
    bool on_comment_part(json::string_view, ec_t&) { return true; }
    bool on_comment(json::string_view, ec_t&) { return true; }
  };

  json::basic_parser<Handler> parser_;
  bool failed_ = false;
};

// Reads lines of at most `max` bytes; what lies beyond is read past, only its id kept.
class LineReader {
 public:
  struct Line {
    std::string text;
    bool tooLong = false;
    std::optional<json::value> id;  // of a line too long
  };

  LineReader(std::istream& in, std::size_t max) : in_(in), max_(max), chunk_(64 * 1024) {}

  // False at the end of the input.
  bool next(Line& out) {
    out = Line{};
    std::optional<IdScanner> scanner;
    bool any = false;
    for (;;) {
      in_.getline(chunk_.data(), static_cast<std::streamsize>(chunk_.size()));
      auto got = static_cast<std::size_t>(in_.gcount());
      bool lineEnd = !in_.fail() && !in_.eof();
      bool filled = in_.fail() && !in_.eof() && !in_.bad() && got + 1 == chunk_.size();
      std::size_t stored = lineEnd ? got - 1 : got;
      if (!lineEnd && !filled && stored == 0 && !any) return false;
      any = true;
      std::string_view piece(chunk_.data(), stored);
      if (!scanner && out.text.size() + piece.size() <= max_) {
        out.text.append(piece);
      } else {
        if (!scanner) {
          scanner.emplace();
          scanner->feed(out.text);
          std::string().swap(out.text);
        }
        scanner->feed(piece);
      }
      if (!filled) break;
      in_.clear();
    }
    if (scanner) {
      out.tooLong = true;
      out.id = scanner->id();
    }
    return true;
  }

 private:
  std::istream& in_;
  std::size_t max_;
  std::vector<char> chunk_;
};

}  // namespace

BrokerConfig BrokerConfig::fromEnvironment() {
  BrokerConfig c;
  if (const char* v = std::getenv("TARNWICK_SERVER_URL")) c.serverURL = v;
  if (const char* v = std::getenv("TARNWICK_TASK_ID")) c.taskId = v;
  if (const char* v = std::getenv("TARNWICK_TOKEN")) c.token = v;
  if (const char* v = std::getenv("TARNWICK_SERVER_CERT_SHA256")) {
    // Not a fingerprint: kept as it is, so every request fails rather than going unpinned.
    c.serverCertSHA256 = normalizeCertFingerprint(v).value_or(v);
  }
  return c;
}

bool isReadOnlyTool(std::string_view toolName) { return readOnlyTools().contains(toolName); }

bool requestApproval(const BrokerConfig& config, const std::string& toolName, const json::object& toolInput) {
  if (config.taskId.empty()) return false;
  std::string url = config.serverURL + "/v1/tasks/" + config.taskId + "/tool-approval-request";
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  net::ClientTrust trust;
  if (!config.serverCertSHA256.empty()) {
    // The coordinator serves TLS on its plain port too; a pin over plain text protects nothing.
    trust.pinnedCertSHA256 = config.serverCertSHA256;
    boost::urls::url secure(*parsed);
    secure.set_scheme("https");
    url = std::string(secure.buffer());
  }
  net::Headers headers;
  headers.set("Content-Type", "application/json");
  if (!config.token.empty()) headers.set("Authorization", "Bearer " + config.token);
  std::string body = toJSON(json::object{{"toolName", toolName}, {"toolInput", toolInput}});
  auto result = net::httpRequest("POST", url, headers, std::move(body), std::chrono::seconds(310),
                                 kMaxApprovalAnswerBytes, trust);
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

PermitBroker::PermitBroker(ApprovalRequester requester, std::ostream& out, std::ostream& diag, BrokerLimits limits)
    : requester_(std::move(requester)), out_(out), diag_(diag), limits_(limits) {}

PermitBroker::~PermitBroker() { reapWorkers(true); }

void PermitBroker::run(std::istream& in) {
  // Answers leave under our own lock, each flushed. A stream tied to the output (standard
  // input and standard error are, to standard output) flushes it without that lock before
  // each use, racing the workers that answer: an answer could go out twice.
  in.tie(nullptr);
  diag_.tie(nullptr);
  LineReader reader(in, limits_.maxLineBytes);
  LineReader::Line line;
  while (reader.next(line)) {
    if (line.tooLong) {
      diag_ << "[MCPApprover] skipped a line over " << limits_.maxLineBytes << " bytes\n" << std::flush;
      if (line.id) errorResponse(*line.id, -32600, "Request too large");
      continue;
    }
    if (auto call = dispatch(line.text)) startCall(std::move(*call));
  }
  reapWorkers(true);
}

void PermitBroker::handleLine(std::string_view raw) {
  if (auto call = dispatch(raw)) decide(*call);
}

std::optional<PermitBroker::Pending> PermitBroker::dispatch(std::string_view raw) {
  std::string line = trim(raw);
  if (line.empty()) return std::nullopt;
  auto doc = parseJSON(line);
  if (!doc || !doc->is_object()) return std::nullopt;
  const json::object& msg = doc->get_object();
  const json::value* id = msg.if_contains("id");
  if (!id) return std::nullopt;  // a notification: no answer, no action
  std::string method;
  if (auto* m = msg.if_contains("method"); m && m->is_string()) method = std::string(m->get_string());

  if (method == "initialize") {
    respond(*id, serverIdentity());
  } else if (method == "tools/list") {
    respond(*id, json::object{{"tools", json::array{toolDescription()}}});
  } else if (method == "tools/call") {
    auto* params = msg.if_contains("params");
    return toolsCall(*id, params && params->is_object() ? params->get_object() : json::object{});
  } else {
    errorResponse(*id, -32601, "Method not found: " + method);
  }
  return std::nullopt;
}

std::optional<PermitBroker::Pending> PermitBroker::toolsCall(const json::value& id, const json::object& params) {
  std::string name;
  if (auto* n = params.if_contains("name"); n && n->is_string()) name = std::string(n->get_string());
  json::object args;
  if (auto* a = params.if_contains("arguments"); a && a->is_object()) args = a->get_object();
  diag_ << "[MCPApprover] raw arguments: " << toJSON(args) << "\n" << std::flush;
  if (name != "request_permission") {
    errorResponse(id, -32601, "Unknown tool: " + name);
    return std::nullopt;
  }

  ToolName tool = toolNameFrom(args);
  json::object toolInput = toolInputFrom(args);
  if (tool.readOnly || sessionApproved_) {
    answerPermission(id, "allow", toolInput);
    return std::nullopt;
  }
  return Pending{id, std::move(tool.name), std::move(toolInput)};
}

bool PermitBroker::ask(const Pending& call) {
  // An approval that arrived while this call waited to be asked covers it too.
  bool allow = sessionApproved_ || (requester_ && requester_(call.toolName, call.toolInput));
  if (allow) sessionApproved_ = true;
  return allow;
}

void PermitBroker::decide(const Pending& call) {
  answerPermission(call.id, ask(call) ? "allow" : "deny", call.toolInput);
}

void PermitBroker::startCall(Pending call) {
  reapWorkers(false);
  if (workers_.size() >= limits_.maxPendingApprovals) {
    diag_ << "[MCPApprover] " << workers_.size() << " calls already wait for the phone; denied\n" << std::flush;
    return answerPermission(call.id, "deny", call.toolInput);
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto job = std::make_shared<const Pending>(std::move(call));
  try {
    workers_.push_back(Worker{std::thread([this, done, job] {
                                bool allow = ask(*job);
                                // The slot is free before the client sees the answer.
                                *done = true;
                                answerPermission(job->id, allow ? "allow" : "deny", job->toolInput);
                              }),
                              done});
  } catch (const std::system_error&) {
    diag_ << "[MCPApprover] no thread for a permission call; denied\n" << std::flush;
    answerPermission(job->id, "deny", job->toolInput);
  }
}

void PermitBroker::reapWorkers(bool all) {
  std::erase_if(workers_, [all](Worker& w) {
    if (!all && !*w.done) return false;
    if (w.thread.joinable()) w.thread.join();
    return true;
  });
}

void PermitBroker::answerPermission(const json::value& id, std::string_view behavior, const json::object& toolInput) {
  json::object content{{"type", "text"}, {"text", buildPermissionResponseJSON(behavior, toolInput)}};
  respond(id, json::object{{"content", json::array{content}}, {"isError", false}});
}

void PermitBroker::respond(const json::value& id, json::object result) {
  writeLine(toJSON(json::object{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}));
}

void PermitBroker::errorResponse(const json::value& id, int code, const std::string& message) {
  writeLine(toJSON(
      json::object{{"jsonrpc", "2.0"}, {"id", id}, {"error", json::object{{"code", code}, {"message", message}}}}));
}

void PermitBroker::writeLine(const std::string& line) {
  std::lock_guard lock(outMu_);
  out_ << line << '\n' << std::flush;
}

}  // namespace tarn::permit
