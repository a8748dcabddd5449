/*
 * Starts a message bus and the Korvane daemon as child processes and calls the daemon over GDBus.
 * A watched process collects its output through line callbacks and its exit code through a waiter
 * thread; one mutex guards all three, and every change wakes the callers that wait. The bus has to
 * come first, because the first line it prints is the address that both the daemon and the client
 * are given. The daemon counts as started once its ready line appears in its output.
 */
#include "tests/helpers/daemon_bus.h"

#include <gio/gio.h>
#include <signal.h>

#include <algorithm>
#include <ctime>
#include <stdexcept>

#include <gtest/gtest.h>

namespace korvane::testing {

namespace {

// Takes over the error, which must not be null: the text is copied before the error is freed, and
// the caller must not touch it afterwards.
std::string take_message(GError* error) {
    std::string text = error->message;
    g_error_free(error);
    return text;
}

}  // namespace

WatchedProcess::WatchedProcess(ProcessOptions options) {
    // The kill at the end reaches whatever the program started too.
    options.new_process_group = true;
    options.keep_output = false;
    options.on_stdout_line = [this](std::string_view line) {
        std::lock_guard lock(mutex_);
        // Every line is stored with a line break after it, so waiting for "\n" means waiting for
        // the first whole line, as PrivateBus does.
        out_.append(line).push_back('\n');
        changed_.notify_all();
    };
    options.on_stderr_line = [this](std::string_view line) {
        std::lock_guard lock(mutex_);
        err_.append(line).push_back('\n');
        changed_.notify_all();
    };
    auto spawned = spawn_process(options);
    // Thrown before the waiter thread exists, so a failed start leaves no thread to join.
    if (!spawned) throw std::runtime_error("cannot start " + options.argv.at(0) + ": " + spawned.error().message);
    child_ = std::move(*spawned);
    pid_ = child_->pid();
    waiter_ = std::thread([this] {
        // The wait runs without the lock; holding it would block the output callbacks and every
        // reader until the program ended.
        const ProcessResult result = child_->wait();
        std::lock_guard lock(mutex_);
        exit_code_ = result.exit_code;
        changed_.notify_all();
    });
}

WatchedProcess::~WatchedProcess() {
    // The kill comes before the join, which would otherwise last until the program ended by
    // itself. The join is needed because the waiter thread still uses this object's members.
    child_->signal(SIGKILL);
    waiter_.join();
}

bool WatchedProcess::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Searches everything printed since the start, so text that is already there returns at once
    // and an earlier occurrence counts too. An exit of the program does not cut the wait short.
    return changed_.wait_for(lock, timeout, [&] { return out_.find(text) != std::string::npos; });
}

std::optional<int> WatchedProcess::wait_exit(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The outcome of the wait can be ignored: after a timeout the exit code is still unset, and
    // the caller gets an empty optional.
    changed_.wait_for(lock, timeout, [&] { return exit_code_.has_value(); });
    return exit_code_;
}

std::string WatchedProcess::output() {
    std::lock_guard lock(mutex_);
    return out_;
}

std::string WatchedProcess::errors() {
    std::lock_guard lock(mutex_);
    return err_;
}

PrivateBus::PrivateBus(const std::optional<std::filesystem::path>& config) {
    ProcessOptions options;
    // With --nofork the bus stays the child that is watched and killed, and --print-address=1
    // sends its address to standard output, where it is read below.
    options.argv = {"/usr/bin/dbus-daemon", config ? "--config-file=" + config->string() : "--session",
                    "--nofork", "--nopidfile", "--print-address=1"};
    process_ = std::make_unique<WatchedProcess>(std::move(options));
    if (!process_->wait_for_output("\n")) throw std::runtime_error("dbus-daemon printed no address");
    const std::string out = process_->output();
    address_ = out.substr(0, out.find('\n'));
}

BusClient::BusClient(const std::string& address) {
    GError* error = nullptr;
    // The message bus flag makes GDBus send the initial Hello, without which a bus does not accept
    // other calls.
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection_ == nullptr) throw std::runtime_error("cannot connect to the test bus: " + take_message(error));
}

BusClient::~BusClient() {
    if (connection_ != nullptr) {
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }
}

// Exactly one half of the pair is set. The caller owns a returned reply and must unref it.
std::pair<GVariant*, std::optional<BusError>> BusClient::call(const std::string& method, GVariant* args,
                                                              const std::string& interface) {
    GError* error = nullptr;
    // Without auto-start the bus does not launch a service to answer the call, so a missing daemon
    // shows up as an error. A call may take up to 60 seconds.
    GVariant* reply = g_dbus_connection_call_sync(connection_, "qz.brumewick.korvane.daemon",
                                                  "/qz/brumewick/korvane/daemon", interface.c_str(), method.c_str(),
                                                  args, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 60'000, nullptr,
                                                  &error);
    if (reply != nullptr) return {reply, std::nullopt};
    // The remote name is read before the strip, which removes the prefix that can carry it. An
    // error that arose locally, such as a timeout, has no remote name and gets an empty one.
    gchar* remote = g_dbus_error_get_remote_error(error);
    BusError answer{remote != nullptr ? remote : "", ""};
    g_free(remote);
    g_dbus_error_strip_remote_error(error);
    answer.message = take_message(error);
    return {nullptr, answer};
}

std::string BusClient::call_text(const std::string& method, GVariant* args) {
    auto [reply, error] = call(method, args);
    if (error) {
        ADD_FAILURE() << method << ": " << error->name << ": " << error->message;
        return {};
    }
    const gchar* text = nullptr;
    g_variant_get(reply, "(&s)", &text);
    // The "&s" format lends a pointer into the reply, so the text is copied before the reply is
    // released.
    std::string value = text;
    g_variant_unref(reply);
    return value;
}

bool BusClient::call_bool(const std::string& method, GVariant* args) {
    auto [reply, error] = call(method, args);
    if (error) {
        ADD_FAILURE() << method << ": " << error->name << ": " << error->message;
        return false;
    }
    // The "b" format writes a gboolean, which is an int; a C++ bool here would be too small for
    // it.
    gboolean value = FALSE;
    g_variant_get(reply, "(b)", &value);
    g_variant_unref(reply);
    return value != FALSE;
}

uint32_t BusClient::call_count(const std::string& method, GVariant* args) {
    auto [reply, error] = call(method, args);
    if (error) {
        ADD_FAILURE() << method << ": " << error->name << ": " << error->message;
        return 0;
    }
    guint32 value = 0;
    g_variant_get(reply, "(u)", &value);
    g_variant_unref(reply);
    return value;
}

std::optional<BusError> BusClient::call_error(const std::string& method, GVariant* args) {
    auto [reply, error] = call(method, args);
    // A successful call gives an empty optional, and its unwanted reply is released here.
    if (reply != nullptr) g_variant_unref(reply);
    return error;
}

bool BusClient::name_has_owner(const std::string& name) {
    GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    // A failed call counts as "no owner", so wait_for_owner simply tries again.
    if (reply == nullptr) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned != FALSE;
}

pid_t BusClient::owner_pid(const std::string& name) {
    GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                  g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    // The bus answers with an error when nobody owns the name, which becomes -1 here.
    if (reply == nullptr) return -1;
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    return static_cast<pid_t>(pid);
}

bool BusClient::wait_for_owner(const std::string& name, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    // The time is checked before each try, so a timeout of zero returns false without asking the
    // bus.
    while (std::chrono::steady_clock::now() < until) {
        if (name_has_owner(name)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

ProcessOptions daemon_options(const std::optional<std::string>& address,
                              std::vector<std::pair<std::string, std::string>> env) {
    ProcessOptions options;
    options.argv = {kDaemonProgram.string()};
    options.env_remove = {"KORVANE_LOG", "DBUS_SESSION_BUS_ADDRESS"};
    if (address) options.env.emplace_back("DBUS_SESSION_BUS_ADDRESS", *address);
    // The daemon runs its scheduler. In a zone where it is about 03:00 now, no daily time of the
    // tests' profiles (12:00 unless set, 09:00) falls due while a test runs, whatever the hour.
    const bool zone_given = std::any_of(env.begin(), env.end(), [](const auto& entry) { return entry.first == "TZ"; });
    if (!zone_given) {
        const std::time_t now = std::time(nullptr);
        std::tm utc{};
        gmtime_r(&now, &utc);
        // In a POSIX zone the number after "+" is subtracted from UTC. At 14:xx UTC, (14 + 21) %
        // 24 = 11 and the local hour is 14 - 11 = 3; at 01:xx UTC the offset is 22, which gives
        // 03:xx of the day before.
        options.env.emplace_back("TZ", "KVT+" + std::to_string((utc.tm_hour + 21) % 24));
    }
    for (auto& entry : env) options.env.push_back(std::move(entry));
    return options;
}

DaemonOnBus::DaemonOnBus(const PrivateBus& bus, std::vector<std::pair<std::string, std::string>> env)
    : process_(std::make_unique<WatchedProcess>(daemon_options(bus.address(), std::move(env)))),
      client_(bus.address()) {
    // The client is connected to the bus, not to the daemon, so only this wait shows that the
    // daemon is up. On failure its standard error goes into the exception.
    if (!process_->wait_for_output("Korvane daemon running")) {
        throw std::runtime_error("the daemon did not start: " + process_->errors());
    }
}

}  // namespace korvane::testing
