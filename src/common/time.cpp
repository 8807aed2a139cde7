#include "common/time.h"

#include <fmt/format.h>

#include <cctype>
#include <ctime>

namespace tarn {

namespace {

struct Civil {
  long long year;
  unsigned month, day, hour, minute, second;
  long long nanos;
};

Civil toCivil(TimePoint t) {
  using namespace std::chrono;
  auto ns = t.time_since_epoch().count();
  long long secs = ns / 1'000'000'000;
  long long frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  auto days = sys_days{} + std::chrono::days{(secs >= 0 ? secs : secs - 86399) / 86400};
  long long sod = secs - (days.time_since_epoch().count() * 86400LL);
  year_month_day ymd{days};
  return Civil{int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()),
               unsigned(sod / 3600), unsigned(sod / 60 % 60), unsigned(sod % 60), frac};
}

}  // namespace

TimePoint nowUTC() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(Clock::now()); }

namespace {

// Written digit by digit: every event carries a stamp, and a format call per stamp showed in
// the coordinator's profile.
void putDigits(char* at, unsigned value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// "YYYY-MM-DDTHH:MM:SS".
std::string secondsPart(const Civil& c) {
  if (c.year < 0 || c.year > 9999) {
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
  }
  std::string out(19, '\0');
  putDigits(out.data(), static_cast<unsigned>(c.year), 4);
  out[4] = '-';
  putDigits(out.data() + 5, c.month, 2);
  out[7] = '-';
  putDigits(out.data() + 8, c.day, 2);
  out[10] = 'T';
  putDigits(out.data() + 11, c.hour, 2);
  out[13] = ':';
  putDigits(out.data() + 14, c.minute, 2);
  out[16] = ':';
  putDigits(out.data() + 17, c.second, 2);
  return out;
}

}  // namespace

std::string formatRFC3339Seconds(TimePoint t) {
  std::string out = secondsPart(toCivil(t));
  out += 'Z';
  return out;
}

std::string formatRFC3339Nano(TimePoint t) {
  Civil c = toCivil(t);
  std::string out = secondsPart(c);
  out.reserve(31);
  if (c.nanos != 0) {
    char frac[9];
    putDigits(frac, static_cast<unsigned>(c.nanos), 9);
    int len = 9;
    while (frac[len - 1] == '0') --len;
    out += '.';
    out.append(frac, static_cast<std::size_t>(len));
  }
  out += 'Z';
  return out;
}

std::optional<TimePoint> parseRFC3339(std::string_view s) {
  auto digits = [&](std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se;
  if (!digits(0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' ||
      !digits(8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(11, 2, h) || s[13] != ':' ||
      !digits(14, 2, mi) || s[16] != ':' || !digits(17, 2, se))
    return std::nullopt;
  std::size_t pos = 19;
  long long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    long long scale = 100'000'000;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      if (scale > 0) nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  long long offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(pos + 4, 2, om))
      return std::nullopt;
    offset = (oh * 3600LL + om * 60LL) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  using namespace std::chrono;
  year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
  // Nanoseconds since 1970 in 64 bits reach from 1678 to 2262.
  if (y < 1678 || y > 2261) return std::nullopt;
  long long secs = sys_days{ymd}.time_since_epoch().count() * 86400LL + h * 3600LL + mi * 60LL +
                   se - offset;
  return TimePoint{nanoseconds{secs * 1'000'000'000LL + nanos}};
}

}  // namespace tarn
