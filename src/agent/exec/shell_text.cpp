#include "agent/exec/shell_text.h"

#include <cctype>

namespace tarn::agent {

namespace {

// Where a character of a template stands, as far as quoting goes.
enum class Ctx {
  Bare,      // the command line itself
  Subst,     // $(...) or $((...))
  Single,    // '...'
  AnsiC,     // $'...'
  Double,    // "..."
  Backtick,  // `...`
  Brace,     // ${...}
  Heredoc,   // the body of a here-document
  Comment,   // # to the end of the line
};

struct Frame {
  Ctx ctx;
  int depth = 0;            // open parentheses (Subst) or braces (Brace) inside
  std::string delimiter;    // Heredoc
  bool stripTabs = false;   // Heredoc opened with <<-
};

struct PendingHeredoc {
  std::string delimiter;
  bool stripTabs = false;
};

bool isWordBreak(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')' ||
         c == '<' || c == '>';
}

// Follows the template's quoting well enough to tell whether a position is a plain word of
// the command line. Anything it is not sure of counts as quoted: a value then goes in
// through its variable, which never runs, whatever the real context is.
class QuoteTracker {
 public:
  QuoteTracker() { stack_.push_back(Frame{Ctx::Bare}); }

  Ctx top() const { return stack_.back().ctx; }
  bool escaped() const { return escaped_; }
  void clearEscape() { escaped_ = false; }
  // Only Bare and $(...) all the way down: a single-quoted word means exactly its value.
  bool plainWord() const {
    if (escaped_) return false;
    for (const Frame& f : stack_) {
      if (f.ctx != Ctx::Bare && f.ctx != Ctx::Subst) return false;
    }
    return true;
  }

  // Consumes the template's characters at `at` (one or a few) and returns how many.
  std::size_t step(std::string_view t, std::size_t at) {
    char c = t[at];
    auto next = [&](std::size_t k) { return at + k < t.size() ? t[at + k] : '\0'; };
    Frame& f = stack_.back();
    if (f.ctx == Ctx::Heredoc) return heredocStep(t, at);
    if (escaped_) {
      escaped_ = false;
      return 1;
    }
    switch (f.ctx) {
      case Ctx::Single:
        if (c == '\'') stack_.pop_back();
        return 1;
      case Ctx::AnsiC:
        if (c == '\\') escaped_ = true;
        if (c == '\'') stack_.pop_back();
        return 1;
      case Ctx::Comment:
        if (c == '\n') {
          stack_.pop_back();
          return newline();
        }
        return 1;
      case Ctx::Double:
        if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          stack_.pop_back();
        } else if (c == '`') {
          stack_.push_back(Frame{Ctx::Backtick});
        } else if (c == '$' && next(1) == '(') {
          stack_.push_back(Frame{Ctx::Subst});
          return 2;
        } else if (c == '$' && next(1) == '{') {
          stack_.push_back(Frame{Ctx::Brace});
          return 2;
        }
        return 1;
      default:
        return codeStep(t, at);
    }
  }

 private:
  // Bare, Subst, Backtick and Brace: where quotes open and commands are read.
  std::size_t codeStep(std::string_view t, std::size_t at) {
    char c = t[at];
    auto next = [&](std::size_t k) { return at + k < t.size() ? t[at + k] : '\0'; };
    Frame& f = stack_.back();
    bool wordStart = at == 0 || isWordBreak(t[at - 1]);
    if (c == '\\') {
      escaped_ = true;
      return 1;
    }
    if (c == '\'') {
      stack_.push_back(Frame{Ctx::Single});
      return 1;
    }
    if (c == '"') {
      stack_.push_back(Frame{Ctx::Double});
      return 1;
    }
    if (c == '$' && next(1) == '\'') {
      stack_.push_back(Frame{Ctx::AnsiC});
      return 2;
    }
    if (c == '$' && next(1) == '(') {
      stack_.push_back(Frame{Ctx::Subst});
      return 2;
    }
    if (c == '$' && next(1) == '{') {
      stack_.push_back(Frame{Ctx::Brace});
      return 2;
    }
    if (c == '`') {
      if (f.ctx == Ctx::Backtick) {
        stack_.pop_back();
      } else {
        stack_.push_back(Frame{Ctx::Backtick});
      }
      return 1;
    }
    if (f.ctx == Ctx::Subst && c == '(') ++f.depth;
    if (f.ctx == Ctx::Subst && c == ')') {
      if (f.depth == 0) {
        stack_.pop_back();
      } else {
        --f.depth;
      }
      return 1;
    }
    if (f.ctx == Ctx::Brace && c == '{') ++f.depth;
    if (f.ctx == Ctx::Brace && c == '}') {
      if (f.depth == 0) {
        stack_.pop_back();
      } else {
        --f.depth;
      }
      return 1;
    }
    if (c == '#' && wordStart && f.ctx != Ctx::Brace) {
      stack_.push_back(Frame{Ctx::Comment});
      return 1;
    }
    if (c == '<' && next(1) == '<' && next(2) == '<') return 3;  // a here-string is a word
    if (c == '<' && next(1) == '<' && f.ctx != Ctx::Brace) {
      noteHeredoc(t, at + 2);
      return 2;
    }
    if (c == '\n') return newline();
    return 1;
  }

  // "<<[-] word": the body starts after the end of the line.
  void noteHeredoc(std::string_view t, std::size_t at) {
    PendingHeredoc h;
    if (at < t.size() && t[at] == '-') {
      h.stripTabs = true;
      ++at;
    }
    while (at < t.size() && (t[at] == ' ' || t[at] == '\t')) ++at;
    for (; at < t.size() && !isWordBreak(t[at]); ++at) {
      if (t[at] != '\'' && t[at] != '"' && t[at] != '\\') h.delimiter += t[at];
    }
    pending_.push_back(std::move(h));
  }

  // A line feed in code: the here-documents announced on the line begin.
  std::size_t newline() {
    if (!pending_.empty() && stack_.back().ctx != Ctx::Heredoc) {
      PendingHeredoc h = std::move(pending_.front());
      pending_.erase(pending_.begin());
      stack_.push_back(Frame{Ctx::Heredoc, 0, std::move(h.delimiter), h.stripTabs});
    }
    return 1;
  }

  // Inside a here-document, a whole line at a time from its start.
  std::size_t heredocStep(std::string_view t, std::size_t at) {
    bool lineStart = at == 0 || t[at - 1] == '\n';
    if (!lineStart) return 1;
    std::size_t end = t.find('\n', at);
    std::string_view line = t.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    const Frame& f = stack_.back();
    std::string_view body = line;
    if (f.stripTabs) {
      while (!body.empty() && body.front() == '\t') body.remove_prefix(1);
    }
    if (body != f.delimiter) return 1;
    stack_.pop_back();
    // The line feed after the delimiter may begin the next here-document.
    if (end == std::string_view::npos) return line.size();
    return line.size() + newline();
  }

  std::vector<Frame> stack_;
  std::vector<PendingHeredoc> pending_;
  bool escaped_ = false;
};

}  // namespace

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

std::string placeholderVariable(std::string_view name) {
  if (name.starts_with("{{")) name.remove_prefix(2);
  if (name.ends_with("}}")) name.remove_suffix(2);
  std::string out = "TARNWICK_";
  for (char c : name) {
    if (std::isupper(static_cast<unsigned char>(c))) out += '_';
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

FilledTemplate fillTemplate(std::string_view tmpl, const std::vector<Placeholder>& placeholders) {
  FilledTemplate out;
  out.shell.reserve(tmpl.size());
  QuoteTracker tracker;
  std::size_t i = 0;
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
    if (!hit) {
      std::size_t n = tracker.step(tmpl, i);
      out.shell.append(tmpl.substr(i, n));
      i += n;
      continue;
    }
    if (tracker.plainWord()) {
      out.shell += shellQuote(hit->value);
    } else {
      std::string variable = placeholderVariable(hit->name);
      out.environment[variable] = hit->value;
      std::string reference = "${" + variable + "}";
      Ctx ctx = tracker.top();
      if (!tracker.escaped() && (ctx == Ctx::Single || ctx == Ctx::AnsiC)) {
        out.shell += "'\"" + reference + "\"'";
      } else {
        out.shell += reference;
      }
      tracker.clearEscape();
    }
    i += hit->name.size();
  }
  return out;
}

}  // namespace tarn::agent
