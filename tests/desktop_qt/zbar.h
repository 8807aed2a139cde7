#pragma once
// Reading QR codes back with Debian's zbarimg: the independent decoder the pairing tests
// trust, never our own encoder.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace tarn::agent {

inline bool zbarAvailable() { return ::access("/usr/bin/zbarimg", X_OK) == 0; }

// The first code's bytes in the image; empty when none was found.
inline std::string zbarDecode(const std::string& imagePath) {
  std::string command = "/usr/bin/zbarimg --raw -q '" + imagePath + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {};
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  ::pclose(pipe);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace tarn::agent
