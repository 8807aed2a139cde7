#include "power_daemon/peer_requirement.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "power_daemon/daemon_harness.h"

namespace tarn::power_daemon {
namespace {

TEST(PeerRequirement, ParsesOnlyWellFormedRequirements) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"uid=0", true},
      {"uid=root", true},
      {"group=0", true},
      {"gid=root, exe=/usr/bin/TarnwickMacAgent", true},
      {"uid=0 group=0", true},
      {"", false},
      {"   ", false},
      {"exe=/usr/bin/TarnwickMacAgent", false},  // any user could run that program
      {"uid", false},
      {"uid=", false},
      {"=0", false},
      {"uid=0 uid=0", false},
      {"uid=0 exe=relative/path", false},
      {"user=0", false},
      {"uid=no-such-user-here", false},
      {"group=no-such-group-here", false},
  };
  for (const Case& c : cases) {
    auto parsed = PeerRequirement::parse(c.text);
    EXPECT_EQ(parsed.has_value(), c.valid) << "\"" << c.text << "\""
                                           << (parsed ? "" : " -> " + parsed.error().what());
  }
}

TEST(PeerRequirement, ChecksTheProcessBehindTheCredentials) {
  std::string root = testing::makeTempDir("ostrel-proc");
  ASSERT_FALSE(root.empty());
  std::filesystem::create_directories(root + "/42");
  { std::ofstream(root + "/42/status") << "Name:\tagent\nUid:\t1000\t1000\t1000\t1000\nGroups:\t27 4242 \n"; }
  std::string env = std::filesystem::canonical("/usr/bin/env").string();
  std::filesystem::create_symlink(env, root + "/42/exe");

  PeerCredentials peer{42, 1000, 1000};
  struct Case {
    std::string requirement;
    PeerCredentials peer;
    PeerCheck::Outcome outcome;
  } cases[] = {
      {"uid=1000", peer, PeerCheck::Outcome::accepted},
      {"uid=1001", peer, PeerCheck::Outcome::checkFailed},
      {"group=1000", peer, PeerCheck::Outcome::accepted},       // primary group
      {"group=4242", peer, PeerCheck::Outcome::accepted},       // supplementary group
      {"group=4243", peer, PeerCheck::Outcome::checkFailed},
      {"uid=1000 group=4243", peer, PeerCheck::Outcome::checkFailed},  // every clause must hold
      {"uid=1000 exe=" + env, peer, PeerCheck::Outcome::accepted},
      {"uid=1000 exe=/usr/bin/true", peer, PeerCheck::Outcome::checkFailed},
      {"uid=1000", {43, 1000, 1000}, PeerCheck::Outcome::lookupFailed},  // the process is gone
      {"uid=1000", {-1, 1000, 1000}, PeerCheck::Outcome::lookupFailed},  // no credentials
      // Groups the socket reported win over the status file, and need no process to read.
      {"group=4242", {42, 1000, 1000, std::vector<gid_t>{27}}, PeerCheck::Outcome::checkFailed},
      {"group=4243", {42, 1000, 1000, std::vector<gid_t>{4243}}, PeerCheck::Outcome::accepted},
      {"group=4243", {43, 1000, 1000, std::vector<gid_t>{4243}}, PeerCheck::Outcome::accepted},
      {"group=4243 exe=" + env, {43, 1000, 1000, std::vector<gid_t>{4243}}, PeerCheck::Outcome::lookupFailed},
  };
  for (const Case& c : cases) {
    auto req = PeerRequirement::parse(c.requirement);
    ASSERT_TRUE(req) << c.requirement;
    PeerCheck check = req->check(c.peer, root);
    EXPECT_EQ(check.outcome, c.outcome) << c.requirement << " pid=" << c.peer.pid;
    EXPECT_EQ(check.status == 0, c.outcome == PeerCheck::Outcome::accepted) << c.requirement;
  }
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace tarn::power_daemon
