// SPDX-License-Identifier: MIT
#include "request/client_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>

#include <string_view>

// Cuts off any zone, then tries the rest as IPv4 and, failing that, as IPv6; the caller frees the
// returned text.
gchar *
geo_client_host(const gchar *address)
{
  std::string_view text = address != nullptr ? address : "";
  /* "fe80::1%eth0": the zone names the interface the address came in on, not the host. */
  text = text.substr(0, text.find('%'));
  // The limit counts the closing NUL, so at most 45 characters pass and the terminator still fits
  // in the buffer.
  if (text.size() >= INET6_ADDRSTRLEN)
    return g_strdup("");
  gchar plain[INET6_ADDRSTRLEN];
  memcpy(plain, text.data(), text.size());
  plain[text.size()] = '\0';

  gchar shown[INET6_ADDRSTRLEN];
  struct in_addr v4;
  if (inet_pton(AF_INET, plain, &v4) == 1)
    return g_strdup(inet_ntop(AF_INET, &v4, shown, sizeof shown));
  struct in6_addr v6;
  if (inet_pton(AF_INET6, plain, &v6) != 1)
    return g_strdup("");
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    // The last four bytes are already in network order, as inet_ntop() expects.
    memcpy(&v4, &v6.s6_addr[12], sizeof v4);
    return g_strdup(inet_ntop(AF_INET, &v4, shown, sizeof shown));
  }
  // Zeroing the low 64 bits makes 2001:db8::1 and 2001:db8::2 both "2001:db8::/64".
  memset(&v6.s6_addr[8], 0, 8);
  return g_strdup_printf("%s/64", inet_ntop(AF_INET6, &v6, shown, sizeof shown));
}
