#include "common/json.h"

#include <new>
#include <stdexcept>

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace tarn {

namespace {

// Length of a valid UTF-8 sequence at s[i], or 0.
std::size_t utf8Len(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    auto d = static_cast<unsigned char>(s[i + 1]);
    if (c == 0xE0 && d < 0xA0) return 0;  // overlong
    if (c == 0xED && d > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    auto d = static_cast<unsigned char>(s[i + 1]);
    if (c == 0xF0 && d < 0x90) return 0;
    if (c == 0xF4 && d > 0x8F) return 0;
    return 4;
  }
  return 0;
}

void appendString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  auto plain = [](unsigned char c) {
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  };
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (plain(c)) {
      // Most text needs no escaping: copy each such run at once.
      std::size_t end = i + 1;
      while (end < s.size() && plain(static_cast<unsigned char>(s[end]))) ++end;
      out.append(s.substr(i, end - i));
      i = end;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&':
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    std::size_t n = utf8Len(s, i);
    if (n == 0) {
      out += "\\ufffd";  // invalid UTF-8 never reaches a peer as raw bytes
      ++i;
      continue;
    }
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

void appendNumber(std::string& out, const json::value& v) {
  if (v.is_int64()) {
    fmt::format_to(std::back_inserter(out), "{}", v.get_int64());
  } else if (v.is_uint64()) {
    fmt::format_to(std::back_inserter(out), "{}", v.get_uint64());
  } else {
    double d = v.get_double();
    if (!std::isfinite(d)) {
      out += "null";
    } else {
      fmt::format_to(std::back_inserter(out), "{}", d);
    }
  }
}

void appendCompact(std::string& out, const json::value& v, bool sortKeys = false);

void appendObject(std::string& out, const json::object& o, bool sortKeys) {
  out += '{';
  auto member = [&](const json::key_value_pair& kv, bool first) {
    if (!first) out += ',';
    appendString(out, kv.key());
    out += ':';
    appendCompact(out, kv.value(), sortKeys);
  };
  if (sortKeys) {
    std::vector<const json::key_value_pair*> items;
    items.reserve(o.size());
    for (const auto& kv : o) items.push_back(&kv);
    std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
    for (std::size_t i = 0; i < items.size(); ++i) member(*items[i], i == 0);
  } else {
    bool first = true;
    for (const auto& kv : o) {
      member(kv, first);
      first = false;
    }
  }
  out += '}';
}

void appendCompact(std::string& out, const json::value& v, bool sortKeys) {
  switch (v.kind()) {
    case json::kind::null: out += "null"; break;
    case json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: appendNumber(out, v); break;
    case json::kind::string: appendString(out, v.get_string()); break;
    case json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        appendCompact(out, e, sortKeys);
      }
      out += ']';
      break;
    }
    case json::kind::object: appendObject(out, v.get_object(), sortKeys); break;
  }
}

void newline(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

}  // namespace

void appendIndentedJSON(std::string& out, const json::value& v, int depth) {
  if (v.is_array() && !v.get_array().empty()) {
    out += '[';
    bool first = true;
    for (const auto& e : v.get_array()) {
      if (!first) out += ',';
      first = false;
      newline(out, depth + 1);
      appendIndentedJSON(out, e, depth + 1);
    }
    newline(out, depth);
    out += ']';
  } else if (v.is_object() && !v.get_object().empty()) {
    out += '{';
    bool first = true;
    for (const auto& kv : v.get_object()) {
      if (!first) out += ',';
      first = false;
      newline(out, depth + 1);
      appendString(out, kv.key());
      out += ": ";
      appendIndentedJSON(out, kv.value(), depth + 1);
    }
    newline(out, depth);
    out += '}';
  } else {
    appendCompact(out, v);
  }
}

std::string toJSON(const json::value& v) {
  std::string out;
  appendCompact(out, v);
  return out;
}

std::string toJSON(const json::object& o) {
  std::string out;
  appendObject(out, o, false);
  return out;
}

std::string toIndentedJSON(const json::value& v, int depth) {
  std::string out;
  appendIndentedJSON(out, v, depth);
  return out;
}

Result<json::value> parseJSON(std::string_view text) {
  boost::system::error_code ec;
  // Deep enough for any real tool input; bounded so writing a value back cannot exhaust the stack.
  json::parse_options options;
  options.max_depth = 1000;
  json::value v = json::parse(text, ec, {}, options);
  if (ec) return fail(ec.message());
  return v;
}

namespace {

// Hands out memory until the budget is spent, then refuses; the parse fails instead of
// growing without bound.
class CappedResource final : public json::memory_resource {
 public:
  explicit CappedResource(std::size_t cap) : cap_(cap) {}

 private:
  void* do_allocate(std::size_t n, std::size_t align) override {
    if (n > cap_ - used_) throw std::bad_alloc();
    void* p = overAligned(align) ? ::operator new(n, std::align_val_t(align)) : ::operator new(n);
    used_ += n;
    return p;
  }
  void do_deallocate(void* p, std::size_t n, std::size_t align) override {
    // Freed the way it was allocated: plain new already gives the default alignment.
    if (overAligned(align)) {
      ::operator delete(p, std::align_val_t(align));
    } else {
      ::operator delete(p);
    }
    used_ -= n;
  }
  static bool overAligned(std::size_t align) { return align > __STDCPP_DEFAULT_NEW_ALIGNMENT__; }
  bool do_is_equal(const json::memory_resource& other) const noexcept override {
    return this == &other;
  }

  std::size_t cap_;
  std::size_t used_ = 0;
};

}  // namespace

Result<json::value> parseJSON(std::string_view text, const JSONLimits& limits) {
  boost::system::error_code ec;
  json::parse_options options;
  options.max_depth = limits.maxDepth;
  try {
    // The parser's working stack and the value share one capped resource, which the
    // value keeps alive.
    json::storage_ptr sp = json::make_shared_resource<CappedResource>(limits.maxMemory);
    json::parser p(sp, options);
    p.reset(sp);
    p.write(text.data(), text.size(), ec);
    if (ec) return fail(ec.message());
    return p.release();
  } catch (const std::bad_alloc&) {
    return fail("the document is too large");
  } catch (const std::length_error&) {
    return fail("the document is too large");
  }
}

namespace {
json::object sortedCopy(const json::object& o, bool deep) {
  std::vector<const json::key_value_pair*> items;
  items.reserve(o.size());
  for (const auto& kv : o) items.push_back(&kv);
  std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
  json::object out;
  out.reserve(items.size());
  for (auto* kv : items) out.emplace(kv->key(), deep ? sortedDeep(kv->value()) : kv->value());
  return out;
}
}  // namespace

json::object sortedObject(const json::object& o) { return sortedCopy(o, false); }
json::object sortedObjectDeep(const json::object& o) { return sortedCopy(o, true); }

json::value sortedDeep(const json::value& v) {
  if (v.is_object()) return sortedObjectDeep(v.get_object());
  if (v.is_array()) {
    json::array out;
    out.reserve(v.get_array().size());
    for (const auto& item : v.get_array()) out.push_back(sortedDeep(item));
    return out;
  }
  return v;
}

void appendJSONSortedKeys(std::string& out, const json::object& o) { appendObject(out, o, true); }

void appendJSONString(std::string& out, std::string_view s) { appendString(out, s); }

json::array toJSONArray(const std::vector<std::string>& items) {
  json::array a;
  a.reserve(items.size());
  for (const auto& s : items) a.emplace_back(s);
  return a;
}

void putIfNotEmpty(json::object& o, std::string_view key, std::string_view value) {
  if (!value.empty()) o.emplace(key, value);
}

void putIfNotEmpty(json::object& o, std::string_view key, const std::vector<std::string>& items) {
  if (!items.empty()) o.emplace(key, toJSONArray(items));
}

}  // namespace tarn
