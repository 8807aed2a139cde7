#include "agent/config/resolution.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include "agent/exec/shell_environment.h"
#include "agent/exec/shell_text.h"
#include "common/files.h"

namespace tarn::agent {
namespace {

namespace fs = std::filesystem;

TEST(ShellText, QuotingAndFilling) {
  EXPECT_EQ(shellQuote("it's"), "'it'\"'\"'s'");
  EXPECT_EQ(shellQuote(""), "''");
  // A value is inserted once and never scanned again for placeholders.
  EXPECT_EQ(fillTemplate("run {{projectArg}} {{prompt}} {{projectArg}}",
                         {{"{{projectArg}}", "{{prompt}}"}, {"{{prompt}}", "a {{projectArg}}"}})
                .shell,
            "run '{{prompt}}' 'a {{projectArg}}' '{{prompt}}'");
  EXPECT_EQ(fillTemplate("make all", {{"{{projectArg}}", "x"}}).shell, "make all");
  EXPECT_EQ(fillTemplate("{{unknown}} {x}", {{"{{projectArg}}", "x"}}).shell, "{{unknown}} {x}");
  EXPECT_EQ(placeholderVariable("{{projectArg}}"), "TARNWICK_PROJECT_ARG");
  EXPECT_EQ(placeholderVariable("{{mcpConfigPath}}"), "TARNWICK_MCP_CONFIG_PATH");
}

// Runs `shell` under the real /bin/zsh in `dir` with the placeholder variables of the fill
// and returns what the command wrote to dir/out (nothing when it failed).
std::optional<std::string> runInZsh(const FilledTemplate& filled, const std::string& dir) {
  EnvironmentMap env = ShellEnvironment::withCLIPath({{"PATH", "/usr/bin:/bin"}, {"HOME", dir}});
  for (const auto& [k, v] : filled.environment) env[k] = v;
  std::vector<std::string> strings;
  for (const auto& [k, v] : env) strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string script = "cd " + shellQuote(dir) + " || exit 99\n" + filled.shell;
  const char* argv[] = {"/bin/zsh", "-c", script.c_str(), nullptr};
  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  int rc = posix_spawn(&pid, "/bin/zsh", &actions, nullptr, const_cast<char* const*>(argv), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::nullopt;
  int status = 0;
  waitpid(pid, &status, 0);
  auto text = readFile(dir + "/out");
  if (!text) return std::nullopt;
  return *text;
}

// A folder or prompt with shell syntax in it reaches the program as one literal value,
// wherever its placeholder stands in the template, and runs nothing.
TEST(ShellText, HostileValuesStayLiteralInEveryQuotingContext) {
  const std::vector<std::string> hostile = {
      "a;:>x",        "$(touch x)",  "`touch x`",   "a|touch x",     "it's",        "say \"hi\"",
      "a\nb",         "a\ntouch x",  "x'; touch x; '", "x\"; touch x; \"", "\\$HOME\\", "${HOME}",
      "'$(touch x)'", "\"$(touch x)\"", "a\nEOF\ntouch x", "-- --x", "*",           "",
  };
  struct Context {
    const char* name;
    std::string tmpl;    // writes out; the placeholder is {{projectArg}}
    std::string before;  // what the program sees around the value
    std::string after;
  };
  const std::vector<Context> contexts = {
      {"bare", "printf %s {{projectArg}} > out", "", ""},
      {"double-quoted", "printf %s \"{{projectArg}}\" > out", "", ""},
      {"single-quoted", "printf %s '{{projectArg}}' > out", "", ""},
      {"inside a word", "printf %s pre-{{projectArg}}-post > out", "pre-", "-post"},
      {"inside double quotes with text", "printf %s \"[{{projectArg}}] $((1+1))\" > out", "[", "] 2"},
      {"inside single quotes with text", "printf %s '[{{projectArg}}]' > out", "[", "]"},
      {"ansi-c quotes", "printf %s $'[{{projectArg}}]' > out", "[", "]"},
      {"command substitution", "printf %s \"$(printf %s {{projectArg}})\" > out", "", ""},
      {"backticks", "printf %s \"`printf %s {{projectArg}}`\" > out", "", ""},
      {"parameter default", "printf %s \"${UNSET_VALUE:-{{projectArg}}}\" > out", "", ""},
      {"here-document", "cat > out <<EOF\n{{projectArg}}\nEOF", "", "\n"},
      {"after a comment", "# build {{projectArg}} it's\nprintf %s {{projectArg}} > out", "", ""},
      {"here-string", "cat <<< {{projectArg}} > out", "", "\n"},
  };
  char tmpl[] = "/tmp/tarn-hostile-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  for (const auto& c : contexts) {
    for (const auto& value : hostile) {
      // Command substitution drops trailing line feeds; no other context may change the value.
      std::string expected = c.before + value + c.after;
      if (std::string_view(c.name) == "command substitution" || std::string_view(c.name) == "backticks") {
        while (!expected.empty() && expected.back() == '\n') expected.pop_back();
      }
      auto filled = fillTemplate(c.tmpl, {{"{{projectArg}}", value}});
      auto out = runInZsh(filled, dir);
      EXPECT_EQ(out, expected) << c.name << " value=" << value << " shell=" << filled.shell;
      std::vector<std::string> left;
      for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().filename() != "out") left.push_back(entry.path().filename());
      }
      EXPECT_TRUE(left.empty()) << c.name << " value=" << value << " ran something: " << left.front();
      for (const auto& entry : fs::directory_iterator(dir)) fs::remove_all(entry.path());
    }
  }
  fs::remove_all(dir);
}

// The default build template still shows the project as one quoted word.
TEST(ShellText, BareWordsKeepTheirQuotedForm) {
  auto filled = fillTemplate("./deploy.sh {{projectArg}} --no-password", {{"{{projectArg}}", "My App"}});
  EXPECT_EQ(filled.shell, "./deploy.sh 'My App' --no-password");
  EXPECT_TRUE(filled.environment.empty());
  auto quoted = fillTemplate("./deploy.sh \"{{projectArg}}\"", {{"{{projectArg}}", "My App"}});
  EXPECT_EQ(quoted.shell, "./deploy.sh \"${TARNWICK_PROJECT_ARG}\"");
  EXPECT_EQ(quoted.environment, (EnvironmentMap{{"TARNWICK_PROJECT_ARG", "My App"}}));
}

TEST(ShellText, QuotedValueRoundTripsThroughTheShell) {
  std::string value = "a 'b' \"c\" $HOME `id` \\ ;|&";
  std::string cmd = "printf %s " + shellQuote(value) + " > " + (fs::temp_directory_path() / "tarn-quote-test").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto text = readFile((fs::temp_directory_path() / "tarn-quote-test").string());
  fs::remove(fs::temp_directory_path() / "tarn-quote-test");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, value);
}

TEST(Normalizers, Table) {
  struct Case {
    std::string in;
    std::string projectArg;
  };
  for (const Case& c : std::vector<Case>{{"  /Users/me/work/App/ \n", "App"},
                                         {"/", ""},
                                         {"", ""},
                                         {"App", "App"},
                                         {"proj/Sub", "Sub"},
                                         {" a/b//", "b"}}) {
    EXPECT_EQ(normalizeProjectArg(c.in), c.projectArg) << c.in;
  }
  EXPECT_EQ(normalizeAISystem(std::nullopt), "codex");
  EXPECT_EQ(normalizeAISystem(" Claude\n"), "claude");
  EXPECT_EQ(normalizeAISystem("gpt"), "codex");
  EXPECT_EQ(normalizeApprovalMode(std::nullopt), "on_request");
  EXPECT_EQ(normalizeApprovalMode(" NONE "), "none");
  EXPECT_EQ(normalizeApprovalMode("never"), "on_request");
}

TEST(Normalizers, RepositoryScriptTemplates) {
  struct Case {
    std::string tmpl;
    bool script;
  };
  for (const Case& c : std::vector<Case>{{"./deploy.sh {{projectArg}} --no-password", true},
                                         {"  ./build.sh", true},
                                         {"cd x && ./run", true},
                                         {"bash deploy.sh", true},
                                         {"make -C {{projectPath}} build", false},
                                         {"xcodebuild", false}}) {
    EXPECT_EQ(isRepositoryScriptTemplate(c.tmpl), c.script) << c.tmpl;
  }
  EXPECT_EQ(buildProjectTemplateArgument("./deploy.sh {{projectArg}}", "proj/App/"), "proj/App/");
  EXPECT_EQ(buildProjectTemplateArgument("make", "proj/App/"), "App");
}

TEST(Normalizers, WorkspaceScopedPrompt) {
  EXPECT_EQ(workspaceScopedPrompt("  ", " fix it \n"), "fix it");
  std::string p = workspaceScopedPrompt(" /p/App ", " fix it ");
  EXPECT_TRUE(p.starts_with("Confirmed active project path for this request:\n/p/App\n\nWorkspace rules:\n"));
  EXPECT_TRUE(p.ends_with("unconfirmed, say that explicitly.\n\nUser request:\nfix it"));
}

TEST(ShellEnvironmentTest, WithCLIPath) {
  const std::string prefix = "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
  auto env = ShellEnvironment::withCLIPath({{"PATH", "/usr/bin"}, {"HOME", "/h"}});
  EXPECT_EQ(env["PATH"], prefix + ":/usr/bin");
  EXPECT_EQ(env["ZDOTDIR"], "/var/empty");
  EXPECT_EQ(env["HOME"], "/h");
  EXPECT_EQ(ShellEnvironment::withCLIPath({{"PATH", ""}})["PATH"], prefix);
  EXPECT_EQ(ShellEnvironment::withCLIPath({})["PATH"], prefix);
}

class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarn-resolve-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ + "/repo/Direct");
    fs::create_directories(root_ + "/repo/proj/Nested");
    fs::create_directories(root_ + "/abs/Outside");
    fs::create_directories(root_ + "/tmp");
    std::ofstream(root_ + "/repo/deploy.sh") << "#!/bin/sh\n";
    profile_.repoRoot = root_ + "/repo";
    profile_.buildTemplate = "./deploy.sh {{projectArg}} --no-password";
    profile_.aiPlanTemplate = "codex exec --full-auto --json {{prompt}} in {{projectArg}}";
    profile_.createProjectRoot = root_ + "/abs";
    profile_.actions = {"build_ios", "ai_task", "chat", "shell", "terminal_session"};
  }
  void TearDown() override { fs::remove_all(root_); }

  ExecutionResolver resolver() {
    ResolverContext ctx;
    ctx.loadProfile = [this] { return profile_; };
    ctx.storedCodexModel = [this] { return storedModel_; };
    ctx.getenv = [this](std::string_view name) -> std::optional<std::string> {
      auto it = env_.find(std::string(name));
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    ctx.tempDir = root_ + "/tmp";
    ctx.diag = [this](std::string_view line) { diag_.emplace_back(line); };
    return ExecutionResolver(std::move(ctx));
  }

  std::string root_;
  AgentProfile profile_;
  std::optional<std::string> storedModel_;
  std::map<std::string, std::string> env_;
  std::vector<std::string> diag_;
};

TEST_F(ResolverTest, WorkspaceLookup) {
  auto r = resolver();
  std::string repo = root_ + "/repo";
  EXPECT_EQ(r.resolveWorkspacePath(repo, "Direct").value(), repo + "/Direct");
  EXPECT_EQ(r.resolveWorkspacePath(repo, "Nested").value(), repo + "/proj/Nested");
  EXPECT_EQ(r.resolveWorkspacePath(repo + "/", "Direct").value(), repo + "/Direct");
  EXPECT_EQ(r.resolveWorkspacePath(repo, root_ + "/abs/Outside").value(), root_ + "/abs/Outside");
  auto missing = r.resolveWorkspacePath(repo, "Foo");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, 12);
  EXPECT_EQ(missing.error().description, "Project path does not exist: Foo");
  ASSERT_EQ(diag_.size(), 1u);
  EXPECT_EQ(diag_[0], "resolveWorkspacePath failed projectArg=Foo repoRoot=" + repo + " direct=" + repo +
                          "/Foo inProj=" + repo + "/proj/Foo");
}

TEST_F(ResolverTest, BuildResolution) {
  auto r = resolver();
  auto ok = r.resolveExecution("build_ios", "MyApp");
  ASSERT_TRUE(ok) << ok.error().description;
  EXPECT_EQ(ok->shell, "./deploy.sh 'MyApp' --no-password");
  EXPECT_EQ(ok->workingDir, root_ + "/repo");
  EXPECT_EQ(diag_.back(), "resolveExecution action=build_ios projectPath=MyApp workingDir=" + root_ + "/repo");

  // A tool template works in the looked-up project folder with the short project name.
  profile_.buildTemplate = "make -C {{projectPath}} {{projectArg}} {{projectKey}}";
  auto tool = r.resolveExecution("build_ios", "Nested/");
  ASSERT_TRUE(tool) << tool.error().description;
  EXPECT_EQ(tool->shell, "make -C 'Nested/' 'Nested' 'Nested/'");
  EXPECT_EQ(tool->workingDir, root_ + "/repo/proj/Nested/");

  struct Case {
    std::string action, path;
    bool removeDeploy;
    int code;
    std::string description;
  };
  for (const Case& c : std::vector<Case>{
           {"deploy_prod", "MyApp", false, 1, "Unsupported action: deploy_prod"},
           {"build_ios", "  ", false, 2, "Missing projectPath"},
           {"build_ios", "Nested", true, 3, "deploy.sh not found in repoRoot: " + root_ + "/repo"},
           {"build_ios", "Foo", false, 12, "Project path does not exist: Foo"},
       }) {
    if (c.removeDeploy) fs::remove(root_ + "/repo/deploy.sh");
    auto res = r.resolveExecution(c.action, c.path);
    ASSERT_FALSE(res) << c.action << " " << c.path;
    EXPECT_EQ(res.error().code, c.code);
    EXPECT_EQ(res.error().description, c.description);
    if (c.removeDeploy) std::ofstream(root_ + "/repo/deploy.sh") << "#!/bin/sh\n";
  }
}

TEST_F(ResolverTest, ShellResolution) {
  auto r = resolver();
  auto res = r.resolveShellExecution("ls {{projectArg}} && echo it's", "Direct");
  ASSERT_TRUE(res) << res.error().description;
  EXPECT_EQ(res->workingDir, root_ + "/repo/Direct");
  EXPECT_EQ(res->shell,
            "export PATH=\"/opt/homebrew/bin:/usr/local/bin:$HOME/.local/bin:$HOME/bin:$HOME/.claude/bin:$PATH\"; "
            "export TARNWICK_REPO_ROOT='" + root_ + "/repo'; export TARNWICK_CREATE_PROJECT_ROOT='" + root_ +
                "/abs'; ls 'Direct' && echo it's");
  profile_.createProjectRoot.reset();
  auto noRoot = r.resolveShellExecution("true", "Direct");
  ASSERT_TRUE(noRoot);
  EXPECT_NE(noRoot->shell.find("export TARNWICK_CREATE_PROJECT_ROOT=''; true"), std::string::npos);

  auto empty = r.resolveShellExecution(" \n", "Direct");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code, 9);
  EXPECT_EQ(empty.error().description, "shell action requires non-empty command");
  auto missing = r.resolveShellExecution("ls", "Nowhere");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, 12);
}

TEST_F(ResolverTest, ShellCommandRunsWithItsExports) {
  auto r = resolver();
  auto res = r.resolveShellExecution("printf '%s|%s|%s' \"$TARNWICK_REPO_ROOT\" {{projectArg}} \"$PWD\" > out.txt",
                                     "Direct");
  ASSERT_TRUE(res);
  std::string cmd = "cd " + shellQuote(res->workingDir) + " && /bin/zsh -c " + shellQuote(res->shell);
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto text = readFile(root_ + "/repo/Direct/out.txt");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, root_ + "/repo|Direct|" + root_ + "/repo/Direct");
}

TEST_F(ResolverTest, AITaskResolution) {
  auto r = resolver();
  auto plan = r.resolveAITaskExecution(std::nullopt, "PLAN ", std::nullopt, "Direct", "it's broken");
  ASSERT_TRUE(plan) << plan.error().description;
  EXPECT_EQ(plan->workingDir, root_ + "/repo/Direct");
  std::string scoped = shellQuote(workspaceScopedPrompt("Direct", "it's broken"));
  EXPECT_EQ(plan->shell, "codex exec --full-auto --json " + scoped + " in 'Direct'");
  EXPECT_NE(plan->shell.find("it'\"'\"'s broken'"), std::string::npos);
  EXPECT_EQ(diag_.back(), "resolveAITaskExecution projectPath=Direct workspace=" + root_ + "/repo/Direct mode=plan");

  auto claude = r.resolveAITaskExecution(" claude", "apply", "none", "Direct", "go");
  ASSERT_TRUE(claude);
  EXPECT_EQ(claude->shell, "claude -p --verbose " + shellQuote(workspaceScopedPrompt("Direct", "go")));

  auto apply = r.resolveAITaskExecution("codex", "apply", "on_request", "Direct", "go");
  ASSERT_TRUE(apply);
  std::string schema = root_ + "/tmp/tarnwick-codex-response-schema.json";
  EXPECT_EQ(apply->shell, "codex exec -s workspace-write -c 'approval_policy=\"never\"' --json --output-schema '" + schema +
                              "' --skip-git-repo-check --color never " +
                              shellQuote(std::string(kCodexExecutionPreamble) + workspaceScopedPrompt("Direct", "go")));

  struct Case {
    std::string mode, path, prompt;
    int code;
    std::string description;
  };
  for (const Case& c : std::vector<Case>{{"review", "Direct", "go", 4, "Unsupported mode: review"},
                                         {" Review ", "", "", 4, "Unsupported mode:  Review "},
                                         {"plan", " ", "go", 5, "Missing projectPath"},
                                         {"apply", "Direct", "\n", 6, "Missing prompt"},
                                         {"plan", "Foo", "go", 12, "Project path does not exist: Foo"}}) {
    auto res = r.resolveAITaskExecution(std::nullopt, c.mode, std::nullopt, c.path, c.prompt);
    ASSERT_FALSE(res) << c.mode;
    EXPECT_EQ(res.error().code, c.code);
    EXPECT_EQ(res.error().description, c.description);
  }
}

TEST_F(ResolverTest, CodexTemplatesAndModelOption) {
  auto r = resolver();
  std::string schema = "'" + root_ + "/tmp/tarnwick-codex-response-schema.json'";
  EXPECT_EQ(r.codexModelOption(), "");
  EXPECT_EQ(r.codexExecCommandTemplate(std::nullopt, std::nullopt),
            "codex -a on-request exec --json --output-schema " + schema +
                " --skip-git-repo-check --color never {{prompt}}");
  EXPECT_EQ(r.codexExecCommandTemplate("none", ""),
            "codex exec -s workspace-write -c 'approval_policy=\"never\"' --json --output-schema " + schema +
                " --skip-git-repo-check --color never {{prompt}}");

  env_["CODEX_MODEL"] = "fallback";
  EXPECT_EQ(r.codexModelOption(), "--model 'fallback'");
  env_["TARNWICK_CODEX_MODEL"] = " preferred ";
  EXPECT_EQ(r.codexModelOption(), "--model 'preferred'");
  storedModel_ = "o3 mini";
  EXPECT_EQ(r.codexExecCommandTemplate("on_request", "thread-1"),
            "codex -a on-request exec --model 'o3 mini' resume --json --output-schema " + schema +
                " --skip-git-repo-check 'thread-1' {{prompt}}");
}

TEST_F(ResolverTest, SchemaFileIsWrittenAndRestored) {
  auto r = resolver();
  std::string path = r.codexResponseSchemaPath();
  EXPECT_EQ(path, root_ + "/tmp/tarnwick-codex-response-schema.json");
  EXPECT_EQ(readFile(path).value(), kCodexResponseSchema);
  ASSERT_TRUE(writeFileAtomic(path, "{}"));
  r.codexResponseSchemaPath();
  EXPECT_EQ(readFile(path).value(), kCodexResponseSchema);
}

TEST_F(ResolverTest, RefreshAfterShellTaskInProjectFolder) {
  auto r = resolver();
  EXPECT_TRUE(r.shouldRefreshCapabilitiesAfterShellTask(root_ + "/abs/"));
  EXPECT_TRUE(r.shouldRefreshCapabilitiesAfterShellTask(root_ + "/abs/Outside/.."));
  EXPECT_FALSE(r.shouldRefreshCapabilitiesAfterShellTask(root_ + "/abs/Outside"));
  profile_.createProjectRoot.reset();
  EXPECT_FALSE(r.shouldRefreshCapabilitiesAfterShellTask(root_ + "/abs"));
}

}  // namespace
}  // namespace tarn::agent
