// SPDX-License-Identifier: MIT
// Faults of the bus and the service, end to end: the document and exit status that get.cgi
// answers with, and what it sent. A bus monitor sees every call get.cgi made, received or
// not; the stand-in's log shows what the service received. Error replies on every setter of a
// full request are covered by the write tests; these cover what they do not.

#include "bus_monitor.h"
#include "harness.h"
#include "robust_helpers.h"
#include "setter_calls.h"

#include <gio/gio.h>

#include <chrono>
#include <future>
#include <thread>
#include <unistd.h>

namespace geo_test {
namespace {

const std::string kFullWrite =
    "lat=45.5&lng=012.5&heading=90&text=hi&valid_pos=true&valid_heading=true";
const char *const kSetters[] = {"SetGeoLocationPos", "SetGeoLocationHeading", "SetGeoLocationText",
                                "SetGeoLocationValidPos", "SetGeoLocationValidHeading"};

std::vector<std::string>
full_write_calls()
{
  return {position_call(12.5, 45.5), heading_call(90.0), text_call("hi"), valid_pos_call(true),
          valid_heading_call(true)};
}

const std::string kStore0 = "[ISO_FORMAT]\nformat=0\n";

std::string
internal_error(const std::string &message)
{
  return error_response(3, "Internal error: " + xml_escaped(message));
}

// What GIO says when it cannot open a message bus connection to `address`: what get.cgi
// must pass on, word for word.
std::string
gio_connect_message(const std::string &address)
{
  GError *error = nullptr;
  GDBusConnection *connection = connect_to_bus(address, &error);
  if (connection != nullptr) {
    g_object_unref(connection);
    ADD_FAILURE() << address << " is reachable after all";
    return "";
  }
  std::string message = error->message;
  g_error_free(error);
  return message;
}

class Faults : public E2eTest {
protected:
  void TearDown() override
  {
    monitor_.reset();
    E2eTest::TearDown();
  }

  // Runs a request and checks its document and that its exit status is its code.
  void expect_answer(const CgiRequest &request, const std::string &document, int status)
  {
    CgiResult result = run(request);
    EXPECT_EQ(result.out, document);
    EXPECT_EQ(result.status, status);
  }

  std::optional<BusMonitor> monitor_;
};

CgiRequest
full_write()
{
  return {.arg0 = "set.cgi", .query = kFullWrite};
}

TEST_F(Faults, MissingBusIsAnInternalErrorWithGiosMessage)
{
  start_service();
  monitor_.emplace(bus_->address());
  const std::string dir = store_dir();
  write_file(dir + "/plain-file", "not a socket\n");
  const std::string addresses[] = {
      "unix:path=" + dir + "/no-such-socket",
      "unix:path=" + dir + "/plain-file",
      "unix:path=" + dir,
      "unix:abstract=geo-test-nobody-listens-" + std::to_string(getpid()),
      "tcp:host=127.0.0.1,port=1",
      "no-such-transport:",
      "unix:path=" + dir + "/a,b=c", // malformed: a second key without its own entry
  };
  for (const std::string &address : addresses) {
    SCOPED_TRACE(address);
    const std::string document = internal_error(gio_connect_message(address));
    for (CgiRequest request : {CgiRequest{.arg0 = "get.cgi"}, full_write()}) {
      request.env["DBUS_SYSTEM_BUS_ADDRESS"] = address;
      expect_answer(request, document, 3);
    }
  }
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(monitor_->calls().empty());
}

TEST_F(Faults, ServiceAbsentFromTheBusIsAnInternalErrorAndNothingIsSent)
{
  monitor_.emplace(bus_->address());
  const std::string document =
      internal_error("The geolocation service com.kelm.GeoLocation1 is not on the bus");
  expect_answer({.arg0 = "get.cgi"}, document, 3);
  expect_answer(full_write(), document, 3);
  EXPECT_TRUE(monitor_->calls().empty());
  EXPECT_FALSE(store_content(store_path()));
}

// A peer that owns the service's name but serves nothing there: GDBus answers every call
// to it with an error.
class NameSquatter {
public:
  explicit NameSquatter(const std::string &address)
  {
    GError *error = nullptr;
    connection_ = connect_to_bus(address, &error);
    if (connection_ == nullptr) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      return;
    }
    GVariant *reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "com.kelm.GeoLocation1", 4u /* do not queue */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply == nullptr) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      return;
    }
    guint32 outcome = 0;
    g_variant_get(reply, "(u)", &outcome);
    g_variant_unref(reply);
    EXPECT_EQ(outcome, 1u) << "the name was not ours";
  }
  ~NameSquatter()
  {
    if (connection_ != nullptr) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
  }

private:
  GDBusConnection *connection_ = nullptr;
};

// What a GDBus caller is told when it asks the squatter for the service's properties.
std::string
squatter_answer(const std::string &address)
{
  GError *error = nullptr;
  GDBusConnection *connection = connect_to_bus(address, &error);
  if (connection == nullptr) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return "";
  }
  GVariant *reply = g_dbus_connection_call_sync(
      connection, "com.kelm.GeoLocation1", "/com/kelm/GeoLocation1",
      "org.freedesktop.DBus.Properties", "GetAll", g_variant_new("(s)", "com.kelm.GeoLocation1"),
      nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  g_object_unref(connection);
  if (reply != nullptr) {
    g_variant_unref(reply);
    ADD_FAILURE() << "the squatter answered GetAll";
    return "";
  }
  std::string message = error->message;
  g_error_free(error);
  return message;
}

TEST_F(Faults, NameOwnedByAPeerWithoutTheServiceIsAnInternalErrorAndNothingIsSent)
{
  NameSquatter squatter(bus_->address());
  const std::string document = internal_error(squatter_answer(bus_->address()));
  monitor_.emplace(bus_->address());
  // Its properties cannot be read: that is a failure, not an empty record.
  expect_answer({.arg0 = "get.cgi"}, document, 3);
  expect_answer(full_write(), document, 3);
  expect_answer({.arg0 = "set.cgi", .query = "lat=45.5"}, document, 3);
  EXPECT_TRUE(monitor_->calls().empty());
  EXPECT_FALSE(store_content(store_path()));
}

TEST_F(Faults, ServiceExitingBeforeASetterEndsTheRequestThere)
{
  const std::vector<std::string> all = full_write_calls();
  for (size_t exiting = 0; exiting < all.size(); exiting++) {
    SCOPED_TRACE(kSetters[exiting]);
    unlink(store_path().c_str());
    start_service(std::string("[behaviour]\nexit_on=") + kSetters[exiting] + "\n");
    monitor_.emplace(bus_->address());
    expect_answer(full_write(),
                  internal_error("GDBus.Error:org.freedesktop.DBus.Error.NoReply: Message "
                                 "recipient disconnected from message bus without replying"),
                  3);
    EXPECT_EQ(service_->wait_exit(), 0);
    EXPECT_EQ(calls(), std::vector<std::string>(all.begin(), all.begin() + exiting + 1));
    EXPECT_EQ(monitor_->calls(), std::vector<std::string>(kSetters, kSetters + exiting + 1));
    // The notation is stored once the position was accepted, before the heading is sent.
    EXPECT_EQ(store_content(store_path()), exiting > 0 ? std::optional(kStore0) : std::nullopt);
  }
}

TEST_F(Faults, ErrorReplyEndsPartialRequestsAtThatSetter)
{
  struct Case
  {
    const char *name;
    std::string errors; // the [errors] group
    std::string query;
    std::vector<std::string> calls;
    std::string message; // GIO's, as the error document carries it unescaped
    std::optional<std::string> store;
  };
  const std::string long_message(2000, 'm');
  const Case cases[] = {
      {"the only setter",
       "SetGeoLocationValidHeading=com.kelm.GeoLocation1.Error.Busy:try later",
       "valid_heading=false",
       {valid_heading_call(false)},
       "GDBus.Error:com.kelm.GeoLocation1.Error.Busy: try later",
       std::nullopt},
      {"a lone coordinate",
       "SetGeoLocationPos=org.freedesktop.DBus.Error.AccessDenied:not for you",
       "lng=-0123015.5&heading=1",
       {position_call(-12.504305555555556, 0.0)},
       "GDBus.Error:org.freedesktop.DBus.Error.AccessDenied: not for you",
       std::nullopt},
      {"an empty message",
       "SetGeoLocationValidPos=com.kelm.GeoLocation1.Error.Refused:",
       "heading=7&valid_pos=false&valid_heading=true",
       {heading_call(7.0), valid_pos_call(false)},
       "GDBus.Error:com.kelm.GeoLocation1.Error.Refused: ",
       std::nullopt},
      {"a message with tab, line feed, apostrophe and UTF-8",
       "SetGeoLocationText=org.freedesktop.DBus.Error.InvalidArgs:bad\\targ\\n it's caf\xc3\xa9",
       "text=caf%C3%A9&valid_pos=true",
       {text_call("caf\xc3\xa9")},
       "GDBus.Error:org.freedesktop.DBus.Error.InvalidArgs: bad\targ\n it's caf\xc3\xa9",
       std::nullopt},
      {"two refusing setters, the first ends it",
       "SetGeoLocationHeading=com.kelm.GeoLocation1.Error.Refused:heading\n"
       "SetGeoLocationValidPos=com.kelm.GeoLocation1.Error.Refused:flag",
       kFullWrite,
       {position_call(12.5, 45.5), heading_call(90.0)},
       "GDBus.Error:com.kelm.GeoLocation1.Error.Refused: heading",
       kStore0},
      {"a long message, kept whole",
       "SetGeoLocationPos=com.kelm.GeoLocation1.Error.Refused:" + long_message,
       "lat=4530.5&lng=01200.25&text=x",
       {position_call(12.004166666666666, 45.50833333333333)},
       "GDBus.Error:com.kelm.GeoLocation1.Error.Refused: " + long_message,
       std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    unlink(store_path().c_str());
    start_service("[errors]\n" + c.errors + "\n");
    monitor_.emplace(bus_->address());
    expect_answer({.arg0 = "set.cgi", .query = c.query}, internal_error(c.message), 3);
    EXPECT_EQ(calls(), c.calls);
    // Nothing went out after the refused call, not even towards another peer.
    EXPECT_EQ(monitor_->calls().size(), c.calls.size());
    EXPECT_EQ(store_content(store_path()), c.store);
  }
}

TEST_F(Faults, SlowReplyWithinTheCallTimeoutStillSucceeds)
{
  // GDBus waits 25 s for a reply; a service that takes seconds is slow, not gone.
  start_service("[behaviour]\ndelay_ms=3000\n");
  expect_answer({.arg0 = "set.cgi", .query = "heading=90"}, success_response(), 0);
  EXPECT_EQ(calls(), std::vector<std::string>{heading_call(90.0)});
}

TEST_F(Faults, RepliesWithAndWithoutOutArgumentsAlike)
{
  for (const char *reply_args : {"false", "true"}) {
    SCOPED_TRACE(std::string("reply_args=") + reply_args);
    unlink(store_path().c_str());
    start_service(std::string("[behaviour]\nreply_args=") + reply_args + "\n");
    expect_answer(full_write(), success_response(), 0);
    EXPECT_EQ(calls(), full_write_calls());
    EXPECT_EQ(store_content(store_path()), kStore0);
  }
}

TEST_F(Faults, BusVanishingDuringACallIsAnInternalError)
{
  // The reply would come long after the bus is gone.
  start_service("[behaviour]\ndelay_ms=60000\n");
  std::future<CgiResult> answer =
      std::async(std::launch::async, [this] { return run(full_write()); });
  // Bounds only a hang: the call is normally logged within milliseconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (calls().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(calls(), std::vector<std::string>{position_call(12.5, 45.5)});
  bus_.reset();
  CgiResult result = answer.get();
  EXPECT_EQ(result.out, internal_error("The connection is closed"));
  EXPECT_EQ(result.status, 3);
  EXPECT_FALSE(store_content(store_path()));
}

} // namespace
} // namespace geo_test
