// SPDX-License-Identifier: MIT
#pragma once

// Watches a private bus as a D-Bus monitor and records every call made to the geolocation
// interface, by anyone: what get.cgi sent, whether or not a service received or logged it.

#include <gio/gio.h>

#include <memory>
#include <string>
#include <vector>

namespace geo_test {

class BusMonitor {
public:
  explicit BusMonitor(const std::string &address);
  ~BusMonitor();
  BusMonitor(const BusMonitor &) = delete;
  BusMonitor &operator=(const BusMonitor &) = delete;

  // The members of com.kelm.GeoLocation1 called so far, in the order the bus took them. Every
  // call that the bus took before this is called is included (a marker call closes the list).
  std::vector<std::string> calls();

  struct State;

private:
  GDBusConnection *monitor_ = nullptr;
  GDBusConnection *probe_ = nullptr; // sends the marker calls
  std::shared_ptr<State> state_;
};

} // namespace geo_test
