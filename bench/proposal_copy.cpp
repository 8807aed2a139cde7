// The proposal workspace on a large project: the agent's copy and diff of 10,000 files
// (200 MB) beside `cp -a` and `git diff --no-index` run by hand on the same tree (the limit).
// Usage: proposal_copy [FILES] [BYTES_PER_FILE]; prints one table row.
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent/exec/shell_environment.h"
#include "agent/exec/shell_text.h"
#include "agent/proposal/proposal_workspace.h"
#include "common/ids.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace tarn::agent;
using Clock = std::chrono::steady_clock;

namespace {

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double timeShell(const std::string& command) {
  auto start = Clock::now();
  int rc = std::system(command.c_str());
  (void)rc;  // git diff exits 1 when the trees differ
  return secondsSince(start);
}

}  // namespace

int main(int argc, char** argv) {
  int files = argc > 1 ? std::atoi(argv[1]) : 10000;
  std::size_t bytes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 20 * 1024;
  char tmpl[] = "/tmp/tarn-proposal-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  fs::path root = tmpl;
  fs::path project = root / "project";
  std::string line(99, 'x');
  line += '\n';
  for (int i = 0; i < files; ++i) {
    fs::path file = project / ("dir" + std::to_string(i / 100)) / ("file" + std::to_string(i) + ".txt");
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    for (std::size_t written = 0; written < bytes; written += line.size()) out << line;
  }

  asio::io_context io;
  // Each timed step starts with nothing left to write back from the one before.
  ::sync();
  auto start = Clock::now();
  auto made = makeProposalWorkspaceCopy(project.string(), tarn::newUUID(), (root / "tmp").string());
  double copySeconds = secondsSince(start);
  if (!made) {
    std::fprintf(stderr, "copy failed: %s\n", made.error().message.c_str());
    return 1;
  }
  std::ofstream(fs::path(made->path) / "dir0/file0.txt", std::ios::app) << "changed\n";
  ::sync();
  auto capture = boundedShellCapture(io.get_executor(), ShellEnvironment::withCLIPath(ShellEnvironment::current()),
                                     std::chrono::minutes(10));
  start = Clock::now();
  auto diff = asio::co_spawn(io, computeWorkspaceDiff(project.string(), made->path, capture), asio::use_future);
  io.run();
  auto result = diff.get();
  double diffSeconds = secondsSince(start);
  if (!result) {
    std::fprintf(stderr, "diff failed: %s\n", result.error().description.c_str());
    return 1;
  }

  fs::path byHand = root / "by-hand";
  ::sync();
  double cpSeconds = timeShell("cp -a " + shellQuote(project.string()) + " " + shellQuote(byHand.string()));
  std::ofstream(byHand / "dir0/file0.txt", std::ios::app) << "changed\n";
  ::sync();
  double gitSeconds = timeShell("cd " + shellQuote(project.string()) + " && git diff --no-index " +
                                shellQuote(project.string()) + " " + shellQuote(byHand.string()) + " >/dev/null");

  std::printf("%-44s %10s %10s %9s %10s %10s %9s\n", "scenario", "copy", "cp -a", "ratio", "diff", "git diff",
              "ratio");
  std::string name = "proposal copy+diff: " + std::to_string(files) + " files, " +
                     std::to_string(static_cast<unsigned long long>(files) * bytes / 1000000) + " MB";
  std::printf("%-44s %8.2f s %8.2f s %9.2f %8.2f s %8.2f s %9.2f\n", name.c_str(), copySeconds, cpSeconds,
              copySeconds / cpSeconds, diffSeconds, gitSeconds, diffSeconds / gitSeconds);
  removeProposalWorkspace(made->path);
  fs::remove_all(root);
  return 0;
}
