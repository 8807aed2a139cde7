#include "agent/terminal/path_completion.h"

#include <unicode/brkiter.h>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <system_error>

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

// Bytes the shell ends a word at when they stand outside quotes.
constexpr std::string_view kWordSeparators = " \t\n;&|<>()";

// Byte offset where the word that ends `prefix` starts: after the last blank or command
// separator that is neither quoted nor escaped.
std::size_t wordStart(std::string_view prefix) {
  enum class Quote { None, Single, Double, Ansi } quote = Quote::None;
  std::size_t start = 0;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = prefix[i];
    switch (quote) {
      case Quote::None:
        if (c == '\\') {
          ++i;  // the next byte is escaped; a pair of backslashes escapes nothing after it
        } else if (c == '\'') {
          quote = Quote::Single;
        } else if (c == '"') {
          quote = Quote::Double;
        } else if (c == '$' && i + 1 < prefix.size() && prefix[i + 1] == '\'') {
          quote = Quote::Ansi;
          ++i;
        } else if (kWordSeparators.find(c) != std::string_view::npos) {
          start = i + 1;
        }
        break;
      case Quote::Single:
        if (c == '\'') quote = Quote::None;
        break;
      case Quote::Double:
      case Quote::Ansi:
        if (c == '\\') {
          ++i;
        } else if (c == (quote == Quote::Double ? '"' : '\'')) {
          quote = Quote::None;
        }
        break;
    }
  }
  return start;
}

// The first of `chars` that starts at or after byte `offset` of their joined text.
std::size_t characterAt(const std::vector<std::string_view>& chars, std::size_t offset) {
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    if (bytes >= offset) return i;
    bytes += chars[i].size();
  }
  return chars.size();
}

std::size_t startCharacter(const std::vector<std::string_view>& chars) {
  return characterAt(chars, wordStart(join(chars, 0, chars.size())));
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the inside of $'...' from `i` (just after the opening quote) into `out`; returns
// where reading goes on after the closing quote.
std::size_t decodeAnsiQuoted(std::string_view w, std::size_t i, std::string& out) {
  while (i < w.size() && w[i] != '\'') {
    if (w[i] != '\\' || i + 1 >= w.size()) {
      out += w[i++];
      continue;
    }
    char e = w[i + 1];
    i += 2;
    switch (e) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'v': out += '\v'; break;
      case 'e':
      case 'E': out += '\x1b'; break;
      case '\\':
      case '\'':
      case '"':
      case '?': out += e; break;
      case 'x': {
        int value = 0, digits = 0;
        for (; digits < 2 && i < w.size() && hexValue(w[i]) >= 0; ++digits, ++i) value = value * 16 + hexValue(w[i]);
        if (digits == 0) {
          out += "\\x";
        } else {
          out += static_cast<char>(value);
        }
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          int value = e - '0';
          for (int digits = 1; digits < 3 && i < w.size() && w[i] >= '0' && w[i] <= '7'; ++digits, ++i) {
            value = value * 8 + (w[i] - '0');
          }
          out += static_cast<char>(value & 0xFF);
        } else {
          out += '\\';
          out += e;
        }
    }
  }
  return i < w.size() ? i + 1 : i;
}

// What the shell makes of a word typed so far. A quote left open counts as closed at the
// end; a leading "~/" stands for the home folder. Expansions ($name, patterns) stay as the
// characters typed: completion then finds no such name.
struct TypedWord {
  bool home = false;
  std::string literal;  // after the "~" when `home`
};

TypedWord decodeTypedWord(std::string_view w) {
  TypedWord word;
  std::size_t i = 0;
  if (w.starts_with("~/")) {
    word.home = true;
    i = 1;
  }
  std::string& out = word.literal;
  while (i < w.size()) {
    char c = w[i];
    if (c == '\\') {
      if (i + 1 < w.size()) out += w[i + 1];
      i += 2;
    } else if (c == '\'') {
      std::size_t close = w.find('\'', i + 1);
      if (close == std::string_view::npos) close = w.size();
      out.append(w.substr(i + 1, close - i - 1));
      i = close + 1;
    } else if (c == '$' && i + 1 < w.size() && w[i + 1] == '\'') {
      i = decodeAnsiQuoted(w, i + 2, out);
    } else if (c == '"') {
      for (++i; i < w.size() && w[i] != '"'; ++i) {
        // Inside double quotes a backslash escapes only these.
        constexpr std::string_view kEscapable = "$`\"\\\n";
        if (w[i] == '\\' && i + 1 < w.size() && kEscapable.find(w[i + 1]) != std::string_view::npos) ++i;
        out += w[i];
      }
      ++i;
    } else {
      out += c;
      ++i;
    }
  }
  return word;
}

// Bytes of the UTF-8 character at text[i]; 0 when the bytes there are not UTF-8.
std::size_t utf8Length(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  std::size_t n = 0;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (i + n > text.size() || byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  return n;
}

}  // namespace

std::int64_t pathTokenStart(std::string_view prefix) {
  return static_cast<std::int64_t>(startCharacter(characters(prefix)));
}

std::string quoteShellWord(std::string_view literal) {
  if (literal.empty()) return "''";
  std::string out;
  std::string raw;  // bytes waiting to go out in one $'...'
  auto flush = [&] {
    if (raw.empty()) return;
    constexpr char hex[] = "0123456789abcdef";
    out += "$'";
    for (char b : raw) {
      if (b == '\n') {
        out += "\\n";
      } else if (b == '\t') {
        out += "\\t";
      } else {
        auto v = static_cast<unsigned char>(b);
        out += "\\x";
        out += hex[v >> 4];
        out += hex[v & 0xF];
      }
    }
    out += '\'';
    raw.clear();
  };
  for (std::size_t i = 0; i < literal.size();) {
    auto c = static_cast<unsigned char>(literal[i]);
    std::size_t n = utf8Length(literal, i);
    // Control characters (C0, DEL, C1) and stray bytes: a raw line break would end the line
    // the shell reads, and the others are unreadable or act on the phone's terminal.
    bool control = n == 0 || c < 0x20 || c == 0x7F ||
                   (n == 2 && c == 0xC2 && static_cast<unsigned char>(literal[i + 1]) < 0xA0);
    if (control) {
      raw.append(literal.substr(i, n == 0 ? 1 : n));
      i += n == 0 ? 1 : n;
      continue;
    }
    flush();
    constexpr std::string_view kPlain = "_./-+,:@%";
    if (c < 0x80 && !std::isalnum(c) && kPlain.find(static_cast<char>(c)) == std::string_view::npos) out += '\\';
    out.append(literal.substr(i, n));
    i += n;
  }
  flush();
  return out;
}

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
  std::size_t start = startCharacter(prefix);
  std::string token = join(prefix, start, prefix.size());
  TypedWord typed = decodeTypedWord(token);

  std::string dirPart, namePrefix;
  if (auto slash = typed.literal.rfind('/'); slash != std::string::npos) {
    dirPart = typed.literal.substr(0, slash + 1);
    namePrefix = typed.literal.substr(slash + 1);
  } else {
    namePrefix = typed.literal;
  }

  std::string directory;
  if (typed.home) {
    directory = resolvePath("~" + dirPart, currentDirectory);
  } else if (dirPart.starts_with("~")) {
    directory = resolvePath("./" + dirPart, currentDirectory);  // a folder named "~", typed quoted
  } else {
    directory = resolvePath(dirPart, currentDirectory);
  }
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

  // The whole word is written anew, quoted so that the shell reads back exactly the path
  // that was listed, whatever quoting the user had started with.
  auto render = [&](const std::string& name, bool directory) {
    return (typed.home ? "~" : "") + quoteShellWord(dirPart + name) + (directory ? "/" : "");
  };
  CompletionResult result;
  result.replacementStart = static_cast<std::int64_t>(start);
  result.replacementEnd = cursor;
  for (std::size_t i = 0; i < matches.size() && i < kMaxCompletionSuggestions; ++i) {
    result.suggestions.push_back(render(matches[i], kinds[matches[i]]));
  }
  if (matches.size() == 1) {
    result.replacement = render(matches.front(), kinds[matches.front()]);
  } else if (matches.size() > 1) {
    // Only when the matches share more than was typed.
    std::string common = commonPrefix(matches);
    if (common.size() > namePrefix.size()) result.replacement = render(common, false);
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
