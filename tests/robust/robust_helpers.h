// SPDX-License-Identifier: MIT
#pragma once

// Small helpers of the robustness tests: a peer connection of our own to a private bus, and
// the store file as it is.

#include <gio/gio.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <unistd.h>

namespace geo_test {

// A message bus connection to `address`, made as GIO makes get.cgi's: NULL with `error` set
// when it cannot be made.
inline GDBusConnection *
connect_to_bus(const std::string &address, GError **error)
{
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error);
}

// The content of the store file; nullopt when there is none.
inline std::optional<std::string>
store_content(const std::string &path)
{
  if (access(path.c_str(), F_OK) != 0)
    return std::nullopt;
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

} // namespace geo_test
