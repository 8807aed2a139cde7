#pragma once
// The environment every child process of the agent gets.
#include <map>
#include <string>

namespace tarn::agent {

using EnvironmentMap = std::map<std::string, std::string>;

namespace ShellEnvironment {

inline constexpr const char* kCLIPathPrefix =
    "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";

// Puts the usual tool folders in front of PATH and keeps the shell from reading the
// user's start-up files.
EnvironmentMap withCLIPath(EnvironmentMap env);

// The agent's own environment as a map.
EnvironmentMap current();

}  // namespace ShellEnvironment
}  // namespace tarn::agent
