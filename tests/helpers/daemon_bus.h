// The daemon on a private bus, for tests: a dbus-daemon of the test's own (its address read
// from --print-address), the built korvane-daemon started against it with its output
// collected, and a GDBus client connection that calls the interface synchronously. Each
// process is killed and reaped when its object goes; nothing outlives the test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/support/process.h"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;

namespace korvane::testing {

inline const std::filesystem::path kDaemonProgram =
    std::filesystem::path(KORVANE_BINARY_DIR) / "bin" / "korvane-daemon";

// A running program, in a process group of its own, whose output lines are collected as they
// come; the group is killed when the object goes.
class WatchedProcess {
public:
    explicit WatchedProcess(ProcessOptions options);
    ~WatchedProcess();
    WatchedProcess(const WatchedProcess&) = delete;
    WatchedProcess& operator=(const WatchedProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Waits until a line of standard output contains `text`; false at the time-out.
    bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // The exit status once the program has ended, none at the time-out.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    std::string output();
    std::string errors();

private:
    std::shared_ptr<Child> child_;
    pid_t pid_ = -1;
    std::thread waiter_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_;
    std::string err_;
    std::optional<int> exit_code_;
};

// dbus-daemon --session, or with the given configuration file.
class PrivateBus {
public:
    explicit PrivateBus(const std::optional<std::filesystem::path>& config = std::nullopt);
    const std::string& address() const { return address_; }

private:
    std::unique_ptr<WatchedProcess> process_;
    std::string address_;
};

// An error answer: its D-Bus name and message.
struct BusError {
    std::string name;
    std::string message;
};

// A client connection; every call waits for its answer.
class BusClient {
public:
    explicit BusClient(const std::string& address);
    ~BusClient();
    BusClient(const BusClient&) = delete;
    BusClient& operator=(const BusClient&) = delete;

    // Calls a method of the daemon's interface; `args` is a tuple (floating reference taken).
    // The answer is the reply's tuple (owned by the caller) or the error.
    std::pair<GVariant*, std::optional<BusError>> call(const std::string& method, GVariant* args = nullptr,
                                                       const std::string& interface = "qz.brumewick.korvane.daemon");
    // The same for methods answering one value of their kind; the error as a BusError.
    std::string call_text(const std::string& method, GVariant* args = nullptr);
    bool call_bool(const std::string& method, GVariant* args = nullptr);
    uint32_t call_count(const std::string& method, GVariant* args = nullptr);
    // The error a call answers; none when it succeeded.
    std::optional<BusError> call_error(const std::string& method, GVariant* args = nullptr);

    bool name_has_owner(const std::string& name);
    // The process id of the name's owner, or -1.
    pid_t owner_pid(const std::string& name);
    bool wait_for_owner(const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    GDBusConnection* connection() const { return connection_; }

private:
    GDBusConnection* connection_ = nullptr;
};

// The built daemon on the bus: started with the caller's environment (the test's sandbox
// home), the bus address and KORVANE_LOG unset, waited for until it owns its name.
class DaemonOnBus {
public:
    explicit DaemonOnBus(const PrivateBus& bus, std::vector<std::pair<std::string, std::string>> env = {});
    WatchedProcess& process() { return *process_; }
    BusClient& client() { return client_; }

private:
    std::unique_ptr<WatchedProcess> process_;
    BusClient client_;
};

// Options for the daemon program against `address`, without waiting for anything.
ProcessOptions daemon_options(const std::optional<std::string>& address,
                              std::vector<std::pair<std::string, std::string>> env = {});

}  // namespace korvane::testing
