#pragma once
// The environment every child process of the agent gets.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tarn::agent {

using EnvironmentMap = std::map<std::string, std::string>;

namespace ShellEnvironment {

inline constexpr const char* kCLIPathPrefix =
    "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";

// The agent's own secrets, never passed on to what it starts: a task, a build script or an
// AI tool could otherwise read them (the approver gets its token through its own variables).
inline constexpr const char* kAgentSecretVariables[] = {"TARNWICK_SHARED_TOKEN"};

// Puts the usual tool folders in front of PATH, keeps the shell from reading the user's
// start-up files and leaves out the agent's secrets.
EnvironmentMap withCLIPath(EnvironmentMap env);

// The agent's own environment as a map.
EnvironmentMap current();

// A lookup of one variable in `env`, which must outlive it.
std::function<std::optional<std::string>(std::string_view)> lookupIn(const EnvironmentMap& env);

}  // namespace ShellEnvironment
}  // namespace tarn::agent
