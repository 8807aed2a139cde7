#pragma once
// Shell quoting and template filling shared by every command line the agent builds.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/exec/shell_environment.h"

namespace tarn::agent {

// One single-quoted shell word whose value is exactly s.
std::string shellQuote(std::string_view s);

struct Placeholder {
  std::string_view name;  // e.g. "{{projectPath}}"
  std::string value;
};

// The variable a placeholder's value travels in: "{{projectArg}}" gives TARNWICK_PROJECT_ARG.
std::string placeholderVariable(std::string_view placeholderName);

struct FilledTemplate {
  std::string shell;
  // What the command line reads from its environment: the child must get these.
  EnvironmentMap environment;
};

// Replaces every occurrence of each placeholder in one pass over the template, so text
// inside an inserted value is never taken for a placeholder. How a value goes in depends
// on where the placeholder stands, so that no value can run as shell syntax under zsh:
//  - as a word of its own or part of one (outside any quotes, also inside $(...)): the
//    value single-quoted, as the command line has always shown it;
//  - anywhere else (inside "...", '...', $'...', `...`, ${...}, a here-document, a
//    comment, or after a backslash): a reference to the value's variable, ${NAME}, set in
//    `environment`. zsh neither splits nor globs an expanded value, and inside '...' the
//    quotes are closed around "${NAME}".
FilledTemplate fillTemplate(std::string_view tmpl, const std::vector<Placeholder>& placeholders);

}  // namespace tarn::agent
