#pragma once
// One proposal run: codex edits a copy of the project, the diff goes to the phone, and an
// approved diff is applied behind the guards; or a diff recovered by the coordinator is
// applied. The run owns its wait for the phone's decision and ends in one place, where the
// copy and the schema file go. Everything runs on the executor; the copy and its removal go
// to the proposal worker thread.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/exec/process_runner.h"
#include "agent/exec/shell_environment.h"
#include "common/json.h"

namespace tarn::agent {

struct ProposalRunInputs {
  boost::asio::any_io_executor executor;
  // Runs codex; a stop of the runner's process ends the run as cancelled.
  ProcessRunner* runner = nullptr;
  // Messages for the coordinator, and the wait for room before more output is read.
  std::function<void(json::object)> send;
  std::function<boost::asio::awaitable<void>()> room;
  std::function<void(std::string_view)> diag;
  // The per-user temporary folder: the copies and the response schema file live there.
  std::string tempDir;
  // The complete environment of codex and the git runs.
  EnvironmentMap environment;
  // Each git run (the diff, the apply's check and apply) ends after this.
  std::chrono::milliseconds gitTimeout{std::chrono::seconds(120)};
  // Called once when the run has reported the task's end while still current.
  std::function<void()> finished;
};

class ProposalRun : public std::enable_shared_from_this<ProposalRun> {
 public:
  ProposalRun(std::string taskId, ProposalRunInputs inputs);
  ProposalRun(const ProposalRun&) = delete;
  ProposalRun& operator=(const ProposalRun&) = delete;

  const std::string& taskId() const { return taskId_; }

  // codex edits a copy in `workingDir`'s image; with `requiresApproval` the diff waits for
  // the phone's decision (at most timeoutSec) before it is applied.
  boost::asio::awaitable<void> runCodexApply(std::string shell, std::string workingDir, std::int64_t timeoutSec,
                                             bool requiresApproval);
  // Applies a diff proposed earlier, whose run the agent no longer has.
  boost::asio::awaitable<void> runRecoveredApply(std::string projectPath, std::string workingDir, std::string diff,
                                                 std::string commentary, std::string completion,
                                                 std::vector<std::string> files);

  // True while the run waits for the phone's decision.
  bool awaitingApproval() const;
  // Resumes the wait, once; later calls do nothing.
  void resolveApproval(bool approved);
  // The task is no longer the agent's current one (cancelled, ended, the agent stopped):
  // a wait resumes as a refusal and the run reports nothing more.
  void release();

 private:
  struct Sink;
  struct PendingApproval;
  enum class End { Reported, Silent };

  boost::asio::awaitable<End> codexApplySteps(std::string shell, std::string workingDir, std::int64_t timeoutSec,
                                              bool requiresApproval, std::string& workspace);
  boost::asio::awaitable<ShellExecutionResult> runCodex(std::string shell, std::string workspace,
                                                        std::int64_t timeoutSec, std::shared_ptr<Sink>& sink);
  boost::asio::awaitable<bool> waitForApproval(std::int64_t timeoutSec);
  // The one way out: the runtime hears of a reported end first, then the schema file and
  // the copy go.
  boost::asio::awaitable<void> finish(std::string workspace, End end);
  void send(json::object message);
  void failed(const std::string& error, const std::string& errorCode, std::int64_t exitCode);

  std::string taskId_;
  ProposalRunInputs in_;
  bool current_ = true;
  std::shared_ptr<PendingApproval> pending_;
};

}  // namespace tarn::agent
