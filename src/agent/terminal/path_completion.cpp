#include "agent/terminal/path_completion.h"

#include <unicode/brkiter.h>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <system_error>

#include "agent/exec/process_runner.h"
#include "common/strings.h"

namespace tarn::agent {

namespace fs = std::filesystem;

namespace {

// The user-perceived characters of `text`, each as its UTF-8 bytes.
std::vector<std::string_view> characters(std::string_view text) {
  std::vector<std::string_view> out;
  if (text.empty()) return out;
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getDefault(), status));
  if (U_FAILURE(status) || !it) {
    if (ut) utext_close(ut);
    for (std::size_t i = 0; i < text.size(); ++i) out.push_back(text.substr(i, 1));
    return out;
  }
  it->setText(ut, status);
  int32_t start = it->first();
  for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
    out.push_back(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
  }
  utext_close(ut);
  return out;
}

std::string join(const std::vector<std::string_view>& chars, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to && i < chars.size(); ++i) out += chars[i];
  return out;
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

std::string escapeSpaces(const std::string& name) { return replaceAll(name, " ", "\\ "); }

std::string homeDirectory() {
  const char* home = std::getenv("HOME");
  return home ? std::string(home) : std::string("/");
}

}  // namespace

std::string firstShellToken(std::string_view text) {
  std::string token;
  bool escaped = false;
  char quote = 0;
  for (char c : text) {
    if (escaped) {
      token += c;
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (quote) {
      if (c == quote) {
        quote = 0;
      } else {
        token += c;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == ' ' || c == '\t') {
      break;
    } else {
      token += c;
    }
  }
  return token;
}

std::string resolvePath(std::string_view path, std::string_view base) {
  std::string p;
  if (path.empty()) {
    p = std::string(base);
  } else if (path == "~" || path.starts_with("~/")) {
    p = homeDirectory() + std::string(path.substr(1));
  } else if (path.starts_with("/")) {
    p = std::string(path);
  } else {
    p = (fs::path(base) / fs::path(path)).string();
  }
  std::string normal = fs::path(p).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal.empty() ? std::string(".") : normal;
}

namespace {

std::int64_t tokenStartIn(const std::vector<std::string_view>& chars) {
  std::int64_t start = 0;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    if (chars[i] == "\\") {
      ++i;  // the next character is escaped; a pair of backslashes escapes nothing after it
      continue;
    }
    if (chars[i] == " " || chars[i] == "\t") start = static_cast<std::int64_t>(i) + 1;
  }
  return start;
}

}  // namespace

std::int64_t pathTokenStart(std::string_view prefix) { return tokenStartIn(characters(prefix)); }

std::string commonPrefix(const std::vector<std::string>& items) {
  if (items.empty()) return {};
  auto chars = characters(items.front());
  for (std::size_t n = chars.size(); n > 0; --n) {
    std::string candidate = join(chars, 0, n);
    bool all = std::all_of(items.begin(), items.end(), [&](const std::string& s) { return s.starts_with(candidate); });
    if (all) return candidate;
  }
  return {};
}

void sortFinderOrder(std::vector<std::string>& names) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(icu::Locale::getDefault(), status));
  if (U_FAILURE(status) || !collator) {
    std::stable_sort(names.begin(), names.end());
    return;
  }
  collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
  std::vector<std::pair<icu::UnicodeString, std::string>> keyed;
  keyed.reserve(names.size());
  for (auto& n : names) {
    keyed.emplace_back(icu::UnicodeString::fromUTF8(icu::StringPiece(n.data(), static_cast<int32_t>(n.size()))),
                       std::move(n));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
    UErrorCode s = U_ZERO_ERROR;
    return collator->compare(a.first, b.first, s) == UCOL_LESS;
  });
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = std::move(keyed[i].second);
}

CompletionResult pathCompletion(std::string_view line, std::int64_t cursor, std::string_view currentDirectory) {
  auto chars = characters(line);
  auto length = static_cast<std::int64_t>(chars.size());
  cursor = std::clamp<std::int64_t>(cursor, 0, length);
  std::vector<std::string_view> prefix(chars.begin(), chars.begin() + cursor);
  std::int64_t start = tokenStartIn(prefix);
  std::string token = join(prefix, static_cast<std::size_t>(start), prefix.size());
  std::string unescaped = replaceAll(token, "\\ ", " ");

  std::string dirPart, namePrefix;
  if (auto slash = unescaped.rfind('/'); slash != std::string::npos) {
    dirPart = unescaped.substr(0, slash + 1);
    namePrefix = unescaped.substr(slash + 1);
  } else {
    namePrefix = unescaped;
  }

  std::string directory = resolvePath(dirPart, currentDirectory);
  std::vector<std::string> matches;
  std::error_code ec;
  std::map<std::string, bool> kinds;
  for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with(namePrefix)) continue;
    std::error_code kindError;
    kinds[name] = it->is_directory(kindError);
    matches.push_back(std::move(name));
  }
  sortFinderOrder(matches);

  auto render = [&](const std::string& name) { return dirPart + escapeSpaces(name) + (kinds[name] ? "/" : ""); };
  CompletionResult result;
  result.replacementStart = start;
  result.replacementEnd = cursor;
  for (std::size_t i = 0; i < matches.size() && i < kMaxCompletionSuggestions; ++i) {
    result.suggestions.push_back(render(matches[i]));
  }
  if (matches.size() == 1) {
    result.replacement = render(matches.front());
  } else if (matches.size() > 1) {
    std::string common = commonPrefix(matches);
    if (common.empty()) common = namePrefix;
    result.replacement = dirPart + escapeSpaces(common);
  }
  if (result.replacement == token) result.replacement.clear();
  return result;
}

void trackDirectoryChanges(std::string_view input, std::string& pending, std::string& currentDirectory) {
  if (!isValidUTF8(input)) return;
  // Line editing the phone's keyboard sends while a line is typed.
  for (char c : input) {
    if (c == '\r' || c == '\n') {
      std::string lineText = trim(std::exchange(pending, std::string()));
      if (lineText != "cd" && !lineText.starts_with("cd ")) continue;
      std::string rest = trim(std::string_view(lineText).substr(2));
      std::string target = rest.empty() ? std::string("~") : firstShellToken(rest);
      std::string resolved = resolvePath(target, currentDirectory);
      std::error_code ec;
      if (fs::is_directory(resolved, ec)) currentDirectory = resolved;
    } else if (c == 0x7F || c == 0x08) {
      // Backspace takes the last whole character.
      while (!pending.empty() && (static_cast<unsigned char>(pending.back()) & 0xC0) == 0x80) pending.pop_back();
      if (!pending.empty()) pending.pop_back();
    } else if (c == 0x03 || c == 0x15) {
      pending.clear();  // interrupt, or erase of the whole line
    } else {
      pending += c;
    }
  }
  // A line that never ends (pasted data) cannot be a cd worth following.
  constexpr std::size_t kMaxPending = 4096;
  if (pending.size() > kMaxPending) pending.clear();
}

}  // namespace tarn::agent
