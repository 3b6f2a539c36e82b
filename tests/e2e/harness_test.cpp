// SPDX-License-Identifier: MIT
// The stand-in service itself, on a private bus: what it publishes, what it logs, how it
// answers. The tests of get.cgi rely on each of these.

#include "harness.h"

#include <gio/gio.h>

#include <pwd.h>
#include <unistd.h>

#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace geo_test {
namespace {

// This string is both bus name and interface name. The expected signals, some error names and the
// gdbus call below spell it out again, so a change here has to be made there too.
const char *const kName = "com.kelm.GeoLocation1";
const char *const kPath = "/com/kelm/GeoLocation1";
const char *const kInterface = "com.kelm.GeoLocation1";

// Property name to "type value", e.g. "d 45.5".
using Properties = std::map<std::string, std::string>;

// These values must agree with kDefaultGroup below: tests start the service from that group and
// compare what it publishes with this map. The value part is GVariant's own text, so a double zero
// is "0.0" and an empty string is two single quotes.
const Properties kDefaults = {
    {"heading", "d 0.0"}, {"latitude", "d 0.0"},        {"longitude", "d 0.0"},
    {"text", "s ''"},     {"valid_heading", "b false"}, {"valid_pos", "b false"},
};

// A config publishes only the properties it lists: these are the defaults, listed.
const std::string kDefaultGroup = "[properties]\n"
                                  "longitude=0.0\n"
                                  "latitude=0.0\n"
                                  "heading=0.0\n"
                                  "text=''\n"
                                  "valid_pos=false\n"
                                  "valid_heading=false\n";

// FALSE leaves out type annotations, so an int32 90 prints as plain 90. That is why properties()
// puts the type string in front.
std::string
printed(GVariant *value)
{
  g_autofree gchar *text = g_variant_print(value, FALSE);
  // The returned std::string is built before g_autofree frees the buffer, so the caller holds its
  // own copy.
  return text;
}

// An error raised on the client's side, such as a call time-out, carries no D-Bus name and gives
// the empty string. A test that expects a name therefore also proves that the answer came over the
// bus.
std::string
remote_error_name(const GError *error)
{
  g_autofree gchar *name = g_dbus_error_get_remote_error(error);
  return name != nullptr ? name : "";
}

std::string
remote_error_message(const GError *error)
{
  // Stripping rewrites the message in place. Working on a copy keeps the caller's error whole,
  // because its name may still be read from the prefix and its message printed.
  // "GDBus.Error:org.example.Failed: no <get>" comes back as "no <get>".
  g_autoptr(GError) copy = g_error_copy(error);
  g_dbus_error_strip_remote_error(copy);
  return copy->message;
}

// GDBus queues this callback on the default main context, which the tests run in take_signals()
// alone; the synchronous calls wait on a context of their own. So signals_ changes at known
// moments and needs no lock. The whole argument tuple is kept: interface, changed properties,
// invalidated names.
void
on_properties_changed(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
                      GVariant *parameters, gpointer user_data)
{
  static_cast<std::vector<std::string> *>(user_data)->push_back(printed(parameters));
}

// Gives each test its own bus and one client connection, while start() may replace the service
// several times on that bus. Tests make a call, then compare three views of it: the reply, the
// service's log through calls(), and the signals gathered by on_properties_changed. start() has to
// come before call(), properties() and take_signals(), as it makes the connection they depend on.
class StandinTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    bus_.emplace();
  }

  void TearDown() override
  {
    // GDBus gives no subscription the id 0, so 0 means that start() never got as far as
    // subscribing. Unsubscribing comes before the connection is released, since it needs the
    // connection.
    if (subscription_ != 0)
      g_dbus_connection_signal_unsubscribe(connection_, subscription_);
    // Also fine when no connection was made, as a null pointer is skipped. The order is clients
    // before daemon: this connection, then the service, then the bus both are connected to.
    g_clear_object(&connection_);
    service_.reset();
    bus_.reset();
  }

  // Starts the service (in place of the one before, on the same bus) and, the first time,
  // connects to the bus as its client, listening to its signals.
  void start(const std::string &config = "")
  {
    service_.reset();
    service_.emplace(*bus_, config);
    // Later starts keep the connection and its subscription, so a test can loop over configs and
    // still count signals in one list.
    if (connection_ != nullptr)
      return;
    g_autoptr(GError) error = nullptr;
    // MESSAGE_BUS_CONNECTION makes GDBus say Hello to the daemon and obtain a unique name. Without
    // it the connection would be treated as peer to peer, and calls could not be routed to kName.
    connection_ = g_dbus_connection_new_for_address_sync(
        bus_->address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection_ == nullptr)
      throw std::runtime_error(std::string("cannot connect to the private bus: ") + error->message);
    // The null sender matches any sender, so the subscription outlasts the replacement of one
    // service process by another. The callback gets the address of signals_, which is why
    // TearDown() unsubscribes before the fixture goes away.
    subscription_ = g_dbus_connection_signal_subscribe(
        connection_, nullptr, "org.freedesktop.DBus.Properties", "PropertiesChanged", kPath,
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_properties_changed, &signals_, nullptr);
  }

  // Takes over the floating reference of `args`, so a GVariant in a case table can be sent once.
  // The caller owns the reply; on failure it is null and `error` is set. No reply type is
  // demanded, so a test can look at whatever arguments come back. A time-out of -1 is GDBus's
  // default.
  GVariant *call(const char *interface, const char *method, GVariant *args, GError **error)
  {
    return g_dbus_connection_call_sync(connection_, kName, kPath, interface, method, args, nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error);
  }

  GVariant *call(const char *method, GVariant *args, GError **error)
  {
    return call(kInterface, method, args, error);
  }

  Properties properties()
  {
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply =
        call("org.freedesktop.DBus.Properties", "GetAll", g_variant_new("(s)", kInterface), &error);
    Properties result;
    // The empty map returned here could equal an expected empty set of properties, so the failure
    // is recorded separately and the test fails either way.
    if (reply == nullptr) {
      ADD_FAILURE() << "GetAll: " << error->message;
      return result;
    }
    g_autoptr(GVariantIter) iter = nullptr;
    g_variant_get(reply, "(a{sv})", &iter);
    const gchar *name;
    GVariant *value;
    // The loop call frees the previous value on each step, and "&s" lends the name without a copy;
    // leaving the loop early would leak the current value. "v" unpacks the variant, so the type is
    // that of the content: {'heading': <0.0>} becomes "d 0.0" under "heading".
    while (g_variant_iter_loop(iter, "{&sv}", &name, &value))
      result[name] = std::string(g_variant_get_type_string(value)) + " " + printed(value);
    return result;
  }

  // The signals already on their way arrive before a reply that was sent after them.
  std::vector<std::string> take_signals()
  {
    // FALSE means do not block: the loop dispatches what is already queued and stops at the first
    // round with nothing to do. It does not wait for a signal that has yet to arrive.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    // Emptying the list makes each call return just the signals since the one before, unlike
    // calls(), which gives the whole log.
    return std::exchange(signals_, {});
  }

  std::optional<PrivateBus> bus_;
  std::optional<Standin> service_;
  GDBusConnection *connection_ = nullptr;
  // Zero stands for no subscription; TearDown() relies on it.
  guint subscription_ = 0;
  // One printed tuple per signal, in order of arrival; take_signals() hands them over and clears
  // the list.
  std::vector<std::string> signals_;
};

// Compares whole maps, so a missing property fails as surely as an extra one.
TEST_F(StandinTest, PublishesExactlyTheConfiguredProperties)
{
  struct Case
  {
    const char *name;
    std::string config;
    Properties expected;
  };
  const Case cases[] = {
      {"no config", "", kDefaults},
      {"empty group", "[properties]\n", {}},
      {"no group", "[behaviour]\nreply_args=false\n", {}},
      {"names and types as given",
       "[properties]\n"
       "Latitude=45.5\n"
       "heading=int32 90\n"
       "extra='hello'\n"
       "valid_pos=true\n"
       "longitude=-12.004166666666666\n"
       "text=\"it's \\\"quoted\\\" \\u00e9\"\n",
       {{"Latitude", "d 45.5"},
        {"heading", "i 90"},
        {"extra", "s 'hello'"},
        {"valid_pos", "b true"},
        {"longitude", "d -12.004166666666666"},
        {"text", "s \"it's \\\"quoted\\\" \xc3\xa9\""}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    start(c.config);
    EXPECT_EQ(properties(), c.expected);
  }
}

// Longitude is the first argument of SetGeoLocationPos and latitude the second. The log shows a
// tuple of one with a trailing comma, as in "(90.0,)".
TEST_F(StandinTest, CallsAreLoggedWithFullPrecisionAndApplied)
{
  start();
  struct Case
  {
    const char *method;
    GVariant *args;
    std::string line;
    // The dictionary part of the expected signal; the loop adds the interface name in front and
    // the empty list of invalidated names behind.
    std::string changed;
  };
  // 45°30.5' and 12°0.25': doubles that need all their 17 digits.
  const Case cases[] = {
      {"SetGeoLocationPos", g_variant_new("(dd)", 12.0 + 0.25 / 60, 45.0 + 30.5 / 60),
       "SetGeoLocationPos (12.004166666666666, 45.508333333333333)",
       "{'longitude': <12.004166666666666>, 'latitude': <45.508333333333333>}"},
      {"SetGeoLocationHeading", g_variant_new("(d)", 90.0), "SetGeoLocationHeading (90.0,)",
       "{'heading': <90.0>}"},
      {"SetGeoLocationText", g_variant_new("(s)", "it's <b>\n"),
       "SetGeoLocationText (\"it's <b>\\n\",)", "{'text': <\"it's <b>\\n\">}"},
      {"SetGeoLocationValidPos", g_variant_new("(b)", TRUE), "SetGeoLocationValidPos (true,)",
       "{'valid_pos': <true>}"},
      {"SetGeoLocationValidHeading", g_variant_new("(b)", TRUE),
       "SetGeoLocationValidHeading (true,)", "{'valid_heading': <true>}"},
  };
  std::vector<std::string> lines;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.method);
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = call(c.method, c.args, &error);
    ASSERT_NE(reply, nullptr) << error->message;
    lines.push_back(c.line);
    // The log is read as soon as the reply is in, so the service has to write its line before it
    // answers. The expected lines pile up because the log is never cleared between calls.
    EXPECT_EQ(service_->calls(), lines);
    // This holds if the service emits the signal before it replies; a signal sent later could be
    // missed here and turn up in the next round.
    EXPECT_EQ(take_signals(),
              std::vector<std::string>{"('com.kelm.GeoLocation1', " + c.changed + ", [])"});
  }
  EXPECT_EQ(properties(), (Properties{
                              {"heading", "d 90.0"},
                              {"latitude", "d 45.508333333333333"},
                              {"longitude", "d 12.004166666666666"},
                              {"text", "s \"it's <b>\\n\""},
                              {"valid_heading", "b true"},
                              {"valid_pos", "b true"},
                          }));
}

// A property changes if both its exact name and its type fit the method. Here heading is an int32
// while the method carries a double, and "Longitude" differs in case from the name the method
// sets.
TEST_F(StandinTest, OnlyPropertiesOfTheMethodsTypeChange)
{
  start("[properties]\nheading=int32 90\nlatitude=1.5\nLongitude=2.5\n");
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) heading = call("SetGeoLocationHeading", g_variant_new("(d)", 5.0), &error);
  ASSERT_NE(heading, nullptr) << error->message;
  EXPECT_EQ(take_signals(), std::vector<std::string>{});
  g_autoptr(GVariant) position =
      call("SetGeoLocationPos", g_variant_new("(dd)", 10.0, 20.0), &error);
  ASSERT_NE(position, nullptr) << error->message;
  // Of (10.0, 20.0) the longitude 10.0 finds no property of its name and is dropped, while
  // latitude goes from 1.5 to 20.0. The signal names just the property that changed.
  EXPECT_EQ(take_signals(),
            std::vector<std::string>{"('com.kelm.GeoLocation1', {'latitude': <20.0>}, [])"});
  EXPECT_EQ(properties(),
            (Properties{{"heading", "i 90"}, {"latitude", "d 20.0"}, {"Longitude", "d 2.5"}}));
  // Both calls are logged in full, including the one that changed nothing.
  EXPECT_EQ(service_->calls(), (std::vector<std::string>{"SetGeoLocationHeading (5.0,)",
                                                         "SetGeoLocationPos (10.0, 20.0)"}));
}

TEST_F(StandinTest, ReplyHasTheConfiguredArguments)
{
  struct Case
  {
    std::string config;
    std::string reply;
  };
  const Case cases[] = {
      {"", "()"},
      {"[behaviour]\nreply_args=false\n", "()"},
      {"[behaviour]\nreply_args=true\n", "(true,)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.config);
    start(c.config);
    g_autoptr(GError) error = nullptr;
    // The argument is FALSE while the last case expects "(true,)", so the reply's argument cannot
    // be an echo of what was sent.
    g_autoptr(GVariant) reply = call("SetGeoLocationValidPos", g_variant_new("(b)", FALSE), &error);
    ASSERT_NE(reply, nullptr) << error->message;
    EXPECT_EQ(printed(reply), c.reply);
  }
}

// The config value is split at its first colon: "...Error.Refused:no: <not> now" gives the message
// "no: <not> now", with its own colon kept. A colon with nothing after it gives an empty message.
TEST_F(StandinTest, ConfiguredErrorIsAnsweredAndNothingApplied)
{
  start(kDefaultGroup + "[errors]\n"
                        "SetGeoLocationHeading=com.kelm.GeoLocation1.Error.Refused:no: <not> now\n"
                        "SetGeoLocationValidPos=org.example.Empty:\n");
  struct Case
  {
    const char *method;
    GVariant *args;
    std::string name;
    std::string message;
  };
  const Case cases[] = {
      {"SetGeoLocationHeading", g_variant_new("(d)", 90.0), "com.kelm.GeoLocation1.Error.Refused",
       "no: <not> now"},
      {"SetGeoLocationValidPos", g_variant_new("(b)", TRUE), "org.example.Empty", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.method);
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = call(c.method, c.args, &error);
    ASSERT_EQ(reply, nullptr);
    EXPECT_EQ(remote_error_name(error), c.name);
    EXPECT_EQ(remote_error_message(error), c.message);
  }
  // The other methods still work.
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply = call("SetGeoLocationText", g_variant_new("(s)", "x"), &error);
  ASSERT_NE(reply, nullptr) << error->message;
  Properties expected = kDefaults;
  expected["text"] = "s 'x'";
  EXPECT_EQ(properties(), expected);
  // One signal after three calls shows that the two refused ones announced no change.
  EXPECT_EQ(take_signals(),
            std::vector<std::string>{"('com.kelm.GeoLocation1', {'text': <'x'>}, [])"});
  // A refused call is still logged, with the arguments it came with.
  EXPECT_EQ(service_->calls(), (std::vector<std::string>{"SetGeoLocationHeading (90.0,)",
                                                         "SetGeoLocationValidPos (true,)",
                                                         "SetGeoLocationText ('x',)"}));
}

// Covers reads that succeed, reads GDBus-style lookups reject for a wrong property or interface,
// and reads refused by [errors], which takes Get and GetAll as keys beside the method names.
TEST_F(StandinTest, PropertyReadsAnswerAsConfigured)
{
  struct Case
  {
    const char *name;
    std::string config;
    const char *method;
    GVariant *args;
    std::string reply; // printed; empty when an error is expected
    std::string error, message;
  };
  const char *const access_denied = "org.freedesktop.DBus.Error.AccessDenied";
  const std::string refusals = "[errors]\nGetAll=org.freedesktop.DBus.Error.AccessDenied:not "
                               "you\nGet=org.example.Failed:no <get>\n";
  const Case cases[] = {
      {"Get", kDefaultGroup, "Get", g_variant_new("(ss)", kInterface, "heading"), "(<0.0>,)"},
      {"Get of no such property", kDefaultGroup, "Get",
       g_variant_new("(ss)", kInterface, "Heading"), "", "org.freedesktop.DBus.Error.InvalidArgs",
       "No such property \u201cHeading\u201d"},
      {"GetAll of another interface", kDefaultGroup, "GetAll",
       g_variant_new("(s)", "org.example.Other"), "", "org.freedesktop.DBus.Error.InvalidArgs",
       "No such interface \u201corg.example.Other\u201d"},
      {"GetAll refused", kDefaultGroup + refusals, "GetAll", g_variant_new("(s)", kInterface), "",
       access_denied, "not you"},
      {"Get refused", kDefaultGroup + refusals, "Get", g_variant_new("(ss)", kInterface, "heading"),
       "", "org.example.Failed", "no <get>"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    start(c.config);
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = call("org.freedesktop.DBus.Properties", c.method, c.args, &error);
    // An empty expected reply selects the error branch, so a case gives either a reply or an error
    // name and message.
    if (c.reply.empty()) {
      ASSERT_EQ(reply, nullptr);
      EXPECT_EQ(remote_error_name(error), c.error) << error->message;
      EXPECT_EQ(remote_error_message(error), c.message);
    } else {
      ASSERT_NE(reply, nullptr) << error->message;
      EXPECT_EQ(printed(reply), c.reply);
    }
    // Reads are not calls of the interface: the log stays empty.
    EXPECT_EQ(service_->calls(), std::vector<std::string>{});
  }
  // Refused reads leave the methods working.
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply = call("SetGeoLocationHeading", g_variant_new("(d)", 1.0), &error);
  EXPECT_NE(reply, nullptr) << error->message;
}

TEST_F(StandinTest, GetAllDelayHoldsBackGetAllAlone)
{
  start(kDefaultGroup + "[behaviour]\nget_all_delay_ms=300\n");
  gint64 start_time = g_get_monotonic_time();
  EXPECT_EQ(properties(), kDefaults);
  // The clock counts microseconds, so the bound is 300 * 1000 = 300000.
  EXPECT_GE(g_get_monotonic_time() - start_time, 300 * G_TIME_SPAN_MILLISECOND);
  // Other calls, including Get, are answered meanwhile.
  g_dbus_connection_call(connection_, kName, kPath, "org.freedesktop.DBus.Properties", "GetAll",
                         g_variant_new("(s)", kInterface), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                         nullptr, nullptr, nullptr);
  // The GetAll above was sent without a callback, so nothing waits for its answer. The clock
  // starts once it is on its way, and both calls below together have to finish within the delay.
  start_time = g_get_monotonic_time();
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) get = call("org.freedesktop.DBus.Properties", "Get",
                                 g_variant_new("(ss)", kInterface, "text"), &error);
  ASSERT_NE(get, nullptr) << error->message;
  g_autoptr(GVariant) set = call("SetGeoLocationHeading", g_variant_new("(d)", 1.0), &error);
  ASSERT_NE(set, nullptr) << error->message;
  EXPECT_LT(g_get_monotonic_time() - start_time, 300 * G_TIME_SPAN_MILLISECOND);
}

TEST_F(StandinTest, ExitOnEndsTheServiceWithoutReplying)
{
  start("[behaviour]\nexit_on=SetGeoLocationText\n");
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) heading = call("SetGeoLocationHeading", g_variant_new("(d)", 1.0), &error);
  ASSERT_NE(heading, nullptr) << error->message;
  g_autoptr(GVariant) text = call("SetGeoLocationText", g_variant_new("(s)", "bye"), &error);
  ASSERT_EQ(text, nullptr);
  // The bus daemon itself sends NoReply when the callee disconnects with a call open. A client
  // time-out would have no remote name and give the empty string instead.
  EXPECT_EQ(remote_error_name(error), "org.freedesktop.DBus.Error.NoReply") << error->message;
  // Waiting for the end first makes the next two checks certain: the process is gone, and its log
  // is complete. The last call is in that log, so it was written before the exit.
  EXPECT_EQ(service_->wait_exit(), 0);
  EXPECT_FALSE(service_->running());
  EXPECT_EQ(service_->calls(), (std::vector<std::string>{"SetGeoLocationHeading (1.0,)",
                                                         "SetGeoLocationText ('bye',)"}));
}

// Checks a lower bound alone, so a slow machine cannot make it fail.
TEST_F(StandinTest, DelayedReplyComesNoEarlierThanTheDelay)
{
  start(kDefaultGroup + "[behaviour]\ndelay_ms=300\n");
  gint64 start_time = g_get_monotonic_time();
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply = call("SetGeoLocationHeading", g_variant_new("(d)", 2.0), &error);
  ASSERT_NE(reply, nullptr) << error->message;
  EXPECT_GE(g_get_monotonic_time() - start_time, 300 * G_TIME_SPAN_MILLISECOND);
  EXPECT_EQ(properties().at("heading"), "d 2.0");
}

// While one reply waits, the service answers others: concurrent requests do not queue.
TEST_F(StandinTest, DelayedReplyHoldsUpNoOtherCaller)
{
  // Longer than the default call time-out: were the service blocked, GetAll would fail.
  start(kDefaultGroup + "[behaviour]\ndelay_ms=60000\n");
  // Sent without waiting, as a synchronous call would time out long before the 60 s are over. The
  // test ends with this reply still pending.
  g_dbus_connection_call(connection_, kName, kPath, kInterface, "SetGeoLocationHeading",
                         g_variant_new("(d)", 3.0), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                         nullptr, nullptr);
  // The change comes with the reply, not before.
  EXPECT_EQ(properties(), kDefaults);
  // The call is logged on arrival, not when its reply is due. Messages from one connection to one
  // service keep their order, so the GetAll answered above proves that this call had already been
  // received.
  EXPECT_EQ(service_->calls(), std::vector<std::string>{"SetGeoLocationHeading (3.0,)"});
}

// The cases are a wrong argument type, too few arguments, an unknown method whose name is a prefix
// of real ones, and a write through Properties.Set. None may reach the log or change a value.
TEST_F(StandinTest, CallsOutsideTheInterfaceAreRefusedUnlogged)
{
  start();
  struct Case
  {
    const char *interface;
    const char *method;
    GVariant *args;
    std::string error;
  };
  const Case cases[] = {
      {kInterface, "SetGeoLocationHeading", g_variant_new("(i)", 90),
       "org.freedesktop.DBus.Error.InvalidArgs"},
      {kInterface, "SetGeoLocationPos", g_variant_new("(d)", 1.0),
       "org.freedesktop.DBus.Error.InvalidArgs"},
      {kInterface, "SetGeoLocation", g_variant_new("(d)", 1.0),
       "org.freedesktop.DBus.Error.UnknownMethod"},
      {"org.freedesktop.DBus.Properties", "Set",
       g_variant_new("(ssv)", kInterface, "heading", g_variant_new_double(1.0)),
       "org.freedesktop.DBus.Error.InvalidArgs"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.method);
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = call(c.interface, c.method, c.args, &error);
    ASSERT_EQ(reply, nullptr);
    EXPECT_EQ(remote_error_name(error), c.error) << error->message;
  }
  EXPECT_EQ(properties(), kDefaults);
  EXPECT_EQ(service_->calls(), std::vector<std::string>{});
}

TEST_F(StandinTest, EndsCleanlyOnSigterm)
{
  start();
  service_->stop();
  // Status 0 means the service handled the signal and exited by itself; a process killed by it
  // would give -1.
  EXPECT_EQ(service_->wait_exit(), 0);
}

// Runs geo-standin with `args` to its end; its exit status and what it wrote to stderr.
int
run_standin(std::vector<std::string> args, std::string *ret_err)
{
  // The program's path becomes argument zero. It has to be inserted before the pointers are
  // collected below, since changing the vector afterwards could leave them dangling.
  args.insert(args.begin(), GEO_STANDIN);
  std::vector<char *> argv;
  for (std::string &arg : args)
    argv.push_back(arg.data());
  // g_spawn_sync finds the end of the arguments by this null pointer.
  argv.push_back(nullptr);
  g_autofree gchar *err = nullptr;
  gint wait_status = 0;
  g_autoptr(GError) error = nullptr;
  // Blocks until the program ends, with no time limit, so callers have to pass arguments that make
  // it end. Its path is not looked up in PATH.
  if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr,
                    nullptr, &err, &wait_status, &error)) {
    ADD_FAILURE() << error->message;
    return -1;
  }
  *ret_err = err;
  // -1 stands for an end by signal as well as for a failed start, so it cannot be mistaken for an
  // exit status.
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

TEST(StandinConfig, ErrorsEndItWithStatus2AndSayWhere)
{
  struct Case
  {
    std::string config;
    // A piece of text that standard error has to contain, so that the message points to the
    // offending key, group or value.
    std::string mentioned;
  };
  // Some of these are less obvious: "[]" has no element type to infer, a key may not stand before
  // the first group, an [errors] value needs a colon, and "failed" is no D-Bus error name because
  // it has no dot.
  const Case cases[] = {
      {"[properties]\nheading=[]\n", "heading"},
      {"[properties]\nheading=north\n", "heading"},
      {"[properties]\ntext=\n", "text"},
      {"[property]\nheading=1.0\n", "[property]"},
      {"heading=1.0\n", "group"},
      {"[behaviour]\nexit_on=SetHeading\n", "SetHeading"},
      {"[behaviour]\ndelay_ms=-5\n", "delay_ms"},
      {"[behaviour]\ndelay_ms=soon\n", "delay_ms"},
      {"[behaviour]\nget_all_delay_ms=-1\n", "get_all_delay_ms"},
      {"[errors]\nGetAl=org.example.Failed:no\n", "GetAl"},
      {"[behaviour]\nreply_args=yes\n", "reply_args"},
      {"[behaviour]\nlog=calls.log\n", "log"},
      {"[errors]\nSetHeading=org.example.Failed:no\n", "SetHeading"},
      {"[errors]\nSetGeoLocationText=org.example.Failed\n", "org.example.Failed"},
      {"[errors]\nSetGeoLocationText=failed:no\n", "failed"},
  };
  g_autoptr(GError) error = nullptr;
  g_autofree gchar *dir = g_dir_make_tmp("geo-standin-config-XXXXXX", &error);
  ASSERT_NE(dir, nullptr) << error->message;
  const std::string path = std::string(dir) + "/standin.conf";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.config);
    // Each case overwrites the same file; -1 tells GLib to measure the text up to its null byte.
    ASSERT_TRUE(g_file_set_contents(path.c_str(), c.config.c_str(), -1, nullptr));
    std::string err;
    // An address that leads nowhere: a config taken by mistake gives status 1, not 2.
    EXPECT_EQ(run_standin({"--address", "unix:path=/nonexistent/bus", "--config", path}, &err), 2);
    EXPECT_NE(err.find(c.mentioned), std::string::npos) << err;
  }
  std::string err;
  // A config file that does not exist counts as a config error too, with status 2 and its path in
  // the message.
  EXPECT_EQ(
      run_standin({"--address", "unix:path=/nonexistent/bus", "--config", path + ".absent"}, &err),
      2);
  EXPECT_NE(err.find(".absent"), std::string::npos) << err;
  // rmdir removes an empty directory alone, so the file has to go first. The ".absent" path was
  // never created.
  unlink(path.c_str());
  rmdir(dir);
}

// The second instance has no config that could be at fault, so its status 1 comes from the taken
// name. The first one has to keep running undisturbed.
TEST_F(StandinTest, NameAlreadyOwnedEndsItWithStatus1)
{
  start();
  std::string err;
  EXPECT_EQ(run_standin({"--address", bus_->address()}, &err), 1);
  EXPECT_NE(err.find(kName), std::string::npos) << err;
  EXPECT_TRUE(service_->running());
}

// Runs in the child between fork and exec, so the test process itself stays root. The group has to
// change first: once the user is nobody, setgid is no longer permitted.
void
become_nobody(gpointer)
{
  struct passwd *nobody = getpwnam("nobody");
  if (nobody == nullptr || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0)
    _exit(126);
}

// get.cgi runs as nobody in some tests: the socket and the policy must let it in.
TEST_F(StandinTest, UnprivilegedUserReachesTheService)
{
  // Changing to another user takes root, so without it the test is skipped rather than failed.
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to change user";
  start();
  // gdbus reads "7.5" as GVariant text, which gives the double the method expects. The two paths
  // in the macros are used as they are, with no search in PATH.
  const char *argv[] = {GEO_GDBUS,       "call",
                        "--address",     bus_->address().c_str(),
                        "--dest",        kName,
                        "--object-path", kPath,
                        "--method",      "com.kelm.GeoLocation1.SetGeoLocationHeading",
                        "7.5",           nullptr};
  g_autofree gchar *out = nullptr;
  g_autofree gchar *err = nullptr;
  gint wait_status = 0;
  g_autoptr(GError) error = nullptr;
  ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<gchar **>(argv), nullptr, G_SPAWN_DEFAULT,
                           become_nobody, nullptr, &out, &err, &wait_status, &error))
      << error->message;
  // Fails on any end other than exit status 0, which covers both a refused call and a child that
  // could not become nobody.
  EXPECT_TRUE(g_spawn_check_wait_status(wait_status, nullptr)) << err;
  EXPECT_EQ(service_->calls(), std::vector<std::string>{"SetGeoLocationHeading (7.5,)"});
}

} // namespace
} // namespace geo_test
