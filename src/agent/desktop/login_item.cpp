#include "agent/desktop/login_item.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "agent/config/runtime_defaults.h"
#include "common/files.h"
#include "common/strings.h"

namespace tarn::agent {

namespace {

// A desktop entry's Exec argument: quoted when it holds anything but plain characters, with
// the characters special inside quotes escaped; "%" doubled since it starts a field code.
std::string execArgument(const std::string& arg) {
  bool plain = !arg.empty();
  for (char c : arg) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("/._-+,", c))) plain = false;
  }
  if (plain) return arg;
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::string autostartEntryPath(const EnvironmentMap& env) {
  auto it = env.find("XDG_CONFIG_HOME");
  std::string config = it == env.end() ? std::string() : trim(it->second);
  if (config.empty() || config.front() != '/') config = RuntimeDefaults::homeFolder(env) + "/.config";
  return config + "/autostart/ostrel-agent.desktop";
}

std::string autostartEntry(const std::string& executablePath) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Ostrel\n"
         "Comment=Drive coding work on this computer from your phone\n"
         "Exec=" + execArgument(executablePath) + "\n"
         "Icon=ostrel\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::optional<std::string> setOpenAtLogin(bool enabled, const EnvironmentMap& env, const std::string& executablePath) {
  std::string path = autostartEntryPath(env);
  if (!enabled) {
    if (std::remove(path.c_str()) != 0 && errno != ENOENT) return path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  if (auto made = makeDirs(parentDir(path)); !made) return made.error().message;
  if (auto written = writeFileAtomic(path, autostartEntry(executablePath)); !written) return written.error().message;
  return std::nullopt;
}

}  // namespace tarn::agent
