/*
 * Runs a recording notification service on a thread that owns the bus connection and the main
 * loop. The constructor waits until that thread has connected, registered the object and asked for
 * the bus name, and ready() then tells how that went. Each Notify call goes from the loop to
 * on_call, which unpacks the arguments and hands them to record(), whose result becomes the reply.
 * The test's thread reads the same list through seen() and wait_for(), with a mutex guarding both
 * sides.
 */
#include "tests/helpers/notification_server.h"

#include <gio/gio.h>

#include <future>

namespace korvane::testing {

namespace {

// GDBus checks a call against this description before on_call runs, so the in arguments of Notify
// must keep the types and order of the format string that unpacks them there.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
  </interface>
</node>)";

// Prints without type annotations, so an unsigned 3 becomes 3, while a string keeps its quotes:
// abc is stored as 'abc'. Tests must compare hints in that form.
std::string text_of(GVariant* value) {
    gchar* printed = g_variant_print(value, FALSE);
    std::string text = printed;
    g_free(printed);
    return text;
}

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
             GDBusMethodInvocation* invocation, gpointer user_data) {
    auto* server = static_cast<NotificationServer*>(user_data);
    const std::string name = method;
    if (name == "Notify") {
        Notified notified;
        const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        GVariantIter* actions = nullptr;
        GVariantIter* hints = nullptr;
        // The &s pointers borrow from parameters and are copied into strings below; the two
        // iterators are owned here and must be freed.
        g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app, &notified.replaces_id, &icon, &summary, &body,
                      &actions, &hints, &notified.timeout);
        notified.app_name = app;
        notified.icon = icon;
        notified.summary = summary;
        notified.body = body;
        const gchar* key = nullptr;
        GVariant* value = nullptr;
        // Each round gives a borrowed key and a new reference to the value already taken out of
        // its variant, hence the unref in the body.
        while (g_variant_iter_next(hints, "{&sv}", &key, &value)) {
            notified.hints[key] = text_of(value);
            g_variant_unref(value);
        }
        g_variant_iter_free(actions);
        g_variant_iter_free(hints);
        const uint32_t id = server->record(std::move(notified));
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    } else if (name == "GetServerInformation") {
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(ssss)", "recorder", "korvane tests", "1.0", "1.2"));
    } else if (name == "GetCapabilities") {
        const gchar* capabilities[] = {"body", nullptr};
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
    } else {
        // CloseNotification is the one declared method left at this point; it has no out argument,
        // and a null value sends an empty reply.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
}

// The interface declares no properties, so the slots for reading and writing them stay null.
const GDBusInterfaceVTable kVTable = {on_call, nullptr, nullptr, {}};

}  // namespace

NotificationServer::NotificationServer(const std::string& bus_address) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::promise<bool> started;
    auto ready = started.get_future();
    thread_ = std::thread([this, bus_address, &started] {
        // Must come before the registration: GDBus delivers an object's calls to the context that
        // is the thread's default when it is registered, and loop_ runs only this one.
        g_main_context_push_thread_default(context_);
        GError* error = nullptr;
        connection_ = g_dbus_connection_new_for_address_sync(
            bus_address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        bool ok = connection_ != nullptr;
        GDBusNodeInfo* node = ok ? g_dbus_node_info_new_for_xml(kIntrospection, &error) : nullptr;
        // Each step runs only if the one before succeeded, so error is set at most once. The
        // object is registered before the name is requested, so a client that sees the name also
        // finds the object.
        ok = ok && node != nullptr &&
             g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications", node->interfaces[0],
                                               &kVTable, this, nullptr, &error) != 0;
        if (ok) {
            GVariant* reply = g_dbus_connection_call_sync(
                connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
            guint32 code = 0;
            if (reply != nullptr) {
                g_variant_get(reply, "(u)", &code);
                g_variant_unref(reply);
            }
            // Only reply code 1 counts as success; a failed call leaves code at 0 and so ends as
            // not ready.
            ok = code == 1;
        }
        if (node != nullptr) g_dbus_node_info_unref(node);
        if (error != nullptr) g_error_free(error);
        // Releases the constructor before the loop starts, since g_main_loop_run blocks until the
        // destructor quits it.
        started.set_value(ok);
        if (ok) g_main_loop_run(loop_);
        if (connection_ != nullptr) {
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
        g_main_context_pop_thread_default(context_);
    });
    ready_ = ready.get();
}

NotificationServer::~NotificationServer() {
    g_main_loop_quit(loop_);
    g_main_context_wakeup(context_);
    // The thread uses the loop and the context up to its last statement, so both are released only
    // after the join.
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

uint32_t NotificationServer::record(Notified notified) {
    std::lock_guard lock(mutex_);
    notified.at = std::chrono::steady_clock::now();
    // A replacing call keeps the id it names and uses up no new one: calls with replaces_id 0, 1,
    // 0 get the ids 1, 1, 2, and all three stay in the list.
    notified.id = notified.replaces_id != 0 ? notified.replaces_id : next_id_++;
    const uint32_t id = notified.id;
    seen_.push_back(std::move(notified));
    return id;
}

std::vector<Notified> NotificationServer::seen() {
    std::lock_guard lock(mutex_);
    return seen_;
}

// Polls every 20 ms, copying the list each time. The check after the loop catches a notification
// that came during the last sleep, and makes a zero time-out a single test.
bool NotificationServer::wait_for(size_t count, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (seen().size() >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return seen().size() >= count;
}

}  // namespace korvane::testing
