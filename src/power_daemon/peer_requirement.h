#pragma once
// Which local processes may talk to the power daemon, judged by the credentials the kernel
// gives for the other end of a Unix socket.
//
// The requirement is a list of clauses separated by spaces or commas; every clause must hold:
//   uid=<number or user name>     the client runs as this user
//   group=<number or group name>  the client's group or one of its supplementary groups
//                                 (gid= is the same clause)
//   exe=<absolute path>           the client's executable is this file
// At least one uid or group clause is required; each key appears at most once. Names are
// looked up when the text is parsed. Examples: "group=ostrel", "uid=1000 exe=/usr/bin/TarnwickMacAgent".
//
// The uid and group clauses are the boundary: the kernel vouches for them. The exe clause
// is read from /proc and only narrows which of that user's programs may call; a process of
// the same user can exec the named file with a library preloaded, or hand it a socket, so
// it is no boundary against that user.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tarn::power_daemon {

struct PeerCredentials {
  pid_t pid = -1;
  uid_t uid = 0;
  gid_t gid = 0;
  // Supplementary groups as the socket reported them; absent: read from the process's
  // status file.
  std::optional<std::vector<gid_t>> groups;
};

// How a check ended; `status` is 0 or a negative errno, as the log lines print it.
struct PeerCheck {
  enum class Outcome { accepted, lookupFailed, checkFailed };
  Outcome outcome = Outcome::checkFailed;
  int status = 0;
  bool accepted() const { return outcome == Outcome::accepted; }
};

class PeerRequirement {
 public:
  [[nodiscard]] static Result<PeerRequirement> parse(std::string_view text);

  // Looks the process up below `procRoot` where the credentials leave something open (its
  // executable; its groups when not given); a process that is gone or cannot be read fails
  // the lookup.
  PeerCheck check(const PeerCredentials& peer, const std::string& procRoot = "/proc") const;

 private:
  std::optional<uid_t> uid_;
  std::optional<gid_t> group_;
  std::optional<std::string> exe_;
};

// A group given by number or name; nullopt when no such group exists.
std::optional<gid_t> groupID(const std::string& nameOrNumber);

}  // namespace tarn::power_daemon
