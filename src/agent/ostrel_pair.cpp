// ostrel-pair: prints the pairing QR code in the terminal, followed by the same details as
// text, so that a phone can pair with an agent on a host reached over SSH. It reads the
// agent's settings and never writes them; the token appears only inside the QR code (or
// the --json payload the user asked for).
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/base/agent_log.h"
#include "agent/base/settings_store.h"
#include "agent/desktop/pairing.h"
#include "agent/desktop/qr_code.h"
#include "agent/exec/shell_environment.h"
#include "common/strings.h"
#include "net/server_tls.h"

using namespace tarn::agent;
using tarn::trimView;

namespace {

constexpr const char* kUsage =
    "Usage: ostrel-pair [--json] [--cert FILE] [--light-on-dark]\n"
    "\n"
    "Prints the code a phone scans to pair with this machine's agent, then the same\n"
    "details as text. Run it in the terminal of the user the agent runs as.\n"
    "\n"
    "  --json           print the pairing payload as one line of JSON instead (it holds\n"
    "                   the whole token: keep it out of logs and shared places)\n"
    "  --cert FILE      pin this PEM certificate of the coordinator in the payload\n"
    "                   (default: the local coordinator's certificate, when it has one)\n"
    "  --light-on-dark  for a terminal with light text on a dark background\n"
    "  -h, --help       show this text\n";

struct Options {
  bool json = false;
  bool lightOnDark = false;
  std::optional<std::string> certPath;
};

void out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }
void err(std::string_view text) {
  std::string line = "ostrel-pair: " + std::string(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Nothing when the program should stop with `exitCode`.
std::optional<Options> parse(const std::vector<std::string_view>& args, int& exitCode) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "-h" || arg == "--help") {
      out(kUsage);
      exitCode = 0;
      return std::nullopt;
    }
    if (arg == "--json") {
      options.json = true;
    } else if (arg == "--light-on-dark") {
      options.lightOnDark = true;
    } else if (arg == "--cert" || arg.starts_with("--cert=")) {
      std::string_view value;
      if (arg == "--cert") {
        if (i + 1 == args.size()) {
          err("--cert needs the path of a PEM certificate");
          exitCode = 2;
          return std::nullopt;
        }
        value = args[++i];
      } else {
        value = arg.substr(7);
      }
      if (value.empty()) {
        err("--cert needs the path of a PEM certificate");
        exitCode = 2;
        return std::nullopt;
      }
      options.certPath = std::string(value);
    } else {
      err("unknown option " + std::string(arg) + " (see --help)");
      exitCode = 2;
      return std::nullopt;
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  int exitCode = 0;
  auto options = parse(std::vector<std::string_view>(argv + 1, argv + argc), exitCode);
  if (!options) return exitCode;

  EnvironmentMap env = ShellEnvironment::current();
  auto getenv = ShellEnvironment::lookupIn(env);
  // The agent's log file gets this program's lines; the terminal gets only the code and
  // the details.
  OstrelLog log(OstrelLog::defaultPath(getenv), [](std::string_view) {});
  const std::string settingsPath = SettingsStore::defaultPath(getenv);
  auto stored = SettingsStore::open(settingsPath, [&log](std::string_view line) {
    log.write(line);
    err(line);
  });

  // Read from a copy in memory: reading the agent id may normalise it, and this program
  // leaves writing the settings to the agent.
  SettingsStore settings;
  if (auto v = stored->string("agentId")) settings.set("agentId", *v);
  if (auto v = stored->string("token")) settings.set("token", *v);
  if (auto v = stored->integer("serverPort")) settings.setInteger("serverPort", *v);

  if (!settings.has("agentId")) {
    err("the agent has no settings in " + settingsPath +
        " yet; start TarnwickMacAgent once (it makes its id and token), then run ostrel-pair again");
    return 1;
  }

  PairingSources sources;
  if (options->certPath) {
    auto fingerprint = tarn::net::pemCertificateFingerprint(*options->certPath);
    if (!fingerprint) {
      err("--cert " + *options->certPath + ": " + fingerprint.error().message);
      return 2;
    }
    sources.certSHA256 = [value = *fingerprint] { return value; };
  }

  if (trimView(settings.string("token").value_or("")).empty()) {
    err("no token is stored in " + settingsPath +
        "; start TarnwickMacAgent once (it makes one) or set TARNWICK_SHARED_TOKEN for it, then run "
        "ostrel-pair again");
    out(pairingDetails(std::nullopt, settings, log) + "\n");
    return 1;
  }

  auto payload = currentPairingPayload(settings, env, log, sources);
  const std::string details = pairingDetails(payload, settings, log) + "\n";
  if (!payload) {
    err("LAN IP was not detected. Use the connection details below and enter them manually on iPhone.");
    out(details);
    return 1;
  }
  const std::string encoded = encodePairingPayload(*payload);
  if (options->json) {
    out(encoded + "\n");
    return 0;
  }
  auto code = encodeQRCode(encoded);
  if (!code) {
    err("QR unavailable");
    out(details);
    return 1;
  }
  out(renderQRCodeForTerminal(*code, options->lightOnDark));
  out("\n");
  out(details);
  if (!payload->certSHA256.empty()) out("Certificate SHA-256: " + payload->certSHA256 + "\n");
  return 0;
}
