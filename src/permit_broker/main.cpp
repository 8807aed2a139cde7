// PermitBroker: started by an AI command-line tool as its MCP permission server.
#include <csignal>
#include <iostream>

#include "permit_broker/permit_broker.h"

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  std::ios::sync_with_stdio(false);
  auto config = tarn::permit::BrokerConfig::fromEnvironment();
  tarn::permit::PermitBroker broker(
      [config](const std::string& toolName, const tarn::json::object& toolInput) {
        return tarn::permit::requestApproval(config, toolName, toolInput);
      },
      std::cout, std::cerr);
  broker.run(std::cin);
  return 0;
}
