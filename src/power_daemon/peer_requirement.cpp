#include "power_daemon/peer_requirement.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tarn::power_daemon {

namespace fs = std::filesystem;

namespace {

std::optional<unsigned long> number(std::string_view text) {
  unsigned long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<uid_t> lookUpUser(const std::string& name) {
  if (auto n = number(name)) return static_cast<uid_t>(*n);
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
  return found->pw_uid;
}

}  // namespace

std::optional<gid_t> groupID(const std::string& name) {
  if (auto n = number(name)) return static_cast<gid_t>(*n);
  std::vector<char> buf(65536);
  group gr{};
  group* found = nullptr;
  if (getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
  return found->gr_gid;
}

namespace {

// The process's supplementary groups from its status file; nullopt when it cannot be read.
std::optional<std::vector<gid_t>> supplementaryGroups(const std::string& statusPath, int& err) {
  std::ifstream in(statusPath);
  if (!in) {
    err = errno ? errno : ENOENT;
    return std::nullopt;
  }
  std::vector<gid_t> groups;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("Groups:")) continue;
    std::istringstream fields(line.substr(7));
    std::string field;
    while (fields >> field) {
      if (auto n = number(field)) groups.push_back(static_cast<gid_t>(*n));
    }
    return groups;
  }
  err = ENOENT;
  return std::nullopt;
}

}  // namespace

Result<PeerRequirement> PeerRequirement::parse(std::string_view text) {
  PeerRequirement req;
  std::string clauses(text);
  for (char& c : clauses) {
    if (c == ',' || c == '\t' || c == '\n') c = ' ';
  }
  std::istringstream in(clauses);
  std::string clause;
  bool any = false;
  while (in >> clause) {
    any = true;
    auto eq = clause.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == clause.size()) {
      return fail(fmt::format("clause {:?} is not key=value", clause));
    }
    std::string key = clause.substr(0, eq);
    std::string value = clause.substr(eq + 1);
    if (key == "uid") {
      if (req.uid_) return fail("uid appears twice");
      req.uid_ = lookUpUser(value);
      if (!req.uid_) return fail(fmt::format("no user {:?}", value));
    } else if (key == "group" || key == "gid") {
      if (req.group_) return fail("group appears twice");
      req.group_ = groupID(value);
      if (!req.group_) return fail(fmt::format("no group {:?}", value));
    } else if (key == "exe") {
      if (req.exe_) return fail("exe appears twice");
      if (!value.starts_with('/')) return fail("exe must be an absolute path");
      req.exe_ = value;
    } else {
      return fail(fmt::format("unknown key {:?}", key));
    }
  }
  if (!any) return fail("the requirement is empty");
  if (!req.uid_ && !req.group_) return fail("a uid or group clause is required");
  return req;
}

PeerCheck PeerRequirement::check(const PeerCredentials& peer, const std::string& procRoot) const {
  if (peer.pid <= 0) return {PeerCheck::Outcome::lookupFailed, -ESRCH};
  std::string dir = fmt::format("{}/{}", procRoot, peer.pid);
  std::optional<std::vector<gid_t>> groups = peer.groups;
  if (!groups) {
    int err = 0;
    groups = supplementaryGroups(dir + "/status", err);
    if (!groups) return {PeerCheck::Outcome::lookupFailed, -err};
  }

  std::string executable;
  if (exe_) {
    std::error_code ec;
    fs::path target = fs::read_symlink(dir + "/exe", ec);
    if (ec) return {PeerCheck::Outcome::lookupFailed, -ec.value()};
    executable = target.string();
  }

  if (uid_ && peer.uid != *uid_) return {PeerCheck::Outcome::checkFailed, -EPERM};
  if (group_ && peer.gid != *group_) {
    bool member = false;
    for (gid_t g : *groups) member = member || g == *group_;
    if (!member) return {PeerCheck::Outcome::checkFailed, -EPERM};
  }
  if (exe_) {
    // The kernel names the resolved file; the configured path may go through links.
    std::error_code ec;
    fs::path wanted = fs::weakly_canonical(*exe_, ec);
    if (ec) wanted = *exe_;
    if (executable != wanted.string()) return {PeerCheck::Outcome::checkFailed, -EPERM};
  }
  return {PeerCheck::Outcome::accepted, 0};
}

}  // namespace tarn::power_daemon
