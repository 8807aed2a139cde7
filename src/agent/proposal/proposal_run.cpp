#include "agent/proposal/proposal_run.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "agent/chat/chat_json_line_parser.h"
#include "agent/chat/chat_resolution.h"
#include "agent/config/resolution.h"
#include "agent/proposal/guarded_apply.h"
#include "agent/proposal/proposal_text.h"
#include "agent/proposal/proposal_workspace.h"
#include "common/ids.h"
#include "common/strings.h"
#include "wire/messages.h"
#include "wire/proposal_record.h"

namespace tarn::agent {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Seconds as a timer duration; beyond a year is no limit worth a timer.
std::chrono::milliseconds secondsLimit(std::int64_t seconds) {
  constexpr std::int64_t kYear = 365LL * 24 * 3600;
  return std::chrono::milliseconds(std::clamp<std::int64_t>(seconds, 0, kYear) * 1000);
}

}  // namespace

struct ProposalRun::PendingApproval {
  explicit PendingApproval(asio::any_io_executor ex) : timer(ex) {}
  asio::steady_timer timer;
  std::optional<bool> decision;
};

// codex's output: progress to the phone as it comes, everything kept for the final answer.
struct ProposalRun::Sink : TaskOutputSink {
  Sink(asio::any_io_executor ex, ProposalRunInputs& in, std::string taskId)
      : done(ex), send(in.send), roomFn(in.room), taskId(std::move(taskId)) {
    done.expires_at(asio::steady_timer::time_point::max());
  }

  asio::awaitable<void> room() override {
    if (roomFn) co_await roomFn();
  }

  void output(OutputStream stream, std::string line) override {
    raw += line;
    raw += '\n';
    if (stream != OutputStream::Stdout) return;
    ParseResult parsed = parser.process(line + "\n");
    for (const auto& d : parsed.diagnostics) log(d);
    for (const auto& delta : parsed.deltas) {
      if (!normalizeNarrativeText(delta, 1200).empty()) {
        send(json::object{
            {"type", wire::kTaskActivity}, {"taskId", taskId}, {"text", "Preparing response"}, {"phase", "analyze"}});
      }
    }
  }

  void log(const std::string& line) { send(json::object{{"type", wire::kTaskLog}, {"taskId", taskId}, {"line", line}}); }

  void cancelled() override {
    wasCancelled = true;
    send(json::object{{"type", wire::kTaskCancelled}, {"taskId", taskId}, {"exitCode", 130}});
  }

  void finished(TaskExit e) override {
    exit = std::move(e);
    done.cancel();
  }

  asio::steady_timer done;
  std::function<void(json::object)> send;
  std::function<asio::awaitable<void>()> roomFn;
  std::string taskId;
  ChatJSONLineParser parser{ChatJSONProvider::Codex};
  std::string raw;
  bool wasCancelled = false;
  std::optional<TaskExit> exit;
};

ProposalRun::ProposalRun(std::string taskId, ProposalRunInputs inputs)
    : taskId_(std::move(taskId)), in_(std::move(inputs)) {}

void ProposalRun::send(json::object message) {
  message["taskId"] = taskId_;
  in_.send(std::move(message));
}

void ProposalRun::failed(const std::string& error, const std::string& errorCode, std::int64_t exitCode) {
  in_.send(json::object{{"type", wire::kTaskFailed},
                        {"taskId", taskId_},
                        {"error", error},
                        {"errorCode", errorCode},
                        {"exitCode", exitCode}});
}

bool ProposalRun::awaitingApproval() const { return pending_ != nullptr; }

void ProposalRun::resolveApproval(bool approved) {
  auto wait = std::exchange(pending_, nullptr);
  if (!wait) return;
  wait->decision = approved;
  wait->timer.cancel();
}

void ProposalRun::release() {
  current_ = false;
  resolveApproval(false);
}

asio::awaitable<bool> ProposalRun::waitForApproval(std::int64_t timeoutSec) {
  auto self = shared_from_this();
  auto wait = std::make_shared<PendingApproval>(in_.executor);
  wait->timer.expires_after(secondsLimit(timeoutSec));
  pending_ = wait;
  boost::system::error_code ec;
  auto timed = wait->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(timed);
  if (wait->decision) co_return *wait->decision;
  // The time limit passed first: the wait is over as a refusal.
  if (pending_ == wait) pending_.reset();
  co_return false;
}

asio::awaitable<ShellExecutionResult> ProposalRun::runCodex(std::string shell, std::string workspace,
                                                            std::int64_t timeoutSec, std::shared_ptr<Sink>& sink) {
  auto self = shared_from_this();
  sink = std::make_shared<Sink>(in_.executor, in_, taskId_);
  TaskProcessSpec spec;
  spec.shell = std::move(shell);
  spec.workingDir = std::move(workspace);
  spec.environment = in_.environment;
  spec.timeout = secondsLimit(timeoutSec);
  // Every event of codex must reach the parser whole.
  spec.maxLineBytes = 16u << 20;
  auto started = in_.runner->start(std::move(spec), sink);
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
    in_.send(json::object{
        {"type", wire::kTaskActivity}, {"taskId", taskId_}, {"text", "Finalizing response"}, {"phase", "finalize"}});
  }
  co_return ShellExecutionResult{sink->exit->exitCode, sink->raw, ""};
}

asio::awaitable<void> ProposalRun::finish(std::string workspace, End end) {
  auto self = shared_from_this();
  if (end == End::Reported && current_ && in_.finished) in_.finished();
  if (workspace.empty()) co_return;
  // Written afresh by every resolution that needs it. Removed here, before anything else
  // can run on the loop, so the next task's own schema file is never taken away.
  std::error_code ignored;
  fs::remove(fs::path(in_.tempDir) / kCodexResponseSchemaFileName, ignored);
  auto removal = onProposalWorker([workspace] { removeProposalWorkspace(workspace); });
  co_await std::move(removal);
}

asio::awaitable<void> ProposalRun::runCodexApply(std::string shell, std::string workingDir, std::int64_t timeoutSec,
                                                 bool requiresApproval) {
  auto self = shared_from_this();
  std::string workspace;
  auto steps = codexApplySteps(std::move(shell), std::move(workingDir), timeoutSec, requiresApproval, workspace);
  End end = co_await std::move(steps);
  auto ending = finish(std::move(workspace), end);
  co_await std::move(ending);
}

asio::awaitable<ProposalRun::End> ProposalRun::codexApplySteps(std::string shell, std::string workingDir,
                                                               std::int64_t timeoutSec, bool requiresApproval,
                                                               std::string& workspace) {
  auto self = shared_from_this();
  send({{"type", wire::kTaskProgress}, {"phase", "prepare"}, {"message", "Preparing proposed changes"}, {"percent", 5}});
  auto copyStart = std::chrono::steady_clock::now();
  auto copied = std::make_shared<Result<ProposalWorkspace>>(fail("not copied"));
  auto copying = onProposalWorker([workingDir, taskId = taskId_, tempDir = in_.tempDir, copied] {
    *copied = makeProposalWorkspaceCopy(workingDir, taskId, tempDir);
  });
  co_await std::move(copying);
  auto copyMillis =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - copyStart).count();
  if (!*copied) {
    // A partial copy has no name to remove by; it lies in the proposals folder.
    if (!current_) co_return End::Silent;
    failed("failed to prepare proposal workspace: " + copied->error().message, "PROPOSAL_WORKSPACE_FAILED", 1);
    co_return End::Reported;
  }
  workspace = (*copied)->path;
  std::vector<std::string> leftOutLinks = (*copied)->leftOutLinks;
  std::string copyLine = fmt::format("proposal.copy files={} bytes={} clonedFiles={} leftOutLinks={} ms={}",
                                     (*copied)->files, (*copied)->bytes, (*copied)->clonedFiles, leftOutLinks.size(),
                                     copyMillis);
  if (in_.diag) in_.diag(copyLine);
  if (!current_) co_return End::Silent;
  send({{"type", wire::kTaskLog}, {"line", "proposal.workspace original=" + workingDir + " proposal=" + workspace}});
  send({{"type", wire::kTaskLog}, {"line", copyLine}});
  for (const auto& link : leftOutLinks) {
    send({{"type", wire::kTaskLog},
          {"line", "proposal.copy left out link leading outside the project: " + escapeControls(link)}});
  }

  std::shared_ptr<Sink> sink;
  auto codexRun = runCodex(shell, workspace, timeoutSec, sink);
  ShellExecutionResult result = co_await std::move(codexRun);
  std::string combined = result.combinedOutput();
  if (!current_) co_return End::Silent;
  // Cancelled or past its time limit: "task.cancelled" has gone out; nothing more to say.
  if (sink && sink->wasCancelled) co_return End::Reported;
  send({{"type", wire::kTaskLog}, {"line", "proposal.command shell=" + shell}});
  send({{"type", wire::kTaskLog},
        {"line", fmt::format("proposal.command exitCode={} outputBytes={}", result.exitCode, combined.size())}});
  CodexProposalOutput parsed = parseCodexProposalOutput(combined);
  std::string trimmedOutput = trim(combined);
  for (const auto& line : parsed.diagnostics) send({{"type", wire::kTaskLog}, {"line", line}});

  if (result.exitCode != 0) {
    if (codexSignInMissing(trimmedOutput)) {
      failed(kCodexNotAuthenticatedMessage, "codex_not_authenticated", result.exitCode);
    } else {
      failed(trimmedOutput.empty() ? "proposal command exited with status " + std::to_string(result.exitCode)
                                   : trimmedOutput,
             "PROPOSAL_COMMAND_FAILED", result.exitCode);
    }
    co_return End::Reported;
  }

  auto capture = boundedShellCapture(in_.executor, in_.environment, in_.gitTimeout);
  auto diffRun = computeWorkspaceDiff(workingDir, workspace, capture, leftOutLinks, in_.tempDir);
  AgentResult<std::string> diff = co_await std::move(diffRun);
  if (!current_) co_return End::Silent;
  if (!diff) {
    failed("failed to compute proposal diff: " + diff.error().description, "PROPOSAL_DIFF_FAILED", 1);
    co_return End::Reported;
  }
  send({{"type", wire::kTaskLog}, {"line", fmt::format("proposal.diff bytes={}", diff->size())}});
  std::string trimmedDiff = trim(*diff);

  if (trimmedDiff.empty()) {
    auto commentary = noDiffCommentary(parsed.responseText);
    if (!commentary) {
      failed("Codex did not provide a user-visible reasoning message for the no-diff outcome.",
             "PROPOSAL_REASONING_MISSING", 1);
    } else {
      send({{"type", wire::kTaskLog},
            {"line", fmt::format("proposal.empty_diff responseBytes={}", parsed.responseText.size())}});
      send({{"type", wire::kTaskCommentary}, {"text", *commentary}, {"replace", true}});
      send({{"type", wire::kTaskFinished}, {"exitCode", 0}});
    }
    co_return End::Reported;
  }

  std::vector<std::string> files = changedFiles(trimmedDiff);
  auto commentary = noDiffCommentary(parsed.responseText);
  if (!commentary) {
    failed("Codex did not provide a usable reasoning message for the proposed diff.", "PROPOSAL_REASONING_MISSING", 1);
    co_return End::Reported;
  }
  std::string completion =
      !trim(parsed.completionDraft).empty() ? parsed.completionDraft : applyCompletionSummary(files, "");
  send({{"type", wire::kTaskLog},
        {"line", fmt::format("proposal.ready files={} requiresApproval={}", files.size(), requiresApproval)}});
  send({{"type", wire::kTaskCommentary}, {"text", *commentary}, {"replace", true}});
  wire::ProposalRecord proposal{newUpperUUID(), proposalSummary(*commentary), *commentary, completion, trimmedDiff,
                                files};
  json::object ready{{"type", wire::kTaskProposalReady}};
  wire::writeProposal(ready, proposal);
  send(std::move(ready));

  if (requiresApproval) {
    json::object awaiting{{"type", wire::kTaskAwaitingApproval}};
    wire::writeProposal(awaiting, proposal);
    send(std::move(awaiting));
    auto waiting = waitForApproval(timeoutSec);
    bool approved = co_await std::move(waiting);
    if (!current_) co_return End::Silent;
    if (!approved) {
      send({{"type", wire::kTaskLog}, {"line", "proposal.approval rejected_or_timed_out"}});
      failed("changes rejected by client approval", "APPROVAL_REJECTED", 1);
      co_return End::Reported;
    }
    send({{"type", wire::kTaskLog}, {"line", "proposal.approval approved"}});
  }

  send({{"type", wire::kTaskProgress}, {"phase", "apply"}, {"message", "Applying approved changes"}, {"percent", 75}});
  auto applying = guardedApplyProposalDiff(trimmedDiff, workingDir, in_.tempDir,
                                           boundedShellCapture(in_.executor, in_.environment, in_.gitTimeout));
  AgentResult<> applied = co_await std::move(applying);
  if (!current_) co_return End::Silent;
  if (!applied) {
    failed("failed to apply approved diff: " + applied.error().description, "APPLY_DIFF_FAILED", 1);
  } else {
    send({{"type", wire::kTaskArtifact}, {"kind", "proposal"}, {"summary", *commentary}, {"mimeType", "text/x-diff"}});
    send({{"type", wire::kTaskArtifact}, {"kind", "result"}, {"summary", completion}, {"mimeType", "text/plain"}});
    send({{"type", wire::kTaskFinished}, {"exitCode", 0}});
  }
  co_return End::Reported;
}

asio::awaitable<void> ProposalRun::runRecoveredApply(std::string projectPath, std::string workingDir,
                                                     std::string diff, std::string commentary,
                                                     std::string completion, std::vector<std::string> files) {
  auto self = shared_from_this();
  send({{"type", wire::kTaskLog},
        {"line", fmt::format("proposal.recovered_apply projectPath={} workingDir={} diffBytes={}", projectPath,
                             workingDir, diff.size())}});
  send({{"type", wire::kTaskProgress}, {"phase", "apply"}, {"message", "Applying approved changes"}, {"percent", 75}});
  auto applying = guardedApplyProposalDiff(diff, workingDir, in_.tempDir,
                                           boundedShellCapture(in_.executor, in_.environment, in_.gitTimeout));
  AgentResult<> applied = co_await std::move(applying);
  End end = End::Silent;  // cancelled meanwhile: reported there
  if (current_) {
    if (!applied) {
      failed("failed to apply approved diff: " + applied.error().description, "APPLY_DIFF_FAILED", 1);
    } else {
      std::string summary = !trim(completion).empty() ? completion : applyCompletionSummary(files, commentary);
      send({{"type", wire::kTaskArtifact}, {"kind", "result"}, {"summary", summary}, {"mimeType", "text/plain"}});
      send({{"type", wire::kTaskFinished}, {"exitCode", 0}});
    }
    end = End::Reported;
  }
  auto ending = finish("", end);
  co_await std::move(ending);
}

}  // namespace tarn::agent
