// SPDX-License-Identifier: MIT
// The host a client address counts as: every spelling of one host is one text.

#include "request/client_host.h"

#include <gtest/gtest.h>

namespace {

TEST(ClientHost, EverySpellingOfAHostIsOneText)
{
  struct Case
  {
    const char *address; // nullptr: none given
    const char *host;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::ffff:127.0.0.1", "127.0.0.1"},
      {"::FFFF:127.0.0.1", "127.0.0.1"},
      {"::ffff:7f00:1", "127.0.0.1"},
      {"0:0:0:0:0:ffff:7f00:0001", "127.0.0.1"},
      {"2001:db8::1", "2001:db8::/64"},
      {"2001:DB8::1", "2001:db8::/64"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::/64"},
      {"2001:db8::8", "2001:db8::/64"},
      {"2001:db8::ffff:ffff:ffff:ffff", "2001:db8::/64"},
      {"2001:db8:0:1::1", "2001:db8:0:1::/64"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"fe80::1%eth0", "fe80::/64"},
      {"fe80::1%1", "fe80::/64"},
      {"::1", "::/64"},
      {"10.0.0.1", "10.0.0.1"},
      // Not addresses: one share for all of them.
      {nullptr, ""},
      {"", ""},
      {"localhost", ""},
      {"127.0.0.1 ", ""},
      {"127.1", ""},
      {"010.0.0.1", ""},
      {"[::1]", ""},
      {"2001:db8::1::2", ""},
      {"%eth0", ""},
      {"1111:2222:3333:4444:5555:6666:7777:8888:9999:0000:1111:2222", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.address != nullptr ? c.address : "(none)");
    g_autofree gchar *host = geo_client_host(c.address);
    EXPECT_STREQ(host, c.host);
  }
}

} // namespace
