#pragma once
// Small rules of the HTTP wire shared by the server's parts: header tokens, targets, dates,
// status texts. Internal to src/net.
#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <string_view>

#include "net/http.h"

namespace tarn::net {

// The current time in the IMF-fixdate form of the Date header.
std::string httpDate();
// "ip:port", IPv6 in brackets, IPv4-mapped addresses shown as IPv4.
std::string formatEndpoint(const asio::ip::tcp::endpoint& ep);
bool iequals(std::string_view a, std::string_view b);
// A body type for handlers that did not say: HTML, plain text or bytes.
std::string sniffContentType(std::string_view body);
bool validHeaderName(std::string_view name);
// Header values never carry line breaks onto the wire.
std::string headerValue(std::string_view v);
// Whether a comma-separated list holds the token (any case).
bool listHasToken(std::string_view list, std::string_view token);
bool headersHaveToken(const Headers& h, std::string_view name, std::string_view token);
// A Sec-WebSocket-Key must be the base64 form of 16 bytes.
bool validChallengeKey(std::string_view key);
// Splits the request target into its decoded path and raw query.
bool splitTarget(std::string_view target, std::string& path, std::string& rawQuery);
const char* statusText(unsigned status);

}  // namespace tarn::net
