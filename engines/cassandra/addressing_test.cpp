/*
 * Checks contact_points with the default port 9042, including bracketed and bare IPv6 addresses,
 * blank pieces, and ports that are not numbers or exceed 16 bits, which are kept as host text and
 * get the default appended.
 */
#include "engines/cassandra/addressing.h"

#include <gtest/gtest.h>

namespace zv::engines::cassandra {
namespace {

TEST(CqlContactPoints, PortsAreAddedWhereMissing) {
  using V = std::vector<std::string>;
  const struct {
    std::string_view hosts;
    V want;
  } cases[] = {
      {"a, b:9043", {"a:9042", "b:9043"}},
      {"fe80::1", {"[fe80::1]:9042"}},
      {"[fe80::1]:9050", {"[fe80::1]:9050"}},
      {"[fe80::1]", {"[fe80::1]:9042"}},
      {"h:x", {"h:x:9042"}},
      {"h:+9050", {"h:+9050"}},
      {"h:70000", {"h:70000:9042"}},
      {"", {}},
      {"a,", {"a:9042"}},
      {" localhost , h2 ", {"localhost:9042", "h2:9042"}},
  };
  for (const auto& c : cases) EXPECT_EQ(contact_points(c.hosts, 9042), c.want) << c.hosts;
}

}  // namespace
}  // namespace zv::engines::cassandra
