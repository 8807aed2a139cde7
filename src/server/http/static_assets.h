#pragma once
// The browser client's files, compiled into the coordinator by scripts/embed-web-assets
// (bytes and their gzip form, made at build time).
#include <cstddef>
#include <span>
#include <string_view>

namespace tarn::server {

struct StaticAsset {
  std::string_view path;         // "/index.html", "/assets/index-3f2a9c.js"
  std::string_view contentType;  // full header value
  std::string_view body;
  std::string_view gzip;         // empty when compressing did not pay
  std::string_view etag;         // quoted, from the content
};

using AssetTable = std::span<const StaticAsset>;

// The table the build made from web/ (empty when there was no web/ to build).
AssetTable embeddedWebAssets();

}  // namespace tarn::server
