#pragma once
// The agent's log: lines appended to Ostrel.log in the user's state folder and echoed to
// standard output. Any thread may write; one line is one write(2) on an O_APPEND
// descriptor, so lines from concurrent writers never mix. Logging never fails its caller.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarn::agent {

class OstrelLog {
 public:
  // Receives what goes to standard output, one whole line (with its line feed) per call.
  using Echo = std::function<void(std::string_view line)>;

  // Logs to the file at `path`; its folder is made on the first write. An empty echo
  // prints to standard output.
  explicit OstrelLog(std::string path, Echo echo = {});

  // $XDG_STATE_HOME/ostrel/Ostrel.log; XDG_STATE_HOME defaults to $HOME/.local/state and
  // a relative value is ignored.
  static std::string defaultPath(const std::function<std::optional<std::string>(std::string_view)>& getenv);
  // The process's log at the default path of the process environment.
  static OstrelLog& shared();

  // "[<ISO time>] message" into the file, "[Ostrel] message" to standard output, with
  // control characters escaped so one call is one line. A message that is not valid UTF-8
  // is not logged.
  void write(std::string_view message);
  // The runtime's diagnostic line: "[TarnwickMacAgent][<ISO time>] message" to standard
  // output, and "AgentRuntime: message" to the file (echoed once, not in both forms).
  void diag(std::string_view message);
  // A line a child program wrote: "[<name>] line" to standard output and "<name>: line"
  // to the file, escaped like write.
  void forward(std::string_view name, std::string_view line);
  // One line to standard output only.
  void print(std::string_view line);

  const std::string& path() const { return path_; }

 private:
  // The file half of write: the time-stamped line, appended.
  void append(std::string_view text);

  std::string path_;
  Echo echo_;
};

// The current local time as ISO 8601 with its offset, e.g. 2026-12-15T09:42:10+01:00.
std::string isoLocalTime();

}  // namespace tarn::agent
