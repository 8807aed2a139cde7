#include "net/listen_address.h"

#include <gtest/gtest.h>

namespace tarn::net {
namespace {

TEST(ListenAddress, SplitsHostAndPort) {
  struct Case {
    std::string address, host, port;
  } cases[] = {
      {"127.0.0.1:8080", "127.0.0.1", "8080"},
      {":9000", "", "9000"},
      {"[::1]:443", "::1", "443"},
      {"[]:80", "", "80"},
      {"localhost:", "localhost", ""},
      {"example.test:http", "example.test", "http"},
  };
  for (const auto& c : cases) {
    auto hp = splitHostPort(c.address);
    ASSERT_TRUE(hp) << c.address << ": " << hp.error().message;
    EXPECT_EQ(hp->host, c.host) << c.address;
    EXPECT_EQ(hp->port, c.port) << c.address;
  }
}

TEST(ListenAddress, RefusesMalformedAddresses) {
  struct Case {
    std::string address, why;
  } cases[] = {
      {"127.0.0.1", "missing port in address"},
      {"::1:8080", "too many colons in address"},
      {"[::1]x:8080", "missing port in address"},
      {"[::1]", "missing port in address"},
      {"[::1]:80:80", "too many colons in address"},
      {"a]:8080", "unexpected ']' in address"},
      {"a[b:8080", "unexpected '[' in address"},
      {"[::1:8080", "missing ']' in address"},
  };
  for (const auto& c : cases) {
    auto hp = splitHostPort(c.address);
    ASSERT_FALSE(hp) << c.address;
    EXPECT_EQ(hp.error().message, "listen tcp: address " + c.address + ": " + c.why);
  }
}

TEST(ListenAddress, ReadsPortsAndServiceNames) {
  EXPECT_EQ(parsePort("").value(), 0);
  EXPECT_EQ(parsePort("65535").value(), 65535);
  EXPECT_EQ(parsePort("0080").value(), 80);
  EXPECT_FALSE(parsePort("65536"));
  EXPECT_FALSE(parsePort("123456"));
  auto unknown = parsePort("no-such-service-x");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "listen tcp: lookup tcp/no-such-service-x: unknown port");
}

TEST(ListenAddress, JoinsIPv6HostsInBrackets) {
  EXPECT_EQ(joinHostPort("::1", 80), "[::1]:80");
  EXPECT_EQ(joinHostPort("127.0.0.1", 80), "127.0.0.1:80");
}

}  // namespace
}  // namespace tarn::net
