#include "server/api/static_files.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/strings.h"
#include "server/http/respond.h"

namespace tarn::server {

namespace {

void securityHeaders(net::Response& res) {
  res.headers.set("Content-Security-Policy", std::string(kWebContentSecurityPolicy));
  res.headers.set("X-Content-Type-Options", "nosniff");
  res.headers.set("Referrer-Policy", "no-referrer");
}

// The q value of one Accept-Encoding element: 1 when absent, 0 when unreadable.
double qualityOf(std::string_view params) {
  for (;;) {
    auto semi = params.find(';');
    if (semi == std::string_view::npos) return 1.0;
    params.remove_prefix(semi + 1);
    std::string p = trim(params.substr(0, params.find(';')));
    if (p.size() >= 2 && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
      char* end = nullptr;
      double q = std::strtod(p.c_str() + 2, &end);
      return end && *end == '\0' ? q : 0.0;
    }
  }
}

// Whether the If-None-Match value names this entity tag (or "*").
bool matchesETag(std::string_view ifNoneMatch, std::string_view etag) {
  while (!ifNoneMatch.empty()) {
    auto comma = ifNoneMatch.find(',');
    std::string tag = trim(ifNoneMatch.substr(0, comma));
    if (tag.starts_with("W/")) tag.erase(0, 2);
    if (tag == "*" || tag == etag) return true;
    if (comma == std::string_view::npos) break;
    ifNoneMatch.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

bool acceptsGzip(std::string_view acceptEncoding) {
  std::optional<bool> gzip, any;
  while (!acceptEncoding.empty()) {
    auto comma = acceptEncoding.find(',');
    std::string_view element = acceptEncoding.substr(0, comma);
    std::string coding = toLowerASCII(trim(element.substr(0, element.find(';'))));
    bool ok = qualityOf(element) > 0.0;
    if (coding == "gzip" || coding == "x-gzip") gzip = ok;
    if (coding == "*") any = ok;
    if (comma == std::string_view::npos) break;
    acceptEncoding.remove_prefix(comma + 1);
  }
  return gzip.value_or(any.value_or(false));
}

net::Route staticFiles(AssetTable assets) {
  using Files = std::unordered_map<std::string_view, const StaticAsset*>;
  auto byPath = std::make_shared<Files>();
  for (const auto& a : assets) (*byPath)[a.path] = &a;
  bool built = !assets.empty();
  auto fileOf = [](const net::Request& req) {
    return req.path == "/" ? std::string_view("/index.html") : std::string_view(req.path);
  };
  // The refusal a request gets from its headers, or nothing when it is served.
  auto refusal = [byPath, built, fileOf](const net::Request& req) -> std::optional<net::Response> {
    std::string_view path = fileOf(req);
    net::Response res;
    if (!byPath->contains(path)) {
      writeError(res, 404, !built && path == "/index.html" ? "the browser client is not built into this coordinator"
                                                            : "404 page not found");
    } else if (req.method != "GET" && req.method != "HEAD") {
      writeError(res, 405, "method not allowed");
      res.headers.set("Allow", "GET, HEAD");
    } else {
      return std::nullopt;
    }
    securityHeaders(res);
    return res;
  };
  net::Handler serve = [byPath, fileOf, refusal](net::Exchange& ex) -> net::asio::awaitable<void> {
    const net::Request& req = ex.request();
    net::Response& res = ex.response();
    if (auto refused = refusal(req)) {
      res = std::move(*refused);
      co_return;
    }
    std::string_view path = fileOf(req);
    const StaticAsset& asset = *byPath->at(path);
    securityHeaders(res);
    res.headers.set("Cache-Control", path.starts_with("/assets/") ? "public, max-age=31536000, immutable"
                                                                  : "no-cache");
    bool gzip = !asset.gzip.empty() && acceptsGzip(req.headers.get("Accept-Encoding"));
    if (!asset.gzip.empty()) res.headers.set("Vary", "Accept-Encoding");
    // Each encoding is its own representation, with its own tag.
    std::string etag(asset.etag);
    if (gzip && etag.size() >= 2) etag.insert(etag.size() - 1, "-gzip");
    if (!etag.empty()) res.headers.set("ETag", etag);
    if (req.headers.has("If-None-Match") && matchesETag(req.headers.get("If-None-Match"), etag)) {
      res.status = 304;
      co_return;
    }
    res.status = 200;
    res.headers.set("Content-Type", std::string(asset.contentType));
    if (gzip) res.headers.set("Content-Encoding", "gzip");
    res.body = std::string(gzip ? asset.gzip : asset.body);
  };
  return net::Route{std::move(serve), std::move(refusal)};
}

}  // namespace tarn::server
