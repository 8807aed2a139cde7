#pragma once
// Shell quoting and template filling shared by every command line the agent builds.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarn::agent {

// One single-quoted shell word whose value is exactly s.
std::string shellQuote(std::string_view s);

struct Placeholder {
  std::string_view name;  // e.g. "{{projectPath}}"
  std::string value;      // inserted quoted
};

// Replaces every occurrence of each placeholder by its quoted value in one pass over the
// template, so text inside an inserted value is never taken for a placeholder.
std::string fillTemplate(std::string_view tmpl, const std::vector<Placeholder>& placeholders);

}  // namespace tarn::agent
