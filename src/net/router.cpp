#include "net/router.h"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <stdexcept>
#include <vector>

namespace tarn::net {

namespace {

// Lexical clean of a slash-separated path: no "//", no "." and ".." elements.
std::string cleanSlashPath(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view elem = p.substr(i, j - i);
    if (elem.empty() || elem == ".") {
      // dropped
    } else if (elem == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(elem);
    }
    i = j + 1;
  }
  std::string out;
  for (auto part : parts) {
    out.push_back('/');
    out.append(part);
  }
  return out.empty() ? "/" : out;
}

// The canonical form of a request path; a trailing slash is kept.
std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted = p.front() == '/' ? std::string(p) : "/" + std::string(p);
  std::string np = cleanSlashPath(rooted);
  if (rooted.back() == '/' && np != "/") np.push_back('/');
  return np;
}

// Characters left as they are in a path we send back in a Location header.
constexpr boost::urls::grammar::lut_chars kPathChars =
    boost::urls::unreserved_chars + boost::urls::grammar::lut_chars("$&+,/:;=@");

std::string escapePath(std::string_view path) {
  return boost::urls::encode(path, kPathChars);
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

void redirect(const Request& req, Response& res, std::string_view path) {
  std::string url = escapePath(path);
  if (!req.rawQuery.empty()) {
    url += '?';
    url += req.rawQuery;
  }
  res.status = 301;
  res.headers.set("Location", url);
  if (req.method == "GET" || req.method == "HEAD") {
    res.headers.set("Content-Type", "text/html; charset=utf-8");
  }
  if (req.method == "GET") {
    res.body = "<a href=\"" + htmlEscape(url) + "\">Moved Permanently</a>.\n\n";
  } else {
    res.body.clear();
  }
}

}  // namespace

void Router::handle(std::string pattern, Handler handler) {
  handle(std::move(pattern), Route{std::move(handler), nullptr});
}

void Router::handle(std::string pattern, Route route) {
  // Registration happens once at start-up; a bad table is a programming error.
  if (pattern.empty() || pattern.front() != '/') {
    throw std::invalid_argument("http: invalid pattern \"" + pattern + "\"");
  }
  if (!route.handler) throw std::invalid_argument("http: nil handler for " + pattern);
  if (routes_.contains(pattern)) {
    throw std::invalid_argument("http: multiple registrations for " + pattern);
  }
  routes_.emplace(std::move(pattern), std::move(route));
}

namespace {

template <class Map>
auto lookup(const Map& routes, std::string_view path) {
  if (auto it = routes.find(path); it != routes.end()) return it;
  // Longest subtree pattern that prefixes the path; the table is small.
  auto best = routes.end();
  for (auto it = routes.begin(); it != routes.end(); ++it) {
    const std::string& pat = it->first;
    if (pat.back() != '/' || !path.starts_with(pat)) continue;
    if (best == routes.end() || pat.size() > best->first.size()) best = it;
  }
  return best;
}

// A subtree root asked for without its slash, and no exact route of that name.
template <class Map>
bool wantsSlash(const Map& routes, std::string_view path) {
  if (path.empty() || path.back() == '/' || routes.contains(path)) return false;
  return routes.contains(std::string(path) + "/");
}

}  // namespace

std::string Router::match(std::string_view path) const {
  if (wantsSlash(routes_, path)) return {};
  auto it = lookup(routes_, path);
  return it == routes_.end() ? std::string() : it->first;
}

std::optional<Response> Router::screen(const Request& req) const {
  Response res;
  std::string_view path = req.path;
  if (req.method != "CONNECT") {
    std::string clean = cleanPath(path);
    if (wantsSlash(routes_, clean)) {
      redirect(req, res, clean + "/");
      return res;
    }
    if (clean != path) {
      redirect(req, res, clean);
      return res;
    }
  } else if (wantsSlash(routes_, path)) {
    redirect(req, res, std::string(path) + "/");
    return res;
  }
  auto it = lookup(routes_, path);
  if (it == routes_.end()) {
    writeText(res, 404, "404 page not found");
    return res;
  }
  if (it->second.gate) return it->second.gate(req);
  return std::nullopt;
}

asio::awaitable<void> Router::serve(Exchange& ex) const {
  const Request& req = ex.request();
  if (auto refused = screen(req)) {
    ex.response() = std::move(*refused);
    co_return;
  }
  // Named first: GCC 12 mishandles temporaries inside a co_await expression.
  auto handled = lookup(routes_, req.path)->second.handler(ex);
  co_await std::move(handled);
}

}  // namespace tarn::net
