#pragma once
// The coordinator's logger: "2026/07/19 21:40:29 message" lines on standard error,
// one whole line per call from any thread. Control characters in the message come out
// escaped, so a value with a line break cannot start a line of its own.
#include <fmt/format.h>

#include <functional>
#include <string_view>

namespace tarn {

void logLine(std::string_view message);

template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

// Tests capture lines instead of writing them; an empty sink restores standard error.
void setLogSink(std::function<void(std::string_view line)> sink);

}  // namespace tarn
