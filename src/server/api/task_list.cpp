#include "server/api/task_list.h"

#include "common/strings.h"
#include "server/http/auth.h"
#include "server/http/respond.h"
#include "server/tasks/task_store.h"

namespace tarn::server {

namespace {

// Cuts at most `limit` bytes without splitting a UTF-8 sequence.
void cutText(std::string& s, std::size_t limit) {
  if (s.size() <= limit) return;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  s.resize(end);
}

// A list entry: the task as GET /v1/tasks/<id> shows it, less what can grow without bound
// (chat answers, proposal bodies and diffs, commentary, tool details).
Task summaryOf(Task t) {
  t.ChatText.clear();
  t.ProposalSummary.clear();
  t.ProposalCommentary.clear();
  t.ProposalCompletion.clear();
  t.ProposalDiff.clear();
  t.ProposalFiles.clear();
  t.Commentary.clear();
  t.ResultCommentary.clear();
  t.ToolDetails.reset();
  cutText(t.Prompt, kTaskListTextLimit);
  cutText(t.Command, kTaskListTextLimit);
  cutText(t.Error, kTaskListTextLimit);
  return t;
}

}  // namespace

std::optional<std::size_t> parseTaskListLimit(std::string_view text) {
  std::string t = trim(text);
  if (t.empty()) return kTaskListDefaultLimit;
  if (t.size() > 3 || t.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  std::size_t n = std::stoul(t);
  if (n < 1 || n > kTaskListMaxLimit) return std::nullopt;
  return n;
}

net::asio::awaitable<void> listTasks(const TaskListDeps& deps, net::Exchange& ex) {
  const net::Request& req = ex.request();
  net::Response& res = ex.response();
  if (req.method != "GET" && req.method != "HEAD") co_return writeError(res, 405, "method not allowed");
  std::string agentId = trim(req.queryParam("agentId"));
  if (agentId.empty()) co_return writeError(res, 400, "agentId is required");
  if (!authorizeAgentRequest(deps.auth, agentId, req)) co_return writeError(res, 401, "unauthorized for agent");
  auto limit = parseTaskListLimit(req.queryParam("limit"));
  if (!limit) co_return writeError(res, 400, "limit must be a number from 1 to 200");
  json::array tasks;
  for (auto& t : deps.store.NewestOf(agentId, *limit)) tasks.push_back(toJSON(summaryOf(std::move(t))));
  writeJSON(res, 200, json::object{{"tasks", std::move(tasks)}});
}

}  // namespace tarn::server
