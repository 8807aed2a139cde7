#pragma once
// Path completion for the phone's terminal and the shell directory it follows, worked out
// from the text the phone sends and the file system alone (the shell is never asked).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::agent {

struct CompletionResult {
  std::int64_t replacementStart = 0;  // in user-perceived characters of the line
  std::int64_t replacementEnd = 0;
  std::string replacement;            // empty: nothing to change
  std::vector<std::string> suggestions;
};

inline constexpr std::size_t kMaxCompletionSuggestions = 12;

// The first word of `text` as the shell would read it: quotes and backslashes honoured.
std::string firstShellToken(std::string_view text);
// `path` against `base`: "~" for the home folder, absolute paths as they are, "." and ".."
// folded away.
std::string resolvePath(std::string_view path, std::string_view base);
// Where the word under the cursor starts: after the last blank or command separator
// (; & | < > ( ) or a line break) outside quotes and not escaped. Counted in user-perceived
// characters.
std::int64_t pathTokenStart(std::string_view prefix);
// One word that zsh reads back as exactly `literal` and that runs nothing: names with no
// special character stay as they are, other printable characters get a backslash, and
// control characters or bytes that are not UTF-8 go in $'\x..' (a raw line break would end
// the line the shell reads).
std::string quoteShellWord(std::string_view literal);
// The longest text every entry starts with (whole characters only).
std::string commonPrefix(const std::vector<std::string>& items);
// Sorts names as a file browser lists them: by the locale's collation, numbers by value
// ("file2" before "file10"). Stable.
void sortFinderOrder(std::vector<std::string>& names);

CompletionResult pathCompletion(std::string_view line, std::int64_t cursor, std::string_view currentDirectory);

// Follows `cd` lines in what the phone typed. `pending` holds the unfinished line between
// inputs (keystrokes arrive one at a time in an interactive shell); each finished line that
// is a `cd` into an existing folder moves `currentDirectory`.
void trackDirectoryChanges(std::string_view input, std::string& pending, std::string& currentDirectory);

}  // namespace tarn::agent
