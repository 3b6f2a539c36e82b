// SPDX-License-Identifier: MIT
#include "bus_monitor.h"
#include "robust_helpers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace geo_test {

namespace {

// Records the traffic of a private bus through two connections: one turned into a monitor, the
// other a probe that sends marker calls. A filter on the monitor connection sorts what arrives
// into the shared state under its mutex, on GDBus's thread. A reader first sends a marker through
// the probe and waits until the filter has counted it, then copies the record, so what the bus
// took earlier is in it.
constexpr const char *kInterface = "com.kelm.GeoLocation1";
// Only catches a bus that stopped delivering; no test relies on it.
constexpr std::chrono::seconds kMarkerBound{30};

GDBusConnection *
connect_to(const std::string &address)
{
  GError *error = nullptr;
  GDBusConnection *connection = connect_to_bus(address, &error);
  if (connection == nullptr) {
    // The text is copied out first, because freeing the error frees its message too.
    std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error("bus monitor cannot connect to " + address + ": " + message);
  }
  return connection;
}

} // namespace

struct BusMonitor::State
{
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> calls;
  std::vector<BusMonitor::Message> messages;
  // Both names are set before the filter is installed and stay unchanged after, so the filter can
  // compare monitor_name before it takes the lock.
  std::string probe_name;
  std::string monitor_name;
  unsigned markers_seen = 0;
};

namespace {

// Runs on GDBus's worker thread. Copies of other peers' calls are recorded and dropped, so
// that GDBus never answers them (a monitor that sends is disconnected by the bus).
std::string
text_or_empty(const gchar *text)
{
  // GDBus gives a null pointer for a header field the message lacks, and a std::string must not be
  // built from null.
  return text != nullptr ? text : "";
}

const char *
type_name(GDBusMessageType type)
{
  switch (type) {
  case G_DBUS_MESSAGE_TYPE_METHOD_CALL:
    return "call";
  case G_DBUS_MESSAGE_TYPE_METHOD_RETURN:
    return "return";
  case G_DBUS_MESSAGE_TYPE_ERROR:
    return "error";
  default:
    return "signal";
  }
}

GDBusMessage *
monitor_filter(GDBusConnection *, GDBusMessage *message, gboolean incoming, gpointer data)
{
  // Outgoing messages pass untouched, or the BecomeMonitor call itself would never leave.
  if (!incoming)
    return message;
  auto *state = static_cast<std::shared_ptr<BusMonitor::State> *>(data)->get();
  GDBusMessageType type = g_dbus_message_get_message_type(message);
  const std::string sender = text_or_empty(g_dbus_message_get_sender(message));
  const std::string destination = text_or_empty(g_dbus_message_get_destination(message));
  if (destination == state->monitor_name)
    return message; // the answer to BecomeMonitor
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    if (type == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
        g_strcmp0(g_dbus_message_get_interface(message), kInterface) == 0)
      state->calls.push_back(g_dbus_message_get_member(message));
    // A marker only raises the count. Its answer, addressed to the probe, fails both conditions,
    // so neither lands in messages.
    if (type == G_DBUS_MESSAGE_TYPE_METHOD_CALL && sender == state->probe_name)
      state->markers_seen++;
    else if (sender != state->probe_name && destination != state->probe_name)
      state->messages.push_back({type_name(type), sender, destination,
                                 text_or_empty(g_dbus_message_get_interface(message)),
                                 text_or_empty(g_dbus_message_get_member(message)),
                                 g_dbus_message_get_serial(message),
                                 g_dbus_message_get_reply_serial(message)});
    state->changed.notify_all();
  }
  // A filter owns the message it is given: returning null drops it, so the reference has to be
  // released here.
  g_object_unref(message);
  return nullptr;
}

void
delete_state(gpointer data)
{
  delete static_cast<std::shared_ptr<BusMonitor::State> *>(data);
}

} // namespace

BusMonitor::BusMonitor(const std::string &address) : state_(std::make_shared<State>())
{
  probe_ = connect_to(address);
  state_->probe_name = g_dbus_connection_get_unique_name(probe_);
  monitor_ = connect_to(address);
  state_->monitor_name = g_dbus_connection_get_unique_name(monitor_);
  // The filter gets its own heap-held shared_ptr, so the state lives until GDBus has let go of the
  // filter, even if the BusMonitor is gone by then. delete_state frees that copy.
  g_dbus_connection_add_filter(monitor_, monitor_filter, new std::shared_ptr<State>(state_),
                               delete_state);
  // No rule: every message.
  const gchar *rules[] = {nullptr};
  GError *error = nullptr;
  GVariant *reply = g_dbus_connection_call_sync(
      monitor_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring",
      "BecomeMonitor", g_variant_new("(^asu)", rules, 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
      nullptr, &error);
  if (reply == nullptr) {
    std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error("BecomeMonitor: " + message);
  }
  g_variant_unref(reply);
}

BusMonitor::~BusMonitor()
{
  g_dbus_connection_close_sync(monitor_, nullptr, nullptr);
  g_object_unref(monitor_);
  g_dbus_connection_close_sync(probe_, nullptr, nullptr);
  g_object_unref(probe_);
}

std::vector<BusMonitor::Message>
BusMonitor::messages()
{
  // Called for its wait alone, and before locking: calls() takes the same mutex, which is not
  // recursive.
  calls();
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->messages;
}

std::vector<std::string>
BusMonitor::calls()
{
  unsigned wanted;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Read before the marker is sent, since the filter may count it before the call below returns.
    // With 2 markers seen, the wait is for a count of 3.
    wanted = state_->markers_seen + 1;
  }
  // The bus passes messages to a monitor in the order it takes them: once the marker has come,
  // so has every call taken before it.
  GError *error = nullptr;
  GVariant *reply = g_dbus_connection_call_sync(
      probe_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
      nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr) {
    ADD_FAILURE() << "bus monitor marker: " << error->message;
    g_error_free(error);
  } else {
    g_variant_unref(reply);
  }
  std::unique_lock<std::mutex> lock(state_->mutex);
  // Every recorded message wakes this wait, so the predicate checks the count again each time. On
  // a timeout the test is marked failed and the calls recorded so far are still returned.
  if (!state_->changed.wait_for(lock, kMarkerBound, [&] { return state_->markers_seen >= wanted; }))
    ADD_FAILURE() << "bus monitor: the marker call did not come round within "
                  << kMarkerBound.count() << " s";
  return state_->calls;
}

} // namespace geo_test
