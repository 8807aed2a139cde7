#pragma once
// UTC times as the coordinator stores and sends them.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tarn {

using Clock = std::chrono::system_clock;
using TimePoint = std::chrono::time_point<Clock, std::chrono::nanoseconds>;

TimePoint nowUTC();
// RFC 3339 with fractional seconds, trailing zeros dropped, and "Z".
std::string formatRFC3339Nano(TimePoint t);
// RFC 3339 to the second, as task log files write it.
std::string formatRFC3339Seconds(TimePoint t);
// Reads RFC 3339 text (any offset, optional fraction); nullopt when malformed.
std::optional<TimePoint> parseRFC3339(std::string_view text);

}  // namespace tarn
