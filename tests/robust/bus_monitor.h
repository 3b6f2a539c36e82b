// SPDX-License-Identifier: MIT
#pragma once

// Watches a private bus as a D-Bus monitor and records every call made to the geolocation
// interface, by anyone: what get.cgi sent, whether or not a service received or logged it;
// and every message of the bus, to count what a request exchanges.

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

  // A message between two other peers, or from a peer to all: "" where the message has none.
  struct Message
  {
    std::string type; // "call", "return", "error" or "signal"
    std::string sender, destination, interface, member;
    guint32 serial = 0, reply_serial = 0; // the sender's serial; that of the call answered
  };
  // Every message the bus passed between other peers (the monitor's own marker calls left
  // out), in the order it took them, as calls() sees them.
  std::vector<Message> messages();

  struct State;

private:
  GDBusConnection *monitor_ = nullptr;
  GDBusConnection *probe_ = nullptr; // sends the marker calls
  std::shared_ptr<State> state_;
};

} // namespace geo_test
