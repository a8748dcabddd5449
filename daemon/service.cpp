/*
 * Puts the daemon on the session bus and turns incoming D-Bus calls into C++ calls. One table,
 * built on first use, serves two ends: interface_info derives from it the description that GDBus
 * checks calls against, and on_method_call searches the same rows for the body to run. A call
 * found there gets a detached thread, where run_method turns exceptions into errors and answer
 * gives up the invocation, with a reply if one is wanted. start_bus_service has to succeed before
 * serve_forever is entered, because that loop is what delivers the calls.
 */
#include "daemon/service.h"

#include <gio/gio.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/support/text.h"
#include "daemon/backup_methods.h"
#include "daemon/environment_methods.h"
#include "daemon/key_methods.h"
#include "daemon/mount_methods.h"
#include "daemon/profile_methods.h"
#include "daemon/reset.h"
#include "daemon/restore_methods.h"
#include "daemon/settings_methods.h"
#include "daemon/status_methods.h"
#include "daemon/update_methods.h"

namespace korvane::daemon {

namespace {

// The request flags: allow replacement, replace an owner that allows it, do not queue.
constexpr guint32 kRequestNameFlags = 1 | 2 | 4;
// Answers the bus can give to RequestName. Code 2, waiting in the queue, has no constant because
// the do-not-queue flag rules it out; any code not listed ends in the general error of
// start_bus_service.
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kAlreadyOwner = 4;
constexpr guint32 kExists = 3;

// Every text handed to GDBus must be UTF-8.
std::string bus_text(std::string_view text) { return is_valid_utf8(text) ? std::string(text) : utf8_lossy(text); }

// A row holds the member name, the inputs with their D-Bus types, the output type and the body.
// The compiler does not check that these agree: the getter and index used in a body must fit the
// input list, and the reply must fit the output type, which is "s" for a string, "b" for a bool,
// "u" for an unsigned number and "" for no value. In UpdateProfile, "x" and "s" go with i64(0) and
// text(1).
std::vector<Method> build_table() {
    using A = const CallArgs&;
    using S = DaemonService&;
    return {
        {"Version", {}, "s", [](S, A) { return version_method(); }},
        {"PbsClientAvailable", {}, "b", [](S, A) { return pbs_client_available_method(); }},
        {"HostCliAvailable", {}, "b", [](S, A) { return host_cli_available_method(); }},
        {"ListProfiles", {}, "s", [](S s, A) { return list_profiles_method(s); }},
        {"GetProfile", {{"profile_id", "x"}}, "s", [](S s, A a) { return get_profile_method(s, a.i64(0)); }},
        {"CreateProfile", {{"profile_json", "s"}}, "s",
         [](S s, A a) { return create_profile_method(s, a.text(0)); }},
        {"UpdateProfile", {{"profile_id", "x"}, {"profile_json", "s"}}, "s",
         [](S s, A a) { return update_profile_method(s, a.i64(0), a.text(1)); }},
        {"SetProfileEnabled", {{"profile_id", "x"}, {"enabled", "b"}}, "s",
         [](S s, A a) { return set_profile_enabled_method(s, a.i64(0), a.boolean(1)); }},
        {"CloneProfile", {{"profile_id", "x"}, {"name", "s"}}, "s",
         [](S s, A a) { return clone_profile_method(s, a.i64(0), a.text(1)); }},
        {"DeleteProfile", {{"profile_id", "x"}}, "", [](S s, A a) { return delete_profile_method(s, a.i64(0)); }},
        {"ListStatuses", {}, "s", [](S s, A) { return list_statuses_method(s); }},
        {"ListRecentActivity", {{"limit", "u"}}, "s",
         [](S s, A a) { return list_recent_activity_method(s, a.u32(0)); }},
        {"RunBackup", {{"profile_id", "x"}}, "s", [](S s, A a) { return run_backup_method(s, a.i64(0)); }},
        {"CancelBackup", {{"profile_id", "x"}}, "b", [](S s, A a) { return cancel_backup_method(s, a.i64(0)); }},
        {"CancelAllRunningBackups", {}, "u", [](S s, A) { return cancel_all_running_backups_method(s); }},
        {"VerifyProfileCredentials", {{"input_json", "s"}}, "s",
         [](S, A a) { return verify_profile_credentials_method(a.text(0)); }},
        {"ListSnapshots", {{"profile_id", "x"}}, "s", [](S s, A a) { return list_snapshots_method(s, a.i64(0)); }},
        {"ListCatalog", {{"request_json", "s"}}, "s", [](S s, A a) { return list_catalog_method(s, a.text(0)); }},
        {"RestoreArchive", {{"request_json", "s"}}, "s",
         [](S s, A a) { return restore_archive_method(s, a.text(0)); }},
        {"RunPreflight", {{"profile_id", "x"}}, "s", [](S s, A a) { return run_preflight_method(s, a.i64(0)); }},
        {"RunPreBackup", {{"profile_id", "x"}}, "s", [](S s, A a) { return run_pre_backup_method(s, a.i64(0)); }},
        {"RunPostBackup", {{"profile_id", "x"}}, "s", [](S s, A a) { return run_post_backup_method(s, a.i64(0)); }},
        {"ListRunsForProfile", {{"profile_id", "x"}, {"limit", "u"}}, "s",
         [](S s, A a) { return list_runs_for_profile_method(s, a.i64(0), a.u32(1)); }},
        {"ApplyGlobalDefaultsToProfiles", {}, "u", [](S s, A) { return apply_global_defaults_method(s); }},
        {"ListEncryptionKeys", {}, "s", [](S s, A) { return list_encryption_keys_method(s); }},
        {"CreateEncryptionKey", {{"input_json", "s"}}, "s",
         [](S s, A a) { return create_encryption_key_method(s, a.text(0)); }},
        {"ImportEncryptionKey", {{"input_json", "s"}}, "s",
         [](S s, A a) { return import_encryption_key_method(s, a.text(0)); }},
        {"DeleteEncryptionKey", {{"key_id", "x"}}, "",
         [](S s, A a) { return delete_encryption_key_method(s, a.i64(0)); }},
        {"MarkEncryptionKeyExported", {{"key_id", "x"}}, "",
         [](S s, A a) { return mark_encryption_key_exported_method(s, a.i64(0)); }},
        {"ProfilesUsingEncryptionKey", {{"key_id", "x"}}, "s",
         [](S s, A a) { return profiles_using_encryption_key_method(s, a.i64(0)); }},
        {"ResetAllData", {}, "", [](S s, A) { return reset_all_data_method(s); }},
        {"GetUpdateState", {}, "s", [](S, A) { return get_update_state_method(); }},
        {"CheckForUpdates", {{"channel", "s"}}, "s",
         [](S, A a) { return check_for_updates_method(a.text(0)); }},
        {"DismissAvailableUpdate", {}, "", [](S, A) { return dismiss_available_update_method(); }},
        {"TogglePauseAllBackups", {}, "b", [](S, A) { return toggle_pause_all_backups_method(); }},
        {"PauseAllBackups", {}, "b", [](S, A) { return pause_all_backups_method(); }},
        {"CompleteOnboarding", {}, "", [](S, A) { return complete_onboarding_method(); }},
        {"IsOnboardingCompleted", {}, "b", [](S, A) { return is_onboarding_completed_method(); }},
        {"ListActiveMounts", {}, "s", [](S s, A) { return list_active_mounts_method(s); }},
        {"MountSnapshot", {{"request_json", "s"}}, "s",
         [](S s, A a) { return mount_snapshot_method(s, a.text(0)); }},
        {"UnmountSnapshot", {{"mount_id", "s"}}, "s", [](S s, A a) { return unmount_snapshot_method(s, a.text(0)); }},
    };
}

// ---- the interface description --------------------------------------------------------------

GDBusArgInfo* new_arg(const char* name, const char* type) {
    auto* arg = g_new0(GDBusArgInfo, 1);
    // GDBus counts references on its descriptions. The 1 stands for the reference held here, which
    // is not given back, so the structures stay alive.
    arg->ref_count = 1;
    // Outputs are passed with a null name and stay unnamed. Strings are copied because a
    // description owns its fields.
    arg->name = name ? g_strdup(name) : nullptr;
    arg->signature = g_strdup(type);
    return arg;
}

// A NULL-terminated array, never NULL itself: GDBus walks these without a check.
template <typename T>
T** null_terminated(std::vector<T*> items) {
    // g_new0 zeroes the one extra element, and that zero is the terminator. An empty list gives an
    // array that holds just the NULL.
    auto** array = g_new0(T*, items.size() + 1);
    for (size_t i = 0; i < items.size(); ++i) array[i] = items[i];
    return array;
}

// Built once and kept for the life of the process.
GDBusInterfaceInfo* interface_info() {
    // The language runs the initializer of a local static once, even when several threads arrive
    // together, so no lock is needed.
    static GDBusInterfaceInfo* const info = [] {
        std::vector<GDBusMethodInfo*> methods;
        for (const Method& m : method_table()) {
            auto* method = g_new0(GDBusMethodInfo, 1);
            method->ref_count = 1;
            method->name = g_strdup(m.name);
            std::vector<GDBusArgInfo*> in;
            for (const InArg& arg : m.in) in.push_back(new_arg(arg.name, arg.type));
            method->in_args = null_terminated(std::move(in));
            std::vector<GDBusArgInfo*> out;
            // An empty output type means no output argument at all, which makes the reply an empty
            // tuple; otherwise there is exactly one.
            if (*m.out != '\0') out.push_back(new_arg(nullptr, m.out));
            method->out_args = null_terminated(std::move(out));
            method->annotations = null_terminated<GDBusAnnotationInfo>({});
            methods.push_back(method);
        }
        auto* iface = g_new0(GDBusInterfaceInfo, 1);
        iface->ref_count = 1;
        iface->name = g_strdup(kInterfaceName);
        iface->methods = null_terminated(std::move(methods));
        iface->signals = null_terminated<GDBusSignalInfo>({});
        iface->properties = null_terminated<GDBusPropertyInfo>({});
        iface->annotations = null_terminated<GDBusAnnotationInfo>({});
        // Builds the lookup by name that GDBus uses. It has to come after the members are filled
        // in, and the description must not change afterwards.
        g_dbus_interface_info_cache_build(iface);
        return iface;
    }();
    return info;
}

// ---- one call -------------------------------------------------------------------------------

// Takes over the invocation.
void answer(GDBusMethodInvocation* invocation, const CallResult& result) {
    // A caller that asked for no reply gets none, whatever the outcome.
    GDBusMessage* message = g_dbus_method_invocation_get_message(invocation);
    if ((g_dbus_message_get_flags(message) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED) != 0) {
        // The return functions of GDBus take over the invocation. None of them is called on this
        // path, so the reference has to be dropped by hand or it would leak.
        g_object_unref(invocation);
        return;
    }
    if (!result) {
        // The error name is sent as it stands and has to be a valid D-Bus error name; the message
        // alone goes through bus_text.
        g_dbus_method_invocation_return_dbus_error(invocation, result.error().name.c_str(),
                                                   bus_text(result.error().message).c_str());
        return;
    }
    // The alternative held by the result picks the reply type, without a look at the table, so a
    // body must return the kind its row declares.
    GVariant* value = std::visit(
        [](const auto& reply) -> GVariant* {
            using T = std::decay_t<decltype(reply)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                // GDBus takes a null value as the empty tuple, the reply of the methods without
                // output.
                return nullptr;
            } else if constexpr (std::is_same_v<T, std::string>) {
                // g_variant_new copies the text, so the temporary made by bus_text need not
                // outlive this statement.
                return g_variant_new("(s)", bus_text(reply).c_str());
            } else if constexpr (std::is_same_v<T, bool>) {
                // The arguments are variadic and get no conversion, so the cast must give the very
                // type that the format letter reads.
                return g_variant_new("(b)", static_cast<gboolean>(reply));
            } else {
                return g_variant_new("(u)", static_cast<guint32>(reply));
            }
        },
        *result);
    // Takes over both the floating reference of the value and the invocation; neither may be used
    // after this.
    g_dbus_method_invocation_return_value(invocation, value);
}

// GDBus hands callbacks a plain pointer, so the shared pointer sits in a heap object whose address
// serves as user_data.
struct ServedObject {
    std::shared_ptr<DaemonService> service;
};

// Runs on the main loop's thread, so it only finds the method and passes the work on. Anything
// slow done here would hold up the calls waiting behind it.
void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member,
                    GVariant*, GDBusMethodInvocation* invocation, gpointer user_data) {
    const std::string_view name(member);
    const Method* method = nullptr;
    for (const Method& m : method_table()) {
        if (name == m.name) {
            // Points into the static table, whose rows do not move, so the pointer stays valid on
            // the detached thread.
            method = &m;
            break;
        }
    }
    if (method == nullptr) {
        // GDBus itself refuses members that the description lacks, and the description comes from
        // this same table. This branch keeps the code below from using a null method.
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                                   "No such method");
        return;
    }
    // A copy, so the thread holds its own share of the service for as long as the call runs.
    std::shared_ptr<DaemonService> service = static_cast<ServedObject*>(user_data)->service;
    try {
        // The thread owns the invocation until it answers.
        std::thread([service = std::move(service), method, invocation] {
            const CallArgs args(g_dbus_method_invocation_get_parameters(invocation));
            // The parameter tuple belongs to the invocation, so run_method has to finish with the
            // arguments before answer gives the invocation up; the nesting of the two calls
            // ensures that.
            answer(invocation, run_method(*method, *service, args));
        }).detach();
    } catch (const std::system_error& error) {
        // The system may refuse another thread. The lambda then never ran, so the invocation is
        // still unanswered and is answered from here. The local service pointer has been moved
        // from and must not be used in this handler.
        answer(invocation, failed(error.what()));
    }
}

// No properties: a get or set of any one is unknown; GDBus answers a get of all with {}.
GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                          GError** error, gpointer) {
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No such property “%s”", property);
    return nullptr;
}

gboolean on_set_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                         GVariant*, GError** error, gpointer) {
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No such property “%s”", property);
    return FALSE;
}

const GDBusInterfaceVTable kVTable = {on_method_call, on_get_property, on_set_property, {}};

// Takes over the error and frees it after copying its text, so the caller must not touch it again.
// A null error is allowed and gives a fixed text.
std::string take_message(GError* error) {
    std::string text = error != nullptr ? bus_text(error->message) : std::string("unknown error");
    if (error != nullptr) g_error_free(error);
    return text;
}

// The session bus's address from the environment, else the user's bus socket. GLib's own
// lookup is not used: without an address it would start a bus of its own.
tl::expected<std::string, std::string> session_bus_address() {
    const char* given = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // A variable that is set but empty is treated like one that is not set.
    if (given != nullptr && *given != '\0') {
        GError* error = nullptr;
        // Checks the form and transport of the address, not whether a bus listens there; that
        // shows when start_bus_service connects.
        if (!g_dbus_is_supported_address(given, &error)) return tl::unexpected(take_message(error));
        return std::string(given);
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string dir =
        runtime != nullptr && *runtime != '\0' ? runtime : "/run/user/" + std::to_string(getuid());
    // Without XDG_RUNTIME_DIR, user id 1000 gives unix:path=/run/user/1000/bus. The path is
    // escaped because characters such as the comma and semicolon separate the parts of an address.
    gchar* escaped = g_dbus_address_escape_value((dir + "/bus").c_str());
    std::string address = std::string("unix:path=") + escaped;
    g_free(escaped);
    return address;
}

}  // namespace

// GVariant getters do not convert, so the value at this index must really have type "x". GDBus has
// compared the arguments with the description before the call arrives, so this holds while a body
// keeps to its own row. The child comes as a new reference that has to be released; the other
// getters follow the same pattern.
int64_t CallArgs::i64(size_t index) const {
    GVariant* child = g_variant_get_child_value(parameters_, index);
    const int64_t value = g_variant_get_int64(child);
    g_variant_unref(child);
    return value;
}

uint32_t CallArgs::u32(size_t index) const {
    GVariant* child = g_variant_get_child_value(parameters_, index);
    const uint32_t value = g_variant_get_uint32(child);
    g_variant_unref(child);
    return value;
}

bool CallArgs::boolean(size_t index) const {
    GVariant* child = g_variant_get_child_value(parameters_, index);
    const bool value = g_variant_get_boolean(child) != FALSE;
    g_variant_unref(child);
    return value;
}

std::string CallArgs::text(size_t index) const {
    GVariant* child = g_variant_get_child_value(parameters_, index);
    // The returned pointer leads into the child, so the text is copied before the child is
    // released.
    std::string value = g_variant_get_string(child, nullptr);
    g_variant_unref(child);
    return value;
}

// The first call builds the table. It is constant from then on, so call threads read it without a
// lock and pointers to its rows stay valid.
const std::vector<Method>& method_table() {
    static const std::vector<Method> table = build_table();
    return table;
}

CallResult run_method(const Method& method, DaemonService& service, const CallArgs& args) {
    // A row without a body stays visible on the bus, and its callers get an error naming the
    // method instead of a general failure.
    if (!method.body) {
        return tl::unexpected(CallError{kErrorNotSupported, std::string("the method '") + method.name +
                                                                "' is not available in this build of korvane-daemon"});
    }
    // One call never ends the daemon.
    try {
        // This runs on a detached thread, where an exception that left the thread function would
        // end the process through std::terminate. Both handlers turn it into an error reply
        // instead.
        return method.body(service, args);
    } catch (const std::exception& error) {
        return failed(error.what());
    } catch (...) {
        return failed("unexpected failure");
    }
}

tl::expected<void, BusStartError> start_bus_service(std::shared_ptr<DaemonService> service) {
    auto address = session_bus_address();
    // The flag in the error is false for this failure alone, when there is no usable address to
    // try. From the connection attempt onward it is true.
    if (!address) return tl::unexpected(BusStartError{false, address.error()});

    GError* error = nullptr;
    // The message bus flag makes GDBus send the Hello call that a bus expects before anything
    // else; without it the name request below would not be served.
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection == nullptr) return tl::unexpected(BusStartError{true, take_message(error)});

    // Kept for the life of the process, as is the connection.
    auto* served = new ServedObject{std::move(service)};
    // The object is registered before the name is requested, so a client that sees the name finds
    // the object behind it. Zero means failure; another id is not kept, since nothing unregisters
    // the object. Calls go to the main context that is the thread default here, which must be the
    // one serve_forever runs.
    if (g_dbus_connection_register_object(connection, kObjectPath, interface_info(), &kVTable, served, nullptr,
                                          &error) == 0) {
        return tl::unexpected(BusStartError{true, take_message(error)});
    }

    // Waits for the answer, with -1 as the default timeout. Asking for the type "(u)" turns a
    // reply of another shape into an error, so the unpacking below can rely on it.
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", kBusName, kRequestNameFlags), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, &error);
    if (reply == nullptr) return tl::unexpected(BusStartError{true, take_message(error)});
    guint32 code = 0;
    g_variant_get(reply, "(u)", &code);
    g_variant_unref(reply);
    // Holding the name already is as good as gaining it now.
    if (code == kPrimaryOwner || code == kAlreadyOwner) return {};
    if (code == kExists) {
        return tl::unexpected(BusStartError{
            true, std::string("the name ") + kBusName + " is owned by a connection that does not allow replacement"});
    }
    return tl::unexpected(
        BusStartError{true, std::string("the request for the name ") + kBusName + " was answered " +
                                std::to_string(code)});
}

void serve_forever() {
    // The null context is the global default one. Calls that arrive after registration wait in it
    // until this loop runs.
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    std::abort();  // the loop is never quit
}

}  // namespace korvane::daemon
