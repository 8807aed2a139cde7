#pragma once
#include <string_view>

#include "net/http.h"
#include "server/http/static_assets.h"

namespace tarn::server {

// The policy every answer of the browser client's files carries.
inline constexpr std::string_view kWebContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self' ws: wss:; font-src 'self'; object-src 'none'; base-uri 'none'; "
    "form-action 'self'; frame-ancestors 'none'";

// Whether an Accept-Encoding value admits gzip.
bool acceptsGzip(std::string_view acceptEncoding);

// Serves the table's files without a token: "/" is "/index.html"; "/assets/..." (hashed
// names) may be kept for a year, everything else is checked again on each use. Paths that
// are not files of the table get 404.
net::Handler staticFiles(AssetTable assets);

}  // namespace tarn::server
