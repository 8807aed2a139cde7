#pragma once
// Command payload values as the agent reads them, and the command envelope the coordinator
// sends. Values keep their JSON kind; readers decide what they accept.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/fwd.hpp>

#include "common/error.h"

namespace tarn::agent {

class JSONValue {
 public:
  // In this order: string, int, double, bool, object, array, null.
  enum class Kind { String, Int, Double, Bool, Object, Array, Null };
  using Object = std::map<std::string, JSONValue, std::less<>>;
  using Array = std::vector<JSONValue>;

  JSONValue() : v_(std::monostate{}) {}
  JSONValue(std::string s) : v_(std::move(s)) {}
  JSONValue(const char* s) : v_(std::string(s)) {}
  JSONValue(std::int64_t i) : v_(i) {}
  JSONValue(int i) : v_(static_cast<std::int64_t>(i)) {}
  JSONValue(double d) : v_(d) {}
  JSONValue(bool b) : v_(b) {}
  JSONValue(Object o) : v_(std::move(o)) {}
  JSONValue(Array a) : v_(std::move(a)) {}

  // Every JSON value has a case: numbers that are whole and fit a signed 64-bit integer
  // become Int (also when written as 12.0), other numbers Double.
  static JSONValue fromJSON(const boost::json::value& v);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool isNull() const { return kind() == Kind::Null; }
  const std::string* string() const { return std::get_if<std::string>(&v_); }
  const bool* boolean() const { return std::get_if<bool>(&v_); }
  const Object* object() const { return std::get_if<Object>(&v_); }
  const Array* array() const { return std::get_if<Array>(&v_); }
  std::optional<double> doubleValue() const;
  // Int as is; a finite Double within the signed 64-bit range truncated; nothing else
  // (text is never parsed).
  std::optional<std::int64_t> intValue() const;

  friend bool operator==(const JSONValue&, const JSONValue&) = default;

 private:
  std::variant<std::string, std::int64_t, double, bool, Object, Array, std::monostate> v_;
};

// The string elements of an array in order, others skipped; empty for anything else.
std::vector<std::string> stringArray(const JSONValue* value);

// One command frame from the coordinator.
struct AgentCommand {
  std::string type;
  std::optional<std::string> taskId;
  std::optional<JSONValue::Object> payload;
};

// The frame must be a JSON object with a string "type". "taskId" must be a string and
// "payload" an object when present; null counts as absent. Other keys are ignored.
Result<AgentCommand> decodeAgentCommand(std::string_view frameText);

// Payload readers; an absent payload reads as an empty one.
const JSONValue* payloadValue(const AgentCommand& cmd, std::string_view key);
// Only a string value counts.
std::optional<std::string> payloadString(const AgentCommand& cmd, std::string_view key);
std::optional<std::int64_t> payloadInt(const AgentCommand& cmd, std::string_view key);
std::vector<std::string> payloadStringArray(const AgentCommand& cmd, std::string_view key);

}  // namespace tarn::agent
