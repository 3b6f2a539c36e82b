// SPDX-License-Identifier: MIT
// geo-standin: a geolocation service for development, the demo and the tests. It offers the
// bus interface get.cgi relies on, with the properties, reply shape, delays and failures
// chosen by a key file (see README.md).

#include <gio/gio.h>
#include <glib-unix.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Publishes a configurable geolocation object on a message bus and answers calls to it until
// SIGTERM or SIGINT ends the main loop. The options and the key file fill one Standin, from which
// the introspection XML is built, so the config must be complete before the object is registered.
// That Standin then reaches the bus handlers as user data. A call may wait on a timer before its
// reply function looks for a configured error and, finding none, reads or changes the property
// list. Handlers and timers run on the one main loop, so the shared state has no lock.
const char *const STANDIN_BUS_NAME = "com.kelm.GeoLocation1";
const char *const STANDIN_OBJECT_PATH = "/com/kelm/GeoLocation1";
const char *const STANDIN_INTERFACE = "com.kelm.GeoLocation1";

// The standard properties interface, served by us rather than by GDBus so that a config can
// make its reads fail or wait.
const char *const STANDIN_PROPERTIES_XML =
    "<node>\n"
    "  <interface name=\"org.freedesktop.DBus.Properties\">\n"
    "    <method name=\"Get\">\n"
    "      <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"
    "      <arg name=\"property_name\" type=\"s\" direction=\"in\"/>\n"
    "      <arg name=\"value\" type=\"v\" direction=\"out\"/>\n"
    "    </method>\n"
    "    <method name=\"GetAll\">\n"
    "      <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"
    "      <arg name=\"properties\" type=\"a{sv}\" direction=\"out\"/>\n"
    "    </method>\n"
    "    <method name=\"Set\">\n"
    "      <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"
    "      <arg name=\"property_name\" type=\"s\" direction=\"in\"/>\n"
    "      <arg name=\"value\" type=\"v\" direction=\"in\"/>\n"
    "    </method>\n"
    "  </interface>\n"
    "</node>\n";

// Exit statuses: 1 for trouble with the bus, 2 for bad options or a bad config.
const int STANDIN_EXIT_BUS = 1;
const int STANDIN_EXIT_USAGE = 2;

// Each argument of a method is the new value of the property of the same name and type.
struct StandinArg
{
  // Null marks an unused slot of StandinMethod::args.
  const char *property;
  // A GVariant type string, such as "d" for a double.
  const char *type;
};

struct StandinMethod
{
  const char *name;
  // The order is that of the call's parameters: entry i describes child i of the parameter tuple.
  // A method with one argument leaves the second entry empty, and a method with three would need a
  // larger array here.
  StandinArg args[2];
};

// This table drives the introspection XML, the check of method names in the config and the storing
// of arguments, so a method added here is offered, accepted and applied without further code.
const StandinMethod STANDIN_METHODS[] = {
    {"SetGeoLocationPos", {{"longitude", "d"}, {"latitude", "d"}}},
    {"SetGeoLocationHeading", {{"heading", "d"}, {}}},
    {"SetGeoLocationText", {{"text", "s"}, {}}},
    {"SetGeoLocationValidPos", {{"valid_pos", "b"}, {}}},
    {"SetGeoLocationValidHeading", {{"valid_heading", "b"}, {}}},
};

// What is published without a config: the six properties, zero, empty and false.
const char *const STANDIN_DEFAULT_PROPERTIES[][2] = {
    {"longitude", "0.0"}, {"latitude", "0.0"},    {"heading", "0.0"},
    {"text", "''"},       {"valid_pos", "false"}, {"valid_heading", "false"},
};

// A plain pair without a destructor: copying it copies the pointer and takes no reference. The
// list in Standin holds the one reference, which standin_apply swaps for a new value's and
// standin_free gives back.
struct StandinProperty
{
  std::string name;
  GVariant *value; // owned
};

// An error to send in place of a normal reply: the D-Bus error name and the text that goes with
// it, both passed to the caller as configured.
struct StandinFailure
{
  std::string name;
  std::string message;
};

// The state of the whole run. It lives in main and the handlers keep its address, so it must stay
// in place while the loop runs. After loading, the list of properties keeps its length and order;
// only the values in it change.
struct Standin
{
  std::vector<StandinProperty> properties; // in the order they are published
  gboolean reply_args = FALSE;
  // signals=false: the changes a method makes are not announced (a service that polls must be
  // read again to be seen).
  gboolean quiet = FALSE;
  // Applies to the service's own methods only.
  guint delay_ms = 0;
  // Applies to GetAll only; Get and Set are answered at once.
  guint get_all_delay_ms = 0;
  // Empty when no method should end the process, since no method in the table has an empty name.
  std::string exit_on;
  std::map<std::string, StandinFailure> failures; // by method name, Get and GetAll included
  // Null when no log was asked for; otherwise closed by standin_free.
  FILE *log = nullptr;
  GDBusConnection *connection = nullptr;
  GMainLoop *loop = nullptr;
};

// The domain of the config errors raised here. They all carry code 0, so only their message tells
// them apart.
GQuark
standin_error_quark()
{
  return g_quark_from_static_string("geo-standin-error-quark");
}

// The result points into the static table, so it stays valid for the whole run and is not to be
// freed. Null means that the name is unknown.
const StandinMethod *
standin_find_method(const char *name)
{
  for (const StandinMethod &method : STANDIN_METHODS) {
    if (g_strcmp0(method.name, name) == 0)
      return &method;
  }
  return nullptr;
}

// The result points into the vector, so adding a property could leave it dangling. The handlers
// may use it freely because properties are added only while the config loads.
StandinProperty *
standin_find_property(Standin *standin, const char *name)
{
  for (StandinProperty &property : standin->properties) {
    if (property.name == name)
      return &property;
  }
  return nullptr;
}

gboolean
standin_add_property(Standin *standin, const char *name, const char *text, GError **error)
{
  g_autoptr(GError) local_error = nullptr;
  // With no expected type given, the text alone decides it: "5.0" becomes a double ("d"), but "5"
  // a 32-bit integer ("i"). A config with latitude=5 therefore publishes an integer, and
  // standin_apply then passes over the doubles that SetGeoLocationPos brings for it.
  g_autoptr(GVariant) value = g_variant_parse(nullptr, text, nullptr, nullptr, &local_error);
  if (value == nullptr) {
    // GLib's parse error gives positions in the text; this turns them into a message that shows
    // the text with the faulty place marked.
    g_autofree gchar *context = g_variant_parse_error_print_context(local_error, text);
    g_set_error(error, standin_error_quark(), 0, "property \"%s\": %s", name, context);
    return FALSE;
  }
  // Stealing the pointer moves the reference into the list; without it the automatic cleanup would
  // free a value that the list still holds.
  standin->properties.push_back({name, static_cast<GVariant *>(g_steal_pointer(&value))});
  return TRUE;
}

gboolean
standin_load_properties(Standin *standin, GKeyFile *key_file, GError **error)
{
  // A config without this group publishes no properties at all; the defaults apply only when no
  // config is given.
  if (!g_key_file_has_group(key_file, "properties"))
    return TRUE;
  g_auto(GStrv) keys = g_key_file_get_keys(key_file, "properties", nullptr, error);
  if (keys == nullptr)
    return FALSE;
  for (gsize i = 0; keys[i] != nullptr; i++) {
    // The raw value: GVariant text has escapes of its own, which the key file must not eat.
    g_autofree gchar *text = g_key_file_get_value(key_file, "properties", keys[i], error);
    if (text == nullptr)
      return FALSE;
    if (!standin_add_property(standin, keys[i], text, error))
      return FALSE;
  }
  return TRUE;
}

// Rejects a misspelled method name at start, where it would otherwise load and never match a call.
// The text in where begins the message, to show which setting is meant.
gboolean
standin_check_method_name(const char *where, const char *name, GError **error)
{
  if (standin_find_method(name) != nullptr)
    return TRUE;
  g_set_error(error, standin_error_quark(), 0, "%s: \"%s\" is not a method of the service", where,
              name);
  return FALSE;
}

// The key file getters report into local_error, which is looked at once after the chain of keys;
// the checks made here write to error and return directly. The two must not both fill error, as a
// GError may be set only once.
gboolean
standin_load_behaviour(Standin *standin, GKeyFile *key_file, GError **error)
{
  if (!g_key_file_has_group(key_file, "behaviour"))
    return TRUE;
  g_auto(GStrv) keys = g_key_file_get_keys(key_file, "behaviour", nullptr, error);
  if (keys == nullptr)
    return FALSE;
  for (gsize i = 0; keys[i] != nullptr; i++) {
    const char *key = keys[i];
    g_autoptr(GError) local_error = nullptr;
    if (g_strcmp0(key, "reply_args") == 0) {
      standin->reply_args = g_key_file_get_boolean(key_file, "behaviour", key, &local_error);
    } else if (g_strcmp0(key, "signals") == 0) {
      // The key and the field have opposite senses: signals=false gives quiet TRUE. A value that
      // is no boolean also reads as FALSE, but local_error then ends the load below.
      standin->quiet = !g_key_file_get_boolean(key_file, "behaviour", key, &local_error);
    } else if (g_strcmp0(key, "delay_ms") == 0 || g_strcmp0(key, "get_all_delay_ms") == 0) {
      gint delay = g_key_file_get_integer(key_file, "behaviour", key, &local_error);
      // Tested before the conversion to unsigned: -1 would become 4294967295 ms, a wait of about
      // 49 days. A value that does not parse reads as 0 and is reported through local_error
      // instead.
      if (local_error == nullptr && delay < 0) {
        g_set_error(error, standin_error_quark(), 0, "%s must not be negative", key);
        return FALSE;
      }
      *(g_strcmp0(key, "delay_ms") == 0 ? &standin->delay_ms : &standin->get_all_delay_ms) =
          static_cast<guint>(delay);
    } else if (g_strcmp0(key, "exit_on") == 0) {
      g_autofree gchar *name = g_key_file_get_string(key_file, "behaviour", key, &local_error);
      // A null name means that the getter failed, which is left to the common check below; a name
      // that is no method has already set error.
      if (name != nullptr && !standin_check_method_name("exit_on", name, error))
        return FALSE;
      if (name != nullptr)
        standin->exit_on = name;
    } else {
      g_set_error(error, standin_error_quark(), 0, "[behaviour]: unknown key \"%s\"", key);
      return FALSE;
    }
    // Wraps GLib's message so that the user sees which key it belongs to.
    if (local_error != nullptr) {
      g_set_error(error, standin_error_quark(), 0, "[behaviour] %s: %s", key, local_error->message);
      return FALSE;
    }
  }
  return TRUE;
}

gboolean
standin_add_failure(Standin *standin, const char *method, const char *text, GError **error)
{
  // Get and GetAll are let through because standin_reply_failure looks methods up by bare name for
  // both interfaces. Set is in neither list, so an error for it is refused.
  if (g_strcmp0(method, "Get") != 0 && g_strcmp0(method, "GetAll") != 0 &&
      !standin_check_method_name("[errors]", method, error))
    return FALSE;
  // The first colon divides the two parts, so the message may hold more of them:
  // "com.example.Busy:try: later" gives the name "com.example.Busy" and the message "try: later".
  // Nothing after the colon gives an empty message.
  const char *colon = strchr(text, ':');
  if (colon == nullptr) {
    g_set_error(error, standin_error_quark(), 0, "[errors] %s: \"%s\" is not \"name:message\"",
                method, text);
    return FALSE;
  }
  std::string name(text, colon - text);
  // D-Bus error names have the syntax of interface names.
  if (!g_dbus_is_interface_name(name.c_str())) {
    g_set_error(error, standin_error_quark(), 0, "[errors] %s: \"%s\" is not a D-Bus error name",
                method, name.c_str());
    return FALSE;
  }
  standin->failures[method] = {name, colon + 1};
  return TRUE;
}

gboolean
standin_load_failures(Standin *standin, GKeyFile *key_file, GError **error)
{
  if (!g_key_file_has_group(key_file, "errors"))
    return TRUE;
  g_auto(GStrv) keys = g_key_file_get_keys(key_file, "errors", nullptr, error);
  if (keys == nullptr)
    return FALSE;
  for (gsize i = 0; keys[i] != nullptr; i++) {
    // Read as a string, not raw as the properties are, so key file escapes such as \n work in a
    // message.
    g_autofree gchar *text = g_key_file_get_string(key_file, "errors", keys[i], error);
    if (text == nullptr)
      return FALSE;
    if (!standin_add_failure(standin, keys[i], text, error))
      return FALSE;
  }
  return TRUE;
}

// The loaders look only for their own group and take its absence as normal, so a misspelled group
// would be ignored without this. For example, [behavior] matches none of the known names and is
// refused.
gboolean
standin_check_groups(GKeyFile *key_file, GError **error)
{
  static const char *const known[] = {"properties", "behaviour", "errors"};
  g_auto(GStrv) groups = g_key_file_get_groups(key_file, nullptr);
  for (gsize i = 0; groups[i] != nullptr; i++) {
    gboolean found = FALSE;
    for (const char *name : known)
      found = found || g_strcmp0(groups[i], name) == 0;
    if (!found) {
      g_set_error(error, standin_error_quark(), 0, "unknown group [%s]", groups[i]);
      return FALSE;
    }
  }
  return TRUE;
}

// Without a config the six properties are published; with one, exactly those it lists.
gboolean
standin_load_config(Standin *standin, const char *path, GError **error)
{
  if (path == nullptr) {
    for (const auto &property : STANDIN_DEFAULT_PROPERTIES) {
      if (!standin_add_property(standin, property[0], property[1], error))
        return FALSE;
    }
    return TRUE;
  }
  g_autoptr(GKeyFile) key_file = g_key_file_new();
  if (!g_key_file_load_from_file(key_file, path, G_KEY_FILE_NONE, error))
    return FALSE;
  // The chain stops at the first failure, so error is set once. Properties loaded before a failure
  // stay in the list, and the caller frees them with standin_free.
  return standin_check_groups(key_file, error) &&
         standin_load_properties(standin, key_file, error) &&
         standin_load_behaviour(standin, key_file, error) &&
         standin_load_failures(standin, key_file, error);
}

// The introspection data follows the config, so that clients see the published properties,
// each with the type of its value.
gchar *
standin_build_xml(const Standin *standin)
{
  GString *xml = g_string_new("<node>\n");
  g_autofree gchar *open =
      g_markup_printf_escaped("  <interface name=\"%s\">\n", STANDIN_INTERFACE);
  g_string_append(xml, open);
  for (const StandinMethod &method : STANDIN_METHODS) {
    g_string_append_printf(xml, "    <method name=\"%s\">\n", method.name);
    for (const StandinArg &arg : method.args) {
      // Empty slots are skipped. Names and types from the method table hold no markup characters,
      // so they are printed without escaping.
      if (arg.property != nullptr)
        g_string_append_printf(xml, "      <arg name=\"%s\" type=\"%s\" direction=\"in\"/>\n",
                               arg.property, arg.type);
    }
    // Must agree with what standin_reply returns, as GDBus checks a reply against this
    // declaration.
    if (standin->reply_args)
      g_string_append(xml, "      <arg name=\"ok\" type=\"b\" direction=\"out\"/>\n");
    g_string_append(xml, "    </method>\n");
  }
  for (const StandinProperty &property : standin->properties) {
    // Property names come from the config, so they are escaped here. The type is that of the value
    // at start, and it holds for the whole run because standin_apply stores only values of the
    // same type.
    g_autofree gchar *line =
        g_markup_printf_escaped("    <property name=\"%s\" type=\"%s\" access=\"read\"/>\n",
                                property.name.c_str(), g_variant_get_type_string(property.value));
    g_string_append(xml, line);
  }
  g_string_append(xml, "  </interface>\n</node>\n");
  // FALSE frees the GString but hands its characters to the caller, who must g_free them.
  return g_string_free(xml, FALSE);
}

void
standin_log_call(Standin *standin, const char *method, GVariant *parameters)
{
  if (standin->log == nullptr)
    return;
  // Printed without type annotations: a call with longitude 13.5 and latitude 52.25 is logged as
  // "SetGeoLocationPos (13.5, 52.25)".
  g_autofree gchar *args = g_variant_print(parameters, FALSE);
  fprintf(standin->log, "%s %s\n", method, args);
  // A test reads the log as soon as its client has its reply, or has seen us exit.
  fflush(standin->log);
}

// Stores each argument whose property is published with the argument's type, and tells
// the bus what changed.
void
standin_apply(Standin *standin, const StandinMethod *method, GVariant *parameters)
{
  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
  gboolean any = FALSE;
  for (gsize i = 0; i < G_N_ELEMENTS(method->args) && method->args[i].property != nullptr; i++) {
    const StandinArg &arg = method->args[i];
    StandinProperty *property = standin_find_property(standin, arg.property);
    // An argument whose property is not published, or is published with another type, is passed
    // over in silence: the call still succeeds and is still logged.
    if (property == nullptr || !g_variant_is_of_type(property->value, G_VARIANT_TYPE(arg.type)))
      continue;
    g_variant_unref(property->value);
    // The child comes with a reference of its own, which the list now holds in place of the one
    // just released. The builder below takes another for the signal.
    property->value = g_variant_get_child_value(parameters, i);
    g_variant_builder_add(&changed, "{sv}", arg.property, property->value);
    any = TRUE;
  }
  if (!any || standin->quiet) {
    // A builder that is never ended still holds its memory, so this path has to release it.
    g_variant_builder_clear(&changed);
    return;
  }
  g_autoptr(GError) local_error = nullptr;
  // A null destination broadcasts the signal. The last argument, the names of properties changed
  // without a value, is empty because each new value is sent along. The signal goes out before the
  // method's reply, as standin_reply answers only after this function.
  if (!g_dbus_connection_emit_signal(standin->connection, nullptr, STANDIN_OBJECT_PATH,
                                     "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                     g_variant_new("(s@a{sv}@as)", STANDIN_INTERFACE,
                                                   g_variant_builder_end(&changed),
                                                   g_variant_new_strv(nullptr, 0)),
                                     &local_error))
    g_printerr("geo-standin: PropertiesChanged not sent: %s\n", local_error->message);
}

// Answers with the error configured for the invocation's method, if there is one.
gboolean
standin_reply_failure(GDBusMethodInvocation *invocation)
{
  Standin *standin = static_cast<Standin *>(g_dbus_method_invocation_get_user_data(invocation));
  auto failure = standin->failures.find(g_dbus_method_invocation_get_method_name(invocation));
  if (failure == standin->failures.end())
    return FALSE;
  // Returning an error uses up the invocation, so after TRUE the caller must neither answer it
  // again nor touch it.
  g_dbus_method_invocation_return_dbus_error(invocation, failure->second.name.c_str(),
                                             failure->second.message.c_str());
  return TRUE;
}

void
standin_reply(GDBusMethodInvocation *invocation)
{
  Standin *standin = static_cast<Standin *>(g_dbus_method_invocation_get_user_data(invocation));
  const char *name = g_dbus_method_invocation_get_method_name(invocation);
  // Comes before the change is applied: a method with a configured error stores nothing and
  // announces nothing.
  if (standin_reply_failure(invocation))
    return;
  // The lookup cannot give null here: GDBus passes on only methods in the introspection data,
  // which is built from the same table.
  standin_apply(standin, standin_find_method(name),
                g_dbus_method_invocation_get_parameters(invocation));
  // A null value is sent as the empty tuple. This call also ends the use of the invocation.
  g_dbus_method_invocation_return_value(invocation,
                                        standin->reply_args ? g_variant_new("(b)", TRUE) : nullptr);
}

// Declared ahead because standin_reply_later, which serves both interfaces, stands before its
// definition.
void standin_properties_reply(GDBusMethodInvocation *invocation);

// A reply that waited, to a method of either interface.
gboolean
standin_reply_later(gpointer data)
{
  auto *invocation = static_cast<GDBusMethodInvocation *>(data);
  // Both kinds of call share this timer callback, so the interface name decides which reply
  // function finishes it. The invocation stays alive while the timer waits, since it is released
  // only by being answered.
  if (g_strcmp0(g_dbus_method_invocation_get_interface_name(invocation), STANDIN_INTERFACE) == 0)
    standin_reply(invocation);
  else
    standin_properties_reply(invocation);
  // The source must go after one run, or the next tick would answer an invocation that is already
  // used up.
  return G_SOURCE_REMOVE;
}

// GDBus has already checked the arguments against the introspection data.
void
standin_method_call(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                    const gchar *method, GVariant *parameters, GDBusMethodInvocation *invocation,
                    gpointer user_data)
{
  Standin *standin = static_cast<Standin *>(user_data);
  standin_log_call(standin, method, parameters);
  // Follows the logging, so the call that ends the process is still recorded, and precedes the
  // delay and any configured error, so neither applies. The caller gets no reply to this call.
  if (standin->exit_on == method) {
    g_printerr("geo-standin: exiting on %s, as configured\n", method);
    exit(0);
  }
  // A timer, not a sleep: other callers are served while a reply waits.
  if (standin->delay_ms > 0)
    g_timeout_add(standin->delay_ms, standin_reply_later, invocation);
  else
    standin_reply(invocation);
}

// Get, GetAll and Set of the standard properties interface, as GDBus would answer them for
// read-only properties, unless the config gives an error.
void
standin_properties_reply(GDBusMethodInvocation *invocation)
{
  // Tested before the arguments are looked at, so a configured error is given even for an unknown
  // interface or property.
  if (standin_reply_failure(invocation))
    return;
  Standin *standin = static_cast<Standin *>(g_dbus_method_invocation_get_user_data(invocation));
  const char *method = g_dbus_method_invocation_get_method_name(invocation);
  GVariant *parameters = g_dbus_method_invocation_get_parameters(invocation);
  const gchar *interface = nullptr;
  // "&s" borrows the string from the parameters: it must not be freed, nor used once the
  // invocation has been answered.
  g_variant_get_child(parameters, 0, "&s", &interface);
  if (g_strcmp0(interface, STANDIN_INTERFACE) != 0) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                          "No such interface \u201c%s\u201d", interface);
    return;
  }
  if (g_strcmp0(method, "GetAll") == 0) {
    GVariantBuilder all;
    g_variant_builder_init(&all, G_VARIANT_TYPE("a{sv}"));
    for (const StandinProperty &property : standin->properties)
      g_variant_builder_add(&all, "{sv}", property.name.c_str(), property.value);
    // Building the tuple from the builder also ends it, so it needs no clearing.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a{sv})", &all));
    return;
  }
  const gchar *name = nullptr;
  g_variant_get_child(parameters, 1, "&s", &name);
  // Get and Set share this lookup, so Set on an unknown name is told that there is no such
  // property, and only a published one is told that it is read-only.
  StandinProperty *property = standin_find_property(standin, name);
  if (property == nullptr)
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                          "No such property \u201c%s\u201d", name);
  else if (g_strcmp0(method, "Set") == 0)
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                          "Property \u201c%s\u201d is not writable", name);
  else
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", property->value));
}

// Property reads are not logged: every request makes one.
void
standin_properties_call(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                        const gchar *method, GVariant *, GDBusMethodInvocation *invocation,
                        gpointer user_data)
{
  Standin *standin = static_cast<Standin *>(user_data);
  // Only the delay is decided here. A configured GetAll error waits as well, because it is looked
  // up when the reply is made.
  if (g_strcmp0(method, "GetAll") == 0 && standin->get_all_delay_ms > 0)
    g_timeout_add(standin->get_all_delay_ms, standin_reply_later, invocation);
  else
    standin_properties_reply(invocation);
}

void
standin_name_acquired(GDBusConnection *, const gchar *, gpointer)
{
  // Whoever started us waits for this line before it uses the service.
  fputs("ready\n", stdout);
  // Standard output is fully buffered when it is a pipe, so without the flush the line would stay
  // in the buffer while the service runs.
  fflush(stdout);
}

// GDBus calls this when the name cannot be had at the start, when it is lost later and when the
// connection closes. In each case nobody can reach the service by name any more, so the process
// ends with the bus status.
void
standin_name_lost(GDBusConnection *, const gchar *name, gpointer)
{
  g_printerr("geo-standin: cannot own the name %s, or lost it\n", name);
  exit(STANDIN_EXIT_BUS);
}

gboolean
standin_quit(gpointer loop)
{
  g_main_loop_quit(static_cast<GMainLoop *>(loop));
  // The source stays installed, so a second signal is still taken by GLib during the shutdown.
  return G_SOURCE_CONTINUE;
}

GDBusConnection *
standin_connect(const char *address, GError **error)
{
  if (address == nullptr)
    return g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error);
  // A private connection to the given address. The message bus flag makes GDBus register with the
  // bus and get a unique name, without which it could not own the service's name.
  return g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error);
}

// Options not given leave their pointers as they were, so the caller sets them to null first; it
// also frees the strings that are returned.
gboolean
standin_parse_options(int *argc, char ***argv, gchar **address, gchar **config, gchar **log,
                      GError **error)
{
  GOptionEntry entries[] = {
      {"address", 0, 0, G_OPTION_ARG_STRING, address, "Bus address (default: the system bus)",
       "ADDR"},
      {"config", 0, 0, G_OPTION_ARG_FILENAME, config, "Key file with properties and behaviour",
       "FILE"},
      {"log", 0, 0, G_OPTION_ARG_FILENAME, log, "Append a line per method call to FILE", "FILE"},
      {},
  };
  g_autoptr(GOptionContext) context = g_option_context_new("- stand-in geolocation service");
  g_option_context_add_main_entries(context, entries, nullptr);
  if (!g_option_context_parse(context, argc, argv, error))
    return FALSE;
  // The parser removes the options it knows from argv, so whatever remains after the program name
  // was not understood.
  if (*argc > 1) {
    g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_FAILED, "unexpected argument \"%s\"",
                (*argv)[1]);
    return FALSE;
  }
  return TRUE;
}

// Also takes a Standin that was only partly filled, as after a failed load: null members are
// skipped.
void
standin_free(Standin *standin)
{
  for (StandinProperty &property : standin->properties)
    g_variant_unref(property.value);
  standin->properties.clear();
  if (standin->log != nullptr)
    fclose(standin->log);
  g_clear_object(&standin->connection);
  g_clear_pointer(&standin->loop, g_main_loop_unref);
}

int
standin_serve(Standin *standin, const char *address)
{
  g_autoptr(GError) error = nullptr;
  g_autofree gchar *xml = standin_build_xml(standin);
  // Parsed before connecting, so a config that gives no usable interface is reported even when
  // there is no bus.
  g_autoptr(GDBusNodeInfo) node = g_dbus_node_info_new_for_xml(xml, &error);
  if (node == nullptr) {
    g_printerr("geo-standin: the config gives no valid interface: %s\n", error->message);
    return STANDIN_EXIT_USAGE;
  }
  standin->connection = standin_connect(address, &error);
  if (standin->connection == nullptr) {
    g_printerr("geo-standin: cannot connect to the bus: %s\n", error->message);
    return STANDIN_EXIT_BUS;
  }
  g_autoptr(GDBusNodeInfo) properties_node =
      g_dbus_node_info_new_for_xml(STANDIN_PROPERTIES_XML, &error);
  // The XML is a constant of the program, so a failure here would be a programming error and not a
  // matter of config or bus.
  g_assert(properties_node != nullptr);
  // The property handlers are null because reads go to the properties interface registered
  // separately below.
  const GDBusInterfaceVTable vtable = {standin_method_call, nullptr, nullptr, {}};
  const GDBusInterfaceVTable properties_vtable = {standin_properties_call, nullptr, nullptr, {}};
  guint object =
      g_dbus_connection_register_object(standin->connection, STANDIN_OBJECT_PATH,
                                        node->interfaces[0], &vtable, standin, nullptr, &error);
  // An interface registered on the object is served before GDBus's own handling of it.
  guint properties_object =
      object == 0 ? 0
                  : g_dbus_connection_register_object(standin->connection, STANDIN_OBJECT_PATH,
                                                      properties_node->interfaces[0],
                                                      &properties_vtable, standin, nullptr, &error);
  // A failed first registration makes the second 0 too, so this one test covers both, with error
  // set by whichever failed.
  if (properties_object == 0) {
    g_printerr("geo-standin: cannot register %s: %s\n", STANDIN_OBJECT_PATH, error->message);
    return STANDIN_EXIT_BUS;
  }
  // Requested only after both interfaces are registered, so a client that sees the name finds the
  // object ready. Without queueing, a name that already has an owner is reported as lost at once
  // instead of being waited for. The callbacks run from the main loop, so "ready" is not printed
  // before it starts.
  guint owner = g_bus_own_name_on_connection(
      standin->connection, STANDIN_BUS_NAME, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
      standin_name_acquired, standin_name_lost, nullptr, nullptr);
  standin->loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(SIGTERM, standin_quit, standin->loop);
  g_unix_signal_add(SIGINT, standin_quit, standin->loop);
  g_main_loop_run(standin->loop);
  // Undone in the opposite order to the setup: the name goes first, then the interfaces behind it.
  // The connection and the loop are left to standin_free.
  g_bus_unown_name(owner);
  g_dbus_connection_unregister_object(standin->connection, properties_object);
  g_dbus_connection_unregister_object(standin->connection, object);
  return 0;
}

} // namespace

int
main(int argc, char **argv)
{
  g_autofree gchar *address = nullptr;
  g_autofree gchar *config = nullptr;
  g_autofree gchar *log = nullptr;
  g_autoptr(GError) error = nullptr;
  if (!standin_parse_options(&argc, &argv, &address, &config, &log, &error)) {
    g_printerr("geo-standin: %s\n", error->message);
    return STANDIN_EXIT_USAGE;
  }
  // Has no destructor that releases its raw pointers, so each return below this point calls
  // standin_free first.
  Standin standin;
  if (!standin_load_config(&standin, config, &error)) {
    g_printerr("geo-standin: %s: %s\n", config != nullptr ? config : "defaults", error->message);
    standin_free(&standin);
    return STANDIN_EXIT_USAGE;
  }
  if (log != nullptr) {
    // Append mode keeps the lines of earlier runs.
    standin.log = fopen(log, "a");
    if (standin.log == nullptr) {
      g_printerr("geo-standin: cannot open %s: %s\n", log, g_strerror(errno));
      standin_free(&standin);
      return STANDIN_EXIT_USAGE;
    }
  }
  // The status is kept so that the cleanup can run before it is returned.
  int status = standin_serve(&standin, address);
  standin_free(&standin);
  return status;
}
