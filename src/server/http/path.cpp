#include "server/http/path.h"

namespace tarn::server {

std::vector<std::string> pathSegments(std::string_view path, std::string_view prefix) {
  std::string_view rest = path.substr(std::min(prefix.size(), path.size()));
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::vector<std::string> parts;
  if (rest.empty()) return parts;
  std::size_t start = 0;
  for (;;) {
    auto slash = rest.find('/', start);
    parts.emplace_back(rest.substr(start, slash == std::string_view::npos ? rest.npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

}  // namespace tarn::server
