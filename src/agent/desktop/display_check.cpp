#include "agent/desktop/display_check.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "common/strings.h"

namespace tarn::agent {

namespace {

std::string value(const EnvironmentMap& env, const char* key) {
  auto it = env.find(key);
  return it == env.end() ? std::string() : trim(it->second);
}

bool connectsTo(const std::string& path, bool abstract) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::size_t offset = abstract ? 1 : 0;
  if (path.size() + offset >= sizeof addr.sun_path) {
    ::close(fd);
    return false;
  }
  std::memcpy(addr.sun_path + offset, path.data(), path.size());
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  ::close(fd);
  return ok;
}

// ":N", ":N.S" or "unix:N": the local X server's socket answers. A remote display is left
// for Qt to try.
bool xServerAnswers(const std::string& display) {
  std::string d = display.starts_with("unix:") ? display.substr(4) : display;
  if (!d.starts_with(":")) return !d.empty();
  std::string number = d.substr(1, d.find('.') == std::string::npos ? std::string::npos : d.find('.') - 1);
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return false;
  std::string socket = "/tmp/.X11-unix/X" + number;
  return connectsTo(socket, true) || connectsTo(socket, false);
}

}  // namespace

bool displayAvailable(const EnvironmentMap& env) {
  std::string platform = value(env, "QT_QPA_PLATFORM");
  if (!platform.empty() && !platform.starts_with("xcb") && !platform.starts_with("wayland")) return true;
  if (std::string display = value(env, "DISPLAY"); !display.empty() && xServerAnswers(display)) return true;
  if (std::string wayland = value(env, "WAYLAND_DISPLAY"); !wayland.empty()) {
    std::string path = wayland.front() == '/' ? wayland : value(env, "XDG_RUNTIME_DIR") + "/" + wayland;
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  }
  return false;
}

}  // namespace tarn::agent
