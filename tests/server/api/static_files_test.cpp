// The browser client's files, served from a table the build made (here: the fixture folder
// beside this file, through the same generator).
#include "server/api/static_files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "server/api/served_app.h"

namespace tarn::server {
AssetTable fixtureWebAssets();
}

using namespace tarn;
using namespace tarn::server;
using namespace tarn::testing;

namespace {

const StaticAsset& assetAt(std::string_view path) {
  for (const auto& a : fixtureWebAssets()) {
    if (a.path == path) return a;
  }
  throw std::runtime_error("no fixture asset " + std::string(path));
}

std::string fixtureFile(const std::string& rel) {
  std::ifstream in(std::string(TARN_WEB_FIXTURE_DIR) + "/" + rel, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

net::Headers accepting(const std::string& encodings) {
  net::Headers h;
  if (!encodings.empty()) h.set("Accept-Encoding", encodings);
  return h;
}

void expectSecurityHeaders(const net::HttpResult& r, const std::string& what) {
  EXPECT_EQ(r.headers.get("Content-Security-Policy"), kWebContentSecurityPolicy) << what;
  EXPECT_EQ(r.headers.get("X-Content-Type-Options"), "nosniff") << what;
  EXPECT_EQ(r.headers.get("Referrer-Policy"), "no-referrer") << what;
}

}  // namespace

TEST(AcceptEncoding, GzipOnlyWhenAdmitted) {
  struct {
    const char* header;
    bool gzip;
  } cases[] = {{"", false},          {"gzip", true},           {"deflate, gzip;q=0.5, br", true},
               {"GZIP", true},       {"gzip;q=0", false},      {"gzip; q=0.000", false},
               {"br", false},        {"*", true},              {"*;q=0", false},
               {"*, gzip;q=0", false}, {"identity", false},    {"x-gzip", true},
               {"gzipped", false},   {"gzip;q=bad", false}};
  for (const auto& c : cases) EXPECT_EQ(acceptsGzip(c.header), c.gzip) << c.header;
}

TEST(StaticFiles, TheGeneratorKeepsBytesAndMakesValidGzipOnlyWhereItPays) {
  auto table = fixtureWebAssets();
  ASSERT_EQ(table.size(), 10u);
  for (const auto& a : table) {
    EXPECT_EQ(a.body, fixtureFile(std::string(a.path.substr(1)))) << a.path;
    if (!a.gzip.empty()) {
      EXPECT_LT(a.gzip.size(), a.body.size()) << a.path;
      EXPECT_EQ(a.gzip.substr(0, 2), "\x1f\x8b") << a.path;
    }
  }
  EXPECT_TRUE(assetAt("/assets/icon-0c0c0c.png").gzip.empty());
  EXPECT_TRUE(assetAt("/assets/font-9a8b7c.woff2").gzip.empty());
  EXPECT_FALSE(assetAt("/assets/app-5e1f0a.js").gzip.empty());
}

TEST(StaticFiles, ContentTypesCachingAndHeaders) {
  ServedApp s(fixtureWebAssets());
  const std::string immutable = "public, max-age=31536000, immutable";
  struct {
    const char* target;
    const char* type;
    std::string cache;
    const char* file;
  } cases[] = {
      {"/", "text/html; charset=utf-8", "no-cache", "index.html"},
      {"/index.html", "text/html; charset=utf-8", "no-cache", "index.html"},
      {"/manifest.webmanifest", "application/manifest+json", "no-cache", "manifest.webmanifest"},
      {"/favicon.ico", "image/x-icon", "no-cache", "favicon.ico"},
      {"/assets/app-5e1f0a.js", "text/javascript; charset=utf-8", immutable, "assets/app-5e1f0a.js"},
      {"/assets/app-5e1f0a.js.map", "application/json", immutable, "assets/app-5e1f0a.js.map"},
      {"/assets/style-77aa01.css", "text/css; charset=utf-8", immutable, "assets/style-77aa01.css"},
      {"/assets/logo-4b1d9e.svg", "image/svg+xml", immutable, "assets/logo-4b1d9e.svg"},
      {"/assets/icon-0c0c0c.png", "image/png", immutable, "assets/icon-0c0c0c.png"},
      {"/assets/font-9a8b7c.woff2", "font/woff2", immutable, "assets/font-9a8b7c.woff2"},
      {"/assets/data-2c3d4e.json", "application/json", immutable, "assets/data-2c3d4e.json"},
  };
  for (const auto& c : cases) {
    // No token needed, though the coordinator has one.
    auto r = s.get(c.target);
    EXPECT_EQ(r.status, 200u) << c.target;
    EXPECT_EQ(r.headers.get("Content-Type"), c.type) << c.target;
    EXPECT_EQ(r.headers.get("Cache-Control"), c.cache) << c.target;
    EXPECT_FALSE(r.headers.has("Content-Encoding")) << c.target;
    EXPECT_EQ(r.body, fixtureFile(c.file)) << c.target;
    expectSecurityHeaders(r, c.target);
  }
}

TEST(StaticFiles, GzipIsSentOnlyWhenAccepted) {
  ServedApp s(fixtureWebAssets());
  const StaticAsset& js = assetAt("/assets/app-5e1f0a.js");
  struct {
    std::string target, accept;
    bool gzip;
  } cases[] = {
      {"/assets/app-5e1f0a.js", "gzip, deflate, br", true},
      {"/assets/app-5e1f0a.js", "", false},
      {"/assets/app-5e1f0a.js", "br", false},
      {"/assets/app-5e1f0a.js", "gzip;q=0", false},
      {"/", "gzip", true},
  };
  for (const auto& c : cases) {
    auto r = s.get(c.target, "", accepting(c.accept));
    const StaticAsset& a = c.target == "/" ? assetAt("/index.html") : js;
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.headers.get("Vary"), "Accept-Encoding") << c.target << " " << c.accept;
    EXPECT_EQ(r.headers.get("Content-Encoding"), c.gzip ? "gzip" : "") << c.target << " " << c.accept;
    EXPECT_EQ(r.body, c.gzip ? a.gzip : a.body) << c.target << " " << c.accept;
  }
  // A file kept as it is goes out as it is, whatever the client accepts.
  auto png = s.get("/assets/icon-0c0c0c.png", "", accepting("gzip"));
  EXPECT_FALSE(png.headers.has("Content-Encoding"));
  EXPECT_EQ(png.body, assetAt("/assets/icon-0c0c0c.png").body);
}

TEST(StaticFiles, RevalidationByEntityTagPerEncoding) {
  ServedApp s(fixtureWebAssets());
  auto plain = s.get("/");
  auto zipped = s.get("/", "", accepting("gzip"));
  std::string tag = plain.headers.get("ETag");
  ASSERT_FALSE(tag.empty());
  EXPECT_NE(zipped.headers.get("ETag"), tag);
  net::Headers h;
  h.set("If-None-Match", tag);
  auto again = s.get("/", "", h);
  EXPECT_EQ(again.status, 304u);
  EXPECT_EQ(again.body, "");
  h.set("If-None-Match", "\"something-else\"");
  EXPECT_EQ(s.get("/", "", h).status, 200u);
}

TEST(StaticFiles, UnknownPathsAre404AndApiRoutesAreUntouched) {
  ServedApp s(fixtureWebAssets());
  for (const char* path : {"/assets/missing-000000.js", "/assets/", "/nope", "/index.htm", "/v1/unknown",
                           "/assets/app-5e1f0a.js/x"}) {
    auto r = s.get(path);
    EXPECT_EQ(r.status, 404u) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
  }
  EXPECT_EQ(s.call("POST", "/").status, 405u);
  auto health = s.get("/healthz");
  EXPECT_EQ(health.body, "ok");
  EXPECT_FALSE(health.headers.has("Content-Security-Policy"));
  auto agents = s.get("/v1/agents");
  EXPECT_EQ(agents.status, 401u);
  EXPECT_EQ(s.get("/v1/agents", kSharedToken).status, 200u);
  // Unclean paths are still sent to their clean form first.
  EXPECT_EQ(s.get("/v1/agents/x/..").status, 301u);
}

TEST(StaticFiles, WithoutABuiltClientTheRootSaysSo) {
  ServedApp s;
  auto r = s.get("/");
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.body, "the browser client is not built into this coordinator\n");
  EXPECT_EQ(s.get("/assets/app.js").status, 404u);
}
