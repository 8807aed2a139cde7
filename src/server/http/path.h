#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace tarn::server {

// The segments of a path below a route's prefix: "/" stripped from both ends, then split
// on "/". An empty rest gives no segments.
std::vector<std::string> pathSegments(std::string_view path, std::string_view prefix);

}  // namespace tarn::server
