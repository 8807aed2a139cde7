#include "agent/terminal/path_completion.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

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
  t.file("My Folder/inside");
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
      // The folder part keeps its quoting; a quote the user opened is taken as closed.
      {"ls My\\ Folder/in", 16, 3, 16, "My\\ Folder/inside", {"My\\ Folder/inside"}, 1},
      {"ls \"My Fo", 9, 3, 9, "My\\ Folder/", {"My\\ Folder/"}, 1},
      {"ls 'My F", 8, 3, 8, "My\\ Folder/", {"My\\ Folder/"}, 1},
      // Words end at the shell's separators too.
      {"ls;cat sc", 9, 7, 9, "script.sh", {"script.sh"}, 1},
      {"echo x>REA", 10, 7, 10, "README.md", {"README.md"}, 1},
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

// What /bin/zsh passes to `print -rN` for `line`, read once as a command session reads its
// lines and once as an interactive shell (history expansion on), run in `dir`.
std::string zshArguments(const std::string& dir, const std::string& line, bool interactive) {
  TempTree scripts;
  std::string script = scripts.root + "/line";
  std::ofstream(script, std::ios::binary) << line << "\n";
  std::string shell =
      interactive ? "/bin/zsh -f -i" : "/bin/zsh -f -c 'while IFS= read -r line; do eval \"$line\"; done'";
  // Both paths come from mkdtemp: letters, digits, '/', '-'.
  std::string command = "cd '" + dir + "' && " + shell + " < '" + script + "' 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// The line with the completion put in; the lines here are ASCII up to the cursor, so
// characters and bytes count alike.
std::string completed(const std::string& line, const CompletionResult& r) {
  return line.substr(0, static_cast<std::size_t>(r.replacementStart)) + r.replacement +
         line.substr(static_cast<std::size_t>(r.replacementEnd));
}

TEST(PathCompletion, HostileNamesComeBackAsOneLiteralArgumentAndRunNothing) {
  const std::vector<std::string> names = {
      "notes;:>stray", "x$(touch stray)", "x`touch stray`", "x|touch stray", "x&touch stray", "x&&touch stray",
      "x\ntouch stray", "x\n:>stray\n", "x\r:>stray", "x'y", "x'$(touch stray)'", "x\"$(touch stray)\"",
      "x\\", "x\\n", "x  y\tz ", "x>stray", "x<y", "x(y)", "x{a,b}", "x*", "x?", "x[ab]", "x#y", "x~y",
      "x=y", "x^y", "x!!", "x!y", "x!$", "x$HOME", "x${HOME}", "x$'a'", "x\x01\x1b[31m\x7f", "x\xc2\x9b",
      "x\xff\xfe;:>stray", "x caf\xc3\xa9 \xe2\x82\xac", "-rf", "~", "~x", "=ls", "#x", "!!", "'", "\"",
      "\\", "$", "*", "&", ";", "{}", "a=b",
  };
  for (const auto& name : names) {
    std::vector<std::string> typings{""};
    // The user may have typed the start of the word already, quoted in any of the shell's ways.
    bool merged = name == "x$(touch stray)" || name == "x\n:>stray\n" || name == "x'$(touch stray)'" ||
                  name == "x\"$(touch stray)\"";
    if (merged) typings.insert(typings.end(), {"x", "\"x", "'x", "\\x", "$'x", "$'\\x78"});
    for (const auto& typed : typings) {
      TempTree t;
      std::ofstream(t.root + "/" + name) << "x";
      std::string line = "print -rN -- " + typed;
      CompletionResult r = pathCompletion(line, 1000, t.root);
      std::string full = completed(line, r);
      for (bool interactive : {false, true}) {
        EXPECT_EQ(zshArguments(t.root, full, interactive), name + std::string(1, '\0'))
            << "typed " << typed << ", completed to " << full << (interactive ? " (interactive)" : "");
      }
      EXPECT_EQ(entries(t.root), std::set<std::string>{name}) << "completed to " << full;
      EXPECT_EQ(r.suggestions, std::vector<std::string>{r.replacement}) << full;
    }
  }
}

TEST(PathCompletion, HostileFolderNamesCompleteStepByStepAndThroughHome) {
  TempTree t;
  const std::string folder = "d\n:>stray 'q\"$x";
  const std::string file = "f`touch stray`;|&";
  t.dir(folder);
  std::ofstream(t.root + "/" + folder + "/" + file) << "x";
  HomeScope home(t.root);
  for (std::string start : {"", "~/"}) {
    // The folder first, then the file inside it from what the first completion put in.
    std::string line = "print -rN -- " + start;
    line = completed(line, pathCompletion(line, 1000, t.root));
    EXPECT_TRUE(line.ends_with("/")) << line;
    line = completed(line, pathCompletion(line, 1000, t.root));
    std::string want = (start.empty() ? "" : t.root + "/") + folder + "/" + file;
    for (bool interactive : {false, true}) {
      EXPECT_EQ(zshArguments(t.root, line, interactive), want + std::string(1, '\0')) << line;
    }
    EXPECT_EQ(entries(t.root), std::set<std::string>{folder}) << line;
  }
}

TEST(PathCompletion, PlainNamesAreNotQuoted) {
  for (std::string name : {"README.md", "log-1_2.txt", "a+b,c:d@e%f", "caf\xc3\xa9", "x.y.z"}) {
    TempTree t;
    t.file(name);
    EXPECT_EQ(pathCompletion("cat ", 4, t.root).replacement, name);
  }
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
