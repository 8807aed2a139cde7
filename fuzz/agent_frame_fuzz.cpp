// An agent's frame as the coordinator reads it: JSON text, then the loose report rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json.h"
#include "server/agents/wire.h"

using namespace tarn;
using namespace tarn::server;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parseJSON(text);
  if (!parsed || !parsed->is_object()) return 0;
  const json::object& report = parsed->as_object();
  ReportReader r(report);
  (void)r.str("type");
  (void)r.raw("taskId");
  (void)r.integer("exitCode");
  (void)r.boolean("ok");
  (void)r.strings("lines");
  (void)r.powerStatus("power");
  (void)capabilitiesFromReport(report);
  for (const auto& kv : report) {
    (void)boolFromAny(&kv.value());
    (void)stringSliceFromAny(&kv.value());
    (void)agentPowerStatusFromAny(&kv.value());
  }
  // Whatever came in, what we send back is well-formed JSON.
  AgentCommand cmd{r.raw("type"), r.raw("taskId"), report};
  if (!parseJSON(encodeCommand(cmd))) std::abort();
  return 0;
}
