#include "agent/base/json_value.h"

#include <cmath>
#include <limits>

#include "common/json.h"

namespace tarn::agent {

namespace {

// 2^63 as a double: the first value past the signed 64-bit range.
constexpr double kTwoTo63 = 9223372036854775808.0;

bool inInt64Range(double d) { return std::isfinite(d) && d >= -kTwoTo63 && d < kTwoTo63; }

}  // namespace

JSONValue JSONValue::fromJSON(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return JSONValue();
    case boost::json::kind::string:
      return JSONValue(std::string(v.get_string()));
    case boost::json::kind::int64:
      return JSONValue(v.get_int64());
    case boost::json::kind::uint64: {
      auto u = v.get_uint64();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return JSONValue(static_cast<std::int64_t>(u));
      }
      return JSONValue(static_cast<double>(u));
    }
    case boost::json::kind::double_: {
      double d = v.get_double();
      if (inInt64Range(d) && std::trunc(d) == d) return JSONValue(static_cast<std::int64_t>(d));
      return JSONValue(d);
    }
    case boost::json::kind::bool_:
      return JSONValue(v.get_bool());
    case boost::json::kind::object: {
      Object o;
      for (const auto& [key, value] : v.get_object()) o.insert_or_assign(std::string(key), fromJSON(value));
      return JSONValue(std::move(o));
    }
    case boost::json::kind::array: {
      Array a;
      a.reserve(v.get_array().size());
      for (const auto& item : v.get_array()) a.push_back(fromJSON(item));
      return JSONValue(std::move(a));
    }
  }
  return JSONValue();
}

std::optional<double> JSONValue::doubleValue() const {
  if (const auto* d = std::get_if<double>(&v_)) return *d;
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  return std::nullopt;
}

std::optional<std::int64_t> JSONValue::intValue() const {
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  if (const auto* d = std::get_if<double>(&v_)) {
    if (inInt64Range(*d)) return static_cast<std::int64_t>(*d);
  }
  return std::nullopt;
}

std::vector<std::string> stringArray(const JSONValue* value) {
  std::vector<std::string> out;
  if (!value || !value->array()) return out;
  for (const auto& item : *value->array()) {
    if (const auto* s = item.string()) out.push_back(*s);
  }
  return out;
}

Result<AgentCommand> decodeAgentCommand(std::string_view frameText) {
  auto parsed = parseJSON(frameText, JSONLimits{});
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return fail("command frame is not a JSON object");
  const auto& obj = parsed->get_object();
  AgentCommand cmd;
  const auto* type = obj.if_contains("type");
  if (!type || !type->is_string()) return fail("command frame has no string \"type\"");
  cmd.type = std::string(type->get_string());
  if (const auto* taskId = obj.if_contains("taskId"); taskId && !taskId->is_null()) {
    if (!taskId->is_string()) return fail("command frame \"taskId\" is not a string");
    cmd.taskId = std::string(taskId->get_string());
  }
  if (const auto* payload = obj.if_contains("payload"); payload && !payload->is_null()) {
    if (!payload->is_object()) return fail("command frame \"payload\" is not an object");
    JSONValue::Object values;
    for (const auto& [key, value] : payload->get_object()) {
      values.insert_or_assign(std::string(key), JSONValue::fromJSON(value));
    }
    cmd.payload = std::move(values);
  }
  return cmd;
}

const JSONValue* payloadValue(const AgentCommand& cmd, std::string_view key) {
  if (!cmd.payload) return nullptr;
  auto it = cmd.payload->find(key);
  return it == cmd.payload->end() ? nullptr : &it->second;
}

std::optional<std::string> payloadString(const AgentCommand& cmd, std::string_view key) {
  const auto* v = payloadValue(cmd, key);
  if (!v || !v->string()) return std::nullopt;
  return *v->string();
}

std::optional<std::int64_t> payloadInt(const AgentCommand& cmd, std::string_view key) {
  const auto* v = payloadValue(cmd, key);
  return v ? v->intValue() : std::nullopt;
}

std::vector<std::string> payloadStringArray(const AgentCommand& cmd, std::string_view key) {
  return stringArray(payloadValue(cmd, key));
}

}  // namespace tarn::agent
