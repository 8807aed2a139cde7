// PermitBroker's input: lines of JSON-RPC from the AI tool.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "common/json.h"
#include "permit_broker/permit_broker.h"

using namespace tarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  std::ostringstream out, diag;
  // The phone's answer, without a network: approve tools with even-length names.
  permit::PermitBroker broker(
      [](const std::string& toolName, const json::object&) { return toolName.size() % 2 == 0; }, out, diag);
  broker.run(in);
  // Every answer is one line of JSON.
  std::istringstream answers(out.str());
  std::string line;
  while (std::getline(answers, line)) {
    if (!parseJSON(line)) std::abort();
  }
  return 0;
}
