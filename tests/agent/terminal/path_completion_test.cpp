#include "agent/terminal/path_completion.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "agent/terminal/terminal_text.h"

namespace tarn::agent {
namespace {

namespace fs = std::filesystem;

class TempTree {
 public:
  TempTree() {
    char tmpl[] = "/tmp/tarn-completion-XXXXXX";
    root = ::mkdtemp(tmpl);
  }
  ~TempTree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  void dir(const std::string& rel) { fs::create_directories(root + "/" + rel); }
  void file(const std::string& rel) { std::ofstream(root + "/" + rel) << "x"; }
  std::string root;
};

// Runs with HOME pointing at a folder of the test's own.
class HomeScope {
 public:
  explicit HomeScope(const std::string& home) {
    if (const char* h = ::getenv("HOME")) saved_ = h;
    ::setenv("HOME", home.c_str(), 1);
  }
  ~HomeScope() {
    if (saved_) ::setenv("HOME", saved_->c_str(), 1);
    else ::unsetenv("HOME");
  }

 private:
  std::optional<std::string> saved_;
};

TEST(ShellWords, FirstTokenTokenStartAndCommonPrefix) {
  struct TokenCase {
    const char* text;
    const char* want;
  } tokens[] = {
      {"src", "src"},
      {"src && ls", "src"},
      {"My\\ Folder/x y", "My Folder/x"},
      {"\"My Folder\" rest", "My Folder"},
      {"'a \"b\"'c d", "a \"b\"c"},
      {"\"a\\\"b\" c", "a\"b"},
      {"\tx", ""},
      {"", ""},
  };
  for (const auto& c : tokens) EXPECT_EQ(firstShellToken(c.text), c.want) << c.text;

  struct StartCase {
    const char* prefix;
    std::int64_t want;
  } starts[] = {
      {"ls", 0},           {"ls ", 3},         {"ls My\\ Fo", 3},  {"ls a\\\\ b", 7},
      {"cd\tsrc", 3},      {"ls é b", 5},       {"", 0},
  };
  for (const auto& c : starts) EXPECT_EQ(pathTokenStart(c.prefix), c.want) << c.prefix;

  EXPECT_EQ(commonPrefix({"alpha", "alpine", "alps"}), "alp");
  EXPECT_EQ(commonPrefix({"abc", "xyz"}), "");
  EXPECT_EQ(commonPrefix({"only"}), "only");
  // A character is never cut in half: é and e\u0301 share no whole character.
  EXPECT_EQ(commonPrefix({"caf\xC3\xA9", "cafe\xCC\x81"}), "caf");
}

TEST(ShellWords, ResolvePath) {
  HomeScope home("/home/phone");
  struct Case {
    const char* path;
    const char* base;
    const char* want;
  } cases[] = {
      {"", "/work/app", "/work/app"},
      {"src", "/work/app", "/work/app/src"},
      {"../lib/", "/work/app", "/work/lib"},
      {"./a/./b/..", "/work", "/work/a"},
      {"/etc/", "/work", "/etc"},
      {"~", "/work", "/home/phone"},
      {"~/code", "/work", "/home/phone/code"},
      {"~other", "/work", "/work/~other"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolvePath(c.path, c.base), c.want) << c.path << " in " << c.base;
}

TEST(FinderOrder, NumbersByValueAndLettersByLocale) {
  std::vector<std::string> names{"file10", "File2", "file2", "file1", "b", "a10", "a9", "_x"};
  sortFinderOrder(names);
  auto pos = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_LT(pos("file2"), pos("file10"));
  EXPECT_LT(pos("file1"), pos("file2"));
  EXPECT_LT(pos("a9"), pos("a10"));
  EXPECT_LT(pos("a10"), pos("b"));
  EXPECT_LT(pos("b"), pos("file1"));
}

TEST(PathCompletion, Cases) {
  TempTree t;
  t.dir("My Folder");
  t.dir("src");
  t.file("script.sh");
  t.file("README.md");
  t.dir("deep/inner");
  for (int i = 1; i <= 14; ++i) t.file("log" + std::to_string(i));
  HomeScope home(t.root + "/deep");

  struct Case {
    const char* line;
    std::int64_t cursor;
    std::int64_t wantStart, wantEnd;
    const char* wantReplacement;
    std::vector<std::string> wantSuggestions;  // empty with wantCount set: only the count is checked
    std::size_t wantCount;
  } cases[] = {
      // An escaped space stays inside the word; the folder gets its space escaped and a slash.
      {"ls My\\ Fo", 9, 3, 9, "My\\ Folder/", {"My\\ Folder/"}, 1},
      // Several matches: their common prefix.
      {"cat sc", 6, 4, 6, "script.sh", {"script.sh"}, 1},
      {"cd s", 4, 3, 4, "", {"script.sh", "src/"}, 2},
      // What was typed already is the common prefix: nothing to replace, suggestions stay.
      {"ls log1", 7, 3, 7, "", {"log1", "log10", "log11", "log12", "log13", "log14"}, 6},
      // Through a folder part, and from the home folder.
      {"ls deep/in", 10, 3, 10, "deep/inner/", {"deep/inner/"}, 1},
      {"ls ~/in", 7, 3, 7, "~/inner/", {"~/inner/"}, 1},
      // Cursor past the end counts as the end; a negative one as the start.
      {"ls src", 99, 3, 6, "src/", {"src/"}, 1},
      {"src", -4, 0, 0, "", {}, 12},
      // No match, and a folder that does not exist.
      {"ls zzz", 6, 3, 6, "", {}, 0},
      {"ls nowhere/x", 12, 3, 12, "", {}, 0},
      // Completion in the middle of the line looks only at the part before the cursor.
      {"ls REA tail", 6, 3, 6, "README.md", {"README.md"}, 1},
  };
  for (const auto& c : cases) {
    CompletionResult r = pathCompletion(c.line, c.cursor, t.root);
    EXPECT_EQ(r.replacementStart, c.wantStart) << c.line;
    EXPECT_EQ(r.replacementEnd, c.wantEnd) << c.line;
    EXPECT_EQ(r.replacement, c.wantReplacement) << c.line;
    if (!c.wantSuggestions.empty() || c.wantCount == 0) {
      EXPECT_EQ(r.suggestions, c.wantSuggestions) << c.line;
    }
    EXPECT_EQ(r.suggestions.size(), c.wantCount) << c.line;
  }

  // Fourteen matches: the first twelve in number order.
  CompletionResult many = pathCompletion("ls log", 6, t.root);
  ASSERT_EQ(many.suggestions.size(), kMaxCompletionSuggestions);
  EXPECT_EQ(many.suggestions.front(), "log1");
  EXPECT_EQ(many.suggestions[1], "log2");
  EXPECT_EQ(many.suggestions.back(), "log12");
  EXPECT_EQ(many.replacement, "");  // "log" is already the common prefix
}

TEST(DirectoryTracking, FollowsCdLines) {
  TempTree t;
  t.dir("src/lib");
  t.dir("My Folder");
  t.dir("home");
  HomeScope home(t.root + "/home");
  struct Case {
    std::vector<std::string> inputs;  // sent one after the other
    std::string want;                 // relative to the root; "~" for the home folder
  } cases[] = {
      {{"cd src\n"}, "src"},
      {{"cd src\r\ncd lib\r"}, "src/lib"},
      {{"cd\n"}, "home"},
      {{"cd missing\n"}, ""},
      {{"cd script.sh\n"}, ""},
      {{"cd My\\ Folder\n"}, "My Folder"},
      {{"cd \"My Folder\" && ls\n"}, "My Folder"},
      {{"  cd src  \n"}, "src"},
      // Only a line that starts with cd counts, and only once it is ended.
      {{"ls; cd src\n"}, ""},
      {{"cd src"}, ""},
      {{"cdsrc\n"}, ""},
      // Keystrokes one by one, with a typing mistake taken back.
      {{"c", "d", " ", "s", "x", "\x7f", "r", "c", "\r"}, "src"},
      {{"cd src", "\x03", "\r"}, ""},
      {{"cd src/lib\n", "cd ..\n"}, "src"},
      {{"cd ~\n"}, "home"},
  };
  for (const auto& c : cases) {
    std::string pending;
    std::string current = t.root;
    for (const auto& in : c.inputs) trackDirectoryChanges(in, pending, current);
    std::string want = c.want.empty() ? t.root : t.root + "/" + c.want;
    EXPECT_EQ(current, want) << c.inputs.front();
  }
  std::string pending, current = t.root;
  trackDirectoryChanges("cd src\xff\n", pending, current);
  EXPECT_EQ(current, t.root) << "input that is not UTF-8 is not followed";
}

TEST(TerminalText, StrictBase64) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {"", std::string()},
      {"aGk=", std::string("hi")},
      {"aGVsbG8=", std::string("hello")},
      {"AwM=", std::string("\x03\x03")},
      {"+/8=", std::string("\xfb\xff")},
      {"aGk", std::nullopt},        // not a multiple of four
      {"aG k=", std::nullopt},      // white space
      {"aGk=\n", std::nullopt},
      {"-_8=", std::nullopt},       // URL alphabet
      {"a=k=", std::nullopt},       // data after padding
      {"aGk=aGk=", std::nullopt},   // padding in the middle
      {"aGl=", std::nullopt},       // bits the padding hides are set
  };
  for (const auto& c : cases) EXPECT_EQ(decodeBase64Strict(c.text), c.want) << c.text;
  for (std::string s : {"", "a", "ab", "abc", "\x00\xff\x10\x80"}) {
    EXPECT_EQ(decodeBase64Strict(encodeBase64(s)), s);
  }
}

TEST(TerminalText, CharactersCutByAReadWaitForTheirRest) {
  std::string carry;
  // "é" is C3 A9; "€" is E2 82 AC.
  EXPECT_EQ(takeUTF8(carry, "ab\xC3"), "ab");
  EXPECT_EQ(carry, "\xC3");
  EXPECT_EQ(takeUTF8(carry, "\xA9!"), "\xC3\xA9!");
  EXPECT_EQ(takeUTF8(carry, "\xE2\x82"), "");
  EXPECT_EQ(takeUTF8(carry, "\xAC"), "\xE2\x82\xAC");
  EXPECT_TRUE(carry.empty());
  // Bytes that are not UTF-8 at all are dropped, with whatever was waiting.
  EXPECT_EQ(takeUTF8(carry, "a\xFF" "b"), std::nullopt);
  EXPECT_EQ(takeUTF8(carry, "\xC3"), "");
  EXPECT_EQ(takeUTF8(carry, "x"), std::nullopt);
  EXPECT_EQ(takeUTF8(carry, "ok"), "ok");
}

}  // namespace
}  // namespace tarn::agent
