#pragma once
#include <string_view>

#include "net/http.h"
#include "net/router.h"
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
// are not files of the table get 404, other methods than GET and HEAD 405, both from the
// request's headers alone: a body nobody will read is never waited for.
net::Route staticFiles(AssetTable assets);

}  // namespace tarn::server
