// SPDX-License-Identifier: MIT
// What one request costs on the bus: every message get.cgi sends or is sent, as a bus monitor
// sees them. A request connects, makes the proxy (which watches the service's name and asks
// for its owner), reads the properties once and, for a write, makes its calls. It subscribes
// to no signal of the service, so none reaches it. The counts are in docs/benchmark.md.

#include "bus_monitor.h"
#include "harness.h"

#include <algorithm>

namespace geo_test {
namespace {

using Message = BusMonitor::Message;

// What the bus itself exchanges with every request, in this order: the connection's name,
// the proxy's watch of the service's name (AddMatch) and its owner.
const std::vector<std::string> kBusCalls = {
    "org.freedesktop.DBus.Hello", "org.freedesktop.DBus.AddMatch",
    "org.freedesktop.DBus.StartServiceByName", "org.freedesktop.DBus.GetNameOwner",
    "org.freedesktop.DBus.Properties.GetAll"};

class BusCost : public E2eTest {
protected:
  void TearDown() override
  {
    monitor_.reset();
    E2eTest::TearDown();
  }

  // Runs the request; the messages it sent or was sent, and its calls among them.
  std::vector<Message> exchanged(const CgiRequest &request, std::vector<std::string> *ret_calls)
  {
    monitor_.emplace(bus_->address());
    CgiResult result = run(request);
    EXPECT_EQ(result.status, 0) << result.out;
    std::vector<Message> all = monitor_->messages();
    monitor_.reset();
    // The bus names a new connection in its answer to Hello, the first answer it sends.
    std::string cgi;
    for (const Message &m : all)
      if (cgi.empty() && m.type == "return" && m.sender == "org.freedesktop.DBus")
        cgi = m.destination;
    std::vector<Message> own;
    ret_calls->clear();
    // The proxy's release sends a RemoveMatch that gets out only when GDBus's thread is
    // quicker than the process's exit; it and its answer are left out.
    std::vector<guint32> remove_match;
    for (const Message &m : all) {
      if (m.sender != cgi && m.destination != cgi)
        continue;
      if (m.sender == cgi && m.member == "RemoveMatch") {
        remove_match.push_back(m.serial);
        continue;
      }
      if (m.destination == cgi && m.type == "return" &&
          std::find(remove_match.begin(), remove_match.end(), m.reply_serial) != remove_match.end())
        continue;
      own.push_back(m);
      if (m.type == "call")
        ret_calls->push_back(m.interface + "." + m.member);
    }
    return own;
  }

  std::optional<BusMonitor> monitor_;
};

TEST_F(BusCost, ARequestExchangesOnlyWhatItNeeds)
{
  start_service();
  std::vector<std::string> calls;
  // Five calls and their answers, the bus's NameAcquired and NameLost, and nothing else.
  std::vector<Message> read = exchanged({.arg0 = "get.cgi"}, &calls);
  EXPECT_EQ(calls, kBusCalls);
  EXPECT_EQ(read.size(), 12u);

  std::vector<std::string> write_calls = kBusCalls;
  for (const char *setter : {"SetGeoLocationPos", "SetGeoLocationHeading", "SetGeoLocationText",
                             "SetGeoLocationValidPos", "SetGeoLocationValidHeading"})
    write_calls.push_back(std::string("com.kelm.GeoLocation1.") + setter);
  std::vector<Message> write = exchanged(
      {.arg0 = "set.cgi",
       .query = "lat=45.5&lng=012.5&heading=90&text=hi&valid_pos=true&valid_heading=true"},
      &calls);
  EXPECT_EQ(calls, write_calls);
  EXPECT_EQ(write.size(), 22u);
  for (const Message &m : write)
    EXPECT_NE(m.type + m.member, "signalPropertiesChanged");
}

// A resident get.cgi keeps its connection: past its first request, a request makes only the
// calls its flow needs, a read the one GetAll, with nothing asked of the bus besides.
class ResidentBusCost : public BusCost {
protected:
  void SetUp() override
  {
    front_ = Front::kResident;
    BusCost::SetUp();
  }

  // Every call the bus took while `request` was served, by anyone.
  std::vector<std::string> calls_during(const CgiRequest &request)
  {
    monitor_.emplace(bus_->address());
    CgiResult result = run(request);
    EXPECT_EQ(result.status, 0) << result.out;
    std::vector<std::string> calls;
    for (const Message &m : monitor_->messages())
      if (m.type == "call")
        calls.push_back(m.interface + "." + m.member);
    monitor_.reset();
    return calls;
  }
};

TEST_F(ResidentBusCost, ARequestMakesOnlyTheCallsOfItsFlow)
{
  start_service();
  const CgiRequest read = {.arg0 = "get.cgi"};
  EXPECT_EQ(run(read).status, 0); // starts the resident get.cgi, which connects
  const std::vector<std::string> get_all = {"org.freedesktop.DBus.Properties.GetAll"};
  for (int i = 0; i < 2; i++)
    EXPECT_EQ(calls_during(read), get_all);
  std::vector<std::string> write = get_all;
  write.push_back("com.kelm.GeoLocation1.SetGeoLocationHeading");
  EXPECT_EQ(calls_during({.arg0 = "set.cgi", .query = "heading=90"}), write);
}

} // namespace
} // namespace geo_test
