#pragma once
// The coordinator's answers: JSON bodies and plain-text errors.
#include <string_view>

#include "common/json.h"
#include "net/http.h"

namespace tarn::server {

// Compact JSON and a newline, "<", ">", "&" escaped; Content-Type application/json.
void writeJSON(net::Response& r, unsigned status, const json::value& v);
// Plain-text error: the message and a newline, nosniff.
void writeError(net::Response& r, unsigned status, std::string_view message);

}  // namespace tarn::server
