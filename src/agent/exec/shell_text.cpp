#include "agent/exec/shell_text.h"

namespace tarn::agent {

std::string shellQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '\'';
  for (char c : s) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string fillTemplate(std::string_view tmpl, const std::vector<Placeholder>& placeholders) {
  std::string out;
  out.reserve(tmpl.size());
  size_t i = 0;
  while (i < tmpl.size()) {
    const Placeholder* hit = nullptr;
    if (tmpl[i] == '{') {
      for (const auto& p : placeholders) {
        if (!p.name.empty() && tmpl.substr(i, p.name.size()) == p.name) {
          hit = &p;
          break;
        }
      }
    }
    if (hit) {
      out += shellQuote(hit->value);
      i += hit->name.size();
    } else {
      out += tmpl[i++];
    }
  }
  return out;
}

}  // namespace tarn::agent
