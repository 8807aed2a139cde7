#include "wire/loose_read.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "common/strings.h"

namespace tarn::wire {

std::string looseString(const json::value* v) {
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

long long looseInteger(const json::value* v) {
  if (!v) return 1;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) {
    auto u = v->get_uint64();
    return u > static_cast<std::uint64_t>(std::numeric_limits<long long>::max())
               ? std::numeric_limits<long long>::max()
               : static_cast<long long>(u);
  }
  if (v->is_double()) {
    double d = std::trunc(v->get_double());
    if (d >= 9.2e18) return std::numeric_limits<long long>::max();
    if (d <= -9.2e18) return std::numeric_limits<long long>::min();
    return static_cast<long long>(d);
  }
  return 1;
}

bool looseBool(const json::value* v) {
  if (!v) return false;
  if (v->is_bool()) return v->get_bool();
  if (v->is_string()) return equalFold(trim(v->get_string()), "true");
  return false;
}

std::vector<std::string> looseStrings(const json::value* v) {
  std::vector<std::string> out;
  if (!v || !v->is_array()) return out;
  for (const auto& e : v->get_array()) {
    if (!e.is_string()) continue;
    std::string s = trim(e.get_string());
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

}  // namespace tarn::wire
