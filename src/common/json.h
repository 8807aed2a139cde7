#pragma once
// JSON text as the system writes it.
#include <boost/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tarn {

namespace json = boost::json;

// Compact text with "<", ">", "&", U+2028 and U+2029 written as \u escapes.
std::string toJSON(const json::value& v);
// The same for an object, written without first copying it into a value.
std::string toJSON(const json::object& o);
// Two-space indented text, same escaping; `depth` starts the indentation deeper so a
// piece can be spliced into a larger indented document.
std::string toIndentedJSON(const json::value& v, int depth = 0);
void appendIndentedJSON(std::string& out, const json::value& v, int depth);
// Parses a whole document; an error carries the parser's message.
[[nodiscard]] Result<json::value> parseJSON(std::string_view text);

// Bounds for documents from outside: nesting, and the memory the parsed value may take.
struct JSONLimits {
  std::size_t maxDepth = 64;
  std::size_t maxMemory = 16 * 1024 * 1024;
};
// Parses with those bounds; a document beyond them is an error, not an allocation.
[[nodiscard]] Result<json::value> parseJSON(std::string_view text, const JSONLimits& limits);
// A copy with the object's own keys in sorted order (a map of records).
json::object sortedObject(const json::object& o);
// Copies with object keys sorted at every depth (free-form maps are written sorted).
json::object sortedObjectDeep(const json::object& o);
json::value sortedDeep(const json::value& v);
// A list of strings as a JSON array.
json::array toJSONArray(const std::vector<std::string>& items);
// Record fields left out when empty.
void putIfNotEmpty(json::object& o, std::string_view key, std::string_view value);
void putIfNotEmpty(json::object& o, std::string_view key, const std::vector<std::string>& items);
// Appends a string as a quoted JSON string with the escaping of toJSON.
void appendJSONString(std::string& out, std::string_view s);
// Compact text of `o` with the keys of every object in it sorted, written in place (the
// same text as toJSON(sortedDeep(o)) without the copy).
void appendJSONSortedKeys(std::string& out, const json::object& o);

}  // namespace tarn
