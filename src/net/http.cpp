#include "net/http.h"

#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>

#include <algorithm>
#include <cctype>

namespace tarn::net {

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when any value of the header, read as a comma-separated list, holds `token`.
bool headerHasToken(const Headers& h, std::string_view name, std::string_view token) {
  for (const auto& [n, v] : h.fields()) {
    if (!equalFold(n, name)) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      auto item = trimSpace(rest.substr(0, comma));
      if (equalFold(item, token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// Decodes one query key or value ("+" is a blank); nullopt on a bad escape.
std::optional<std::string> unescapeQuery(std::string_view s) {
  auto pct = boost::urls::make_pct_string_view(s);
  if (!pct) return std::nullopt;
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  return pct->decode(opts);
}

}  // namespace

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string name, std::string value) {
  std::erase_if(fields_, [&](const auto& f) { return equalFold(f.first, name); });
  fields_.emplace_back(std::move(name), std::move(value));
}

std::string Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (equalFold(n, name)) return v;
  }
  return {};
}

bool Headers::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return equalFold(f.first, name); });
}

std::string Request::queryParam(std::string_view name) const {
  // Pairs separated by "&"; a pair with a ";" in its key or a bad escape is skipped,
  // the rest still count.
  std::string_view rest = rawQuery;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (pair.empty()) continue;
    std::string_view rawKey = pair, rawValue;
    if (auto eq = pair.find('='); eq != std::string_view::npos) {
      rawKey = pair.substr(0, eq);
      rawValue = pair.substr(eq + 1);
    }
    if (rawKey.find(';') != std::string_view::npos) continue;
    auto key = unescapeQuery(rawKey);
    if (!key || *key != name) continue;
    auto value = unescapeQuery(rawValue);
    if (!value) continue;
    return *value;
  }
  return {};
}

bool Request::isWebSocketUpgrade() const {
  return method == "GET" && headerHasToken(headers, "Connection", "upgrade") &&
         headerHasToken(headers, "Upgrade", "websocket");
}

void writeText(Response& r, unsigned status, std::string_view message) {
  r.status = status;
  r.headers.set("Content-Type", "text/plain; charset=utf-8");
  r.headers.set("X-Content-Type-Options", "nosniff");
  r.body.assign(message);
  r.body.push_back('\n');
}

void writeJSONText(Response& r, unsigned status, std::string jsonText) {
  r.status = status;
  r.headers.set("Content-Type", "application/json");
  r.body = std::move(jsonText);
}

}  // namespace tarn::net
