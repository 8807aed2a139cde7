// The proposal runs of AgentRuntime: codex edits a copy of the project, the diff goes to
// the phone, and an approved diff is applied behind the guards. Everything here runs on
// the runtime's executor; the copy and its removal go to the proposal worker thread.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <filesystem>

#include "agent/chat/chat_json_line_parser.h"
#include "agent/chat/chat_resolution.h"
#include "agent/proposal/guarded_apply.h"
#include "agent/proposal/proposal_text.h"
#include "agent/proposal/proposal_workspace.h"
#include "agent/runtime/agent_runtime.h"
#include "common/ids.h"
#include "common/strings.h"

namespace tarn::agent {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Seconds as a timer duration; beyond a year is no limit worth a timer.
std::chrono::milliseconds secondsLimit(std::int64_t seconds) {
  constexpr std::int64_t kYear = 365LL * 24 * 3600;
  return std::chrono::milliseconds(std::clamp<std::int64_t>(seconds, 0, kYear) * 1000);
}

json::object proposalKeys(json::object message, const std::string& id, const std::string& summary,
                          const std::string& commentary, const std::string& completion, const std::string& diff,
                          const std::vector<std::string>& files) {
  message["proposalId"] = id;
  message["proposalSummary"] = summary;
  message["proposalCommentary"] = commentary;
  message["proposalCompletion"] = completion;
  message["proposalDiff"] = diff;
  message["proposalFiles"] = toJSONArray(files);
  return message;
}

}  // namespace

struct AgentRuntime::PendingApproval {
  explicit PendingApproval(asio::any_io_executor ex) : timer(ex) {}
  asio::steady_timer timer;
  std::optional<bool> decision;
};

// codex's output during a proposal run: progress to the phone as it comes, everything kept
// for the final answer.
struct AgentRuntime::ProposalSink : TaskOutputSink {
  ProposalSink(asio::any_io_executor ex, std::shared_ptr<Outbox> outbox, std::string taskId)
      : done(ex), outbox(std::move(outbox)), taskId(std::move(taskId)) {
    done.expires_at(asio::steady_timer::time_point::max());
  }

  asio::awaitable<void> room() override { co_await outbox->room(); }

  void output(OutputStream stream, std::string line) override {
    raw += line;
    raw += '\n';
    if (stream != OutputStream::Stdout) return;
    ParseResult parsed = parser.process(line + "\n");
    sendParsed(parsed, "Preparing response", "analyze");
  }

  void sendParsed(const ParseResult& parsed, const char* text, const char* phase) {
    for (const auto& d : parsed.diagnostics) log(d);
    for (const auto& delta : parsed.deltas) {
      if (!normalizeNarrativeText(delta, 1200).empty()) {
        outbox->send(json::object{{"type", "task.activity"}, {"taskId", taskId}, {"text", text}, {"phase", phase}});
      }
    }
  }

  void log(const std::string& line) {
    outbox->send(json::object{{"type", "task.log"}, {"taskId", taskId}, {"line", line}});
  }

  void cancelled() override {
    wasCancelled = true;
    outbox->send(json::object{{"type", "task.cancelled"}, {"taskId", taskId}, {"exitCode", 130}});
  }

  void finished(TaskExit e) override {
    exit = std::move(e);
    done.cancel();
  }

  asio::steady_timer done;
  std::shared_ptr<Outbox> outbox;
  std::string taskId;
  ChatJSONLineParser parser{ChatJSONProvider::Codex};
  std::string raw;
  bool wasCancelled = false;
  std::optional<TaskExit> exit;
};

void AgentRuntime::beginProposalTask(const std::string& taskId, const std::string& statusText) {
  currentTaskId_ = taskId;
  services_->beginActivity("task:" + taskId);
  status(statusText + taskId.substr(0, 8));
  sendJSON(json::object{{"type", "task.started"}, {"taskId", taskId}});
}

void AgentRuntime::resolvePendingApproval(bool approved) {
  auto wait = std::exchange(pendingApproval_, nullptr);
  if (!wait) return;
  pendingApprovalTaskId_.reset();
  wait->decision = approved;
  wait->timer.cancel();
}

asio::awaitable<bool> AgentRuntime::waitForApproval(std::string taskId, std::int64_t timeoutSec) {
  auto self = shared_from_this();
  // A wait left over from an earlier run would never be resumed otherwise.
  resolvePendingApproval(false);
  auto wait = std::make_shared<PendingApproval>(executor_);
  wait->timer.expires_after(secondsLimit(timeoutSec));
  pendingApprovalTaskId_ = taskId;
  pendingApproval_ = wait;
  boost::system::error_code ec;
  auto timed = wait->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(timed);
  if (wait->decision) co_return *wait->decision;
  // The time limit passed first: the wait is over as a refusal.
  if (pendingApproval_ == wait) {
    pendingApproval_.reset();
    pendingApprovalTaskId_.reset();
  }
  co_return false;
}

asio::awaitable<ShellExecutionResult> AgentRuntime::executeStreamingCodexProposal(
    std::string shell, std::string workingDir, std::string taskId, std::int64_t timeoutSec,
    std::shared_ptr<ProposalSink>& sink) {
  auto self = shared_from_this();
  sink = std::make_shared<ProposalSink>(executor_, outbox_, taskId);
  TaskProcessSpec spec;
  spec.shell = std::move(shell);
  spec.workingDir = std::move(workingDir);
  spec.environment = services_->childEnvironment();
  spec.timeout = secondsLimit(timeoutSec);
  // Every event of codex must reach the parser whole.
  spec.maxLineBytes = 16u << 20;
  auto started = runner_.start(std::move(spec), sink);
  if (!started) co_return ShellExecutionResult{1, "", "failed to launch process: " + started.error().message};
  while (!sink->exit) {
    boost::system::error_code ec;
    auto wait = sink->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(wait);
  }
  if (!sink->exit->launched) co_return ShellExecutionResult{1, "", sink->exit->error};
  ParseResult last = sink->parser.finish();
  for (const auto& d : last.diagnostics) sink->log(d);
  if (last.finalText && !normalizeNarrativeText(*last.finalText, 1200).empty()) {
    sendJSON(json::object{
        {"type", "task.activity"}, {"taskId", taskId}, {"text", "Finalizing response"}, {"phase", "finalize"}});
  }
  co_return ShellExecutionResult{sink->exit->exitCode, sink->raw, ""};
}

asio::awaitable<void> AgentRuntime::endProposalRun(std::string workspace, bool reported) {
  auto self = shared_from_this();
  if (reported) cleanupFinishedTask();
  // Written afresh by every resolution that needs it. Removed here, before anything else
  // can run on the loop, so the next task's own schema file is never taken away.
  std::error_code ignored;
  fs::remove(fs::path(services_->tempDir()) / kCodexResponseSchemaFileName, ignored);
  auto removal = onProposalWorker([workspace] { removeProposalWorkspace(workspace); });
  co_await std::move(removal);
}

asio::awaitable<void> AgentRuntime::runCodexApplyTask(std::string taskId, std::string shell, std::string workingDir,
                                                      std::int64_t timeoutSec, bool requiresApproval) {
  auto self = shared_from_this();
  auto isCurrent = [&] { return currentTaskId_ == taskId; };
  auto send = [&](json::object message) {
    message["taskId"] = taskId;
    sendJSON(message);
  };
  auto failed = [&](const std::string& error, const std::string& code, std::int64_t exitCode) {
    sendTaskFailed(taskId, error, code, exitCode);
  };

  send({{"type", "task.progress"}, {"phase", "prepare"}, {"message", "Preparing proposed changes"}, {"percent", 5}});
  std::string tempDir = services_->tempDir();
  auto copyStart = std::chrono::steady_clock::now();
  auto copied = std::make_shared<Result<ProposalWorkspace>>(fail("not copied"));
  auto copying = onProposalWorker([workingDir, taskId, tempDir, copied] {
    *copied = makeProposalWorkspaceCopy(workingDir, taskId, tempDir);
  });
  co_await std::move(copying);
  auto copyMillis =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - copyStart).count();
  if (!*copied) {
    // A partial copy has no name to remove by; it lies in the proposals folder.
    if (isCurrent()) {
      failed("failed to prepare proposal workspace: " + copied->error().message, "PROPOSAL_WORKSPACE_FAILED", 1);
      cleanupFinishedTask();
    }
    co_return;
  }
  std::string workspace = (*copied)->path;
  std::vector<std::string> leftOutLinks = (*copied)->leftOutLinks;
  std::string copyLine = fmt::format("proposal.copy files={} bytes={} clonedFiles={} leftOutLinks={} ms={}",
                                     (*copied)->files, (*copied)->bytes, (*copied)->clonedFiles, leftOutLinks.size(),
                                     copyMillis);
  diag(copyLine);
  if (!isCurrent()) {
    {
      auto ending = endProposalRun(workspace, false);
      co_await std::move(ending);
    }
    co_return;
  }
  send({{"type", "task.log"}, {"line", "proposal.workspace original=" + workingDir + " proposal=" + workspace}});
  send({{"type", "task.log"}, {"line", copyLine}});
  for (const auto& link : leftOutLinks) {
    send({{"type", "task.log"},
          {"line", "proposal.copy left out link leading outside the project: " + escapeControls(link)}});
  }

  std::shared_ptr<ProposalSink> sink;
  auto codexRun = executeStreamingCodexProposal(shell, workspace, taskId, timeoutSec, sink);
  ShellExecutionResult result = co_await std::move(codexRun);
  std::string combined = result.combinedOutput();
  if (!isCurrent()) {
    {
      auto ending = endProposalRun(workspace, false);
      co_await std::move(ending);
    }
    co_return;
  }
  // Cancelled or past its time limit: "task.cancelled" has gone out; nothing more to say.
  if (sink && sink->wasCancelled) {
    {
      auto ending = endProposalRun(workspace, true);
      co_await std::move(ending);
    }
    co_return;
  }
  send({{"type", "task.log"}, {"line", "proposal.command shell=" + shell}});
  send({{"type", "task.log"},
        {"line", fmt::format("proposal.command exitCode={} outputBytes={}", result.exitCode, combined.size())}});
  CodexProposalOutput parsed = parseCodexProposalOutput(combined);
  std::string trimmedOutput = trim(combined);
  for (const auto& line : parsed.diagnostics) send({{"type", "task.log"}, {"line", line}});

  if (result.exitCode != 0) {
    if (codexSignInMissing(trimmedOutput)) {
      failed(kCodexNotAuthenticatedMessage, "codex_not_authenticated", result.exitCode);
    } else {
      failed(trimmedOutput.empty() ? "proposal command exited with status " + std::to_string(result.exitCode)
                                   : trimmedOutput,
             "PROPOSAL_COMMAND_FAILED", result.exitCode);
    }
    {
      auto ending = endProposalRun(workspace, true);
      co_await std::move(ending);
    }
    co_return;
  }

  auto diffRun = computeWorkspaceDiff(workingDir, workspace,
                                      boundedShellCapture(executor_, services_->childEnvironment(), options_.gitTimeout),
                                      leftOutLinks, tempDir);
  AgentResult<std::string> diff = co_await std::move(diffRun);
  if (!isCurrent()) {
    {
      auto ending = endProposalRun(workspace, false);
      co_await std::move(ending);
    }
    co_return;
  }
  if (!diff) {
    failed("failed to compute proposal diff: " + diff.error().description, "PROPOSAL_DIFF_FAILED", 1);
    {
      auto ending = endProposalRun(workspace, true);
      co_await std::move(ending);
    }
    co_return;
  }
  send({{"type", "task.log"}, {"line", fmt::format("proposal.diff bytes={}", diff->size())}});
  std::string trimmedDiff = trim(*diff);

  if (trimmedDiff.empty()) {
    auto commentary = noDiffCommentary(parsed.responseText);
    if (!commentary) {
      failed("Codex did not provide a user-visible reasoning message for the no-diff outcome.",
             "PROPOSAL_REASONING_MISSING", 1);
    } else {
      send({{"type", "task.log"}, {"line", fmt::format("proposal.empty_diff responseBytes={}", parsed.responseText.size())}});
      send({{"type", "task.commentary"}, {"text", *commentary}, {"replace", true}});
      send({{"type", "task.finished"}, {"exitCode", 0}});
    }
    {
      auto ending = endProposalRun(workspace, true);
      co_await std::move(ending);
    }
    co_return;
  }

  std::vector<std::string> files = changedFiles(trimmedDiff);
  auto commentary = noDiffCommentary(parsed.responseText);
  if (!commentary) {
    failed("Codex did not provide a usable reasoning message for the proposed diff.", "PROPOSAL_REASONING_MISSING", 1);
    {
      auto ending = endProposalRun(workspace, true);
      co_await std::move(ending);
    }
    co_return;
  }
  std::string proposalId = newUpperUUID();
  std::string summary = proposalSummary(*commentary);
  std::string completion =
      !trim(parsed.completionDraft).empty() ? parsed.completionDraft : applyCompletionSummary(files, "");
  send({{"type", "task.log"},
        {"line", fmt::format("proposal.ready files={} requiresApproval={}", files.size(), requiresApproval)}});
  send({{"type", "task.commentary"}, {"text", *commentary}, {"replace", true}});
  send(proposalKeys({{"type", "task.proposal_ready"}}, proposalId, summary, *commentary, completion, trimmedDiff, files));

  if (requiresApproval) {
    send(proposalKeys({{"type", "task.awaiting_approval"}}, proposalId, summary, *commentary, completion, trimmedDiff,
                      files));
    auto waiting = waitForApproval(taskId, timeoutSec);
    bool approved = co_await std::move(waiting);
    if (!isCurrent()) {
      {
      auto ending = endProposalRun(workspace, false);
      co_await std::move(ending);
    }
      co_return;
    }
    if (!approved) {
      send({{"type", "task.log"}, {"line", "proposal.approval rejected_or_timed_out"}});
      failed("changes rejected by client approval", "APPROVAL_REJECTED", 1);
      {
      auto ending = endProposalRun(workspace, true);
      co_await std::move(ending);
    }
      co_return;
    }
    send({{"type", "task.log"}, {"line", "proposal.approval approved"}});
  }

  send({{"type", "task.progress"}, {"phase", "apply"}, {"message", "Applying approved changes"}, {"percent", 75}});
  auto applying = guardedApplyProposalDiff(trimmedDiff, workingDir, tempDir,
                                           boundedShellCapture(executor_, services_->childEnvironment(),
                                                               options_.gitTimeout));
  AgentResult<> applied = co_await std::move(applying);
  if (!isCurrent()) {
    {
      auto ending = endProposalRun(workspace, false);
      co_await std::move(ending);
    }
    co_return;
  }
  if (!applied) {
    failed("failed to apply approved diff: " + applied.error().description, "APPLY_DIFF_FAILED", 1);
  } else {
    send({{"type", "task.artifact"}, {"kind", "proposal"}, {"summary", *commentary}, {"mimeType", "text/x-diff"}});
    send({{"type", "task.artifact"}, {"kind", "result"}, {"summary", completion}, {"mimeType", "text/plain"}});
    send({{"type", "task.finished"}, {"exitCode", 0}});
  }
  {
      auto ending = endProposalRun(workspace, true);
      co_await std::move(ending);
    }
}

bool AgentRuntime::startRecoveredProposalApply(const std::string& taskId, const std::string& projectPath,
                                               std::string& workingDir) {
  if (currentTaskId_) {
    sendTaskFailed(taskId, "agent is busy with task " + *currentTaskId_, "AGENT_BUSY", 1);
    return false;
  }
  auto dir = services_->resolver().resolveWorkspacePath(services_->loadProfile().repoRoot, projectPath);
  if (!dir) {
    sendTaskFailed(taskId, dir.error().description, "AGENT_CONFIG_INVALID", 1);
    return false;
  }
  workingDir = *dir;
  beginProposalTask(taskId, "Applying recovered proposal ");
  return true;
}

asio::awaitable<void> AgentRuntime::runRecoveredProposalApply(std::string taskId, std::string projectPath,
                                                              std::string workingDir, std::string diff,
                                                              std::string commentary, std::string completion,
                                                              std::vector<std::string> files) {
  auto self = shared_from_this();
  auto send = [&](json::object message) {
    message["taskId"] = taskId;
    sendJSON(message);
  };
  send({{"type", "task.log"},
        {"line", fmt::format("proposal.recovered_apply projectPath={} workingDir={} diffBytes={}", projectPath,
                             workingDir, diff.size())}});
  send({{"type", "task.progress"}, {"phase", "apply"}, {"message", "Applying approved changes"}, {"percent", 75}});
  auto applying = guardedApplyProposalDiff(diff, workingDir, services_->tempDir(),
                                           boundedShellCapture(executor_, services_->childEnvironment(),
                                                               options_.gitTimeout));
  AgentResult<> applied = co_await std::move(applying);
  if (currentTaskId_ != taskId) co_return;  // cancelled meanwhile: reported there
  if (!applied) {
    sendTaskFailed(taskId, "failed to apply approved diff: " + applied.error().description, "APPLY_DIFF_FAILED", 1);
  } else {
    std::string summary = !trim(completion).empty() ? completion : applyCompletionSummary(files, commentary);
    send({{"type", "task.artifact"}, {"kind", "result"}, {"summary", summary}, {"mimeType", "text/plain"}});
    send({{"type", "task.finished"}, {"exitCode", 0}});
  }
  cleanupFinishedTask();
}

}  // namespace tarn::agent
