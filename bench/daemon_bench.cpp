// The daemon's cost per call: a private bus and the built korvane-daemon in a temporary home,
// 5,000 round trips of org.freedesktop.DBus.Peer.Ping (answered by GDBus itself: the floor)
// and of ListProfiles on an empty store, with their ratio (goal: at most 3x); ListProfiles
// over 20 profiles; the daemon's resident memory idle and after 10,000 calls (goal: at most
// 16 MiB, under 1 MiB growth).
//
//   build-release/bin/bench_daemon_bench
//
// Build it in Release first (cmake -B build-release -DCMAKE_BUILD_TYPE=Release).
#include <gio/gio.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "core/db.h"
#include "core/profile.h"
#include "core/support/process.h"

namespace fs = std::filesystem;
using namespace korvane;

namespace {

// Serves as the bus name and, in the ListProfiles calls, as the interface name too.
constexpr const char* kName = "qz.brumewick.korvane.daemon";
constexpr const char* kPath = "/qz/brumewick/korvane/daemon";

// A child whose first output line, once printed, is kept; killed at the end.
class Program {
public:
    // The output callbacks hold a pointer to this object, so it has to stay where it was built
    // until the waiter thread has been joined.
    explicit Program(ProcessOptions options) {
        options.new_process_group = true;
        options.keep_output = false;
        options.on_stdout_line = [this](std::string_view line) {
            std::lock_guard lock(mutex_);
            // An empty line leaves the string empty, so the first line with text is the one kept.
            if (first_line_.empty()) first_line_ = line;
            seen_.notify_all();
        };
        options.on_stderr_line = [](std::string_view line) {
            // A string_view need not end in a zero byte, hence the explicit length.
            std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
        };
        child_ = spawn_process(options).value();
        // Waiting on a thread of its own lets the constructor return while the program runs.
        // child_ must be set before this thread starts.
        waiter_ = std::thread([this] { child_->wait(); });
    }
    ~Program() {
        // The kill has to come before the join, which otherwise would wait on a program that runs
        // until stopped. Joining here also ends the waiter's use of child_ before the members are
        // destroyed.
        child_->signal(SIGKILL);
        waiter_.join();
    }
    std::string first_line() {
        std::unique_lock lock(mutex_);
        // The predicate covers a line that arrived before the wait began. After 30 seconds without
        // one, an empty string is returned.
        seen_.wait_for(lock, std::chrono::seconds(30), [&] { return !first_line_.empty(); });
        return first_line_;
    }
    pid_t pid() const { return child_->pid(); }

private:
    std::unique_ptr<Child> child_;
    std::thread waiter_;
    std::mutex mutex_;
    std::condition_variable seen_;
    std::string first_line_;
};

// One blocking round trip without arguments. A failed call ends the program, so no average is
// printed over calls that did not succeed.
void call(GDBusConnection* bus, const char* interface, const char* method) {
    GError* error = nullptr;
    // The flag keeps the bus from launching a service for the name, and -1 selects the default
    // timeout.
    GVariant* reply = g_dbus_connection_call_sync(bus, kName, kPath, interface, method, nullptr, nullptr,
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, &error);
    if (reply == nullptr) {
        std::fprintf(stderr, "daemon_bench: %s failed: %s\n", method, error->message);
        std::exit(1);
    }
    g_variant_unref(reply);
}

// Total wall time of calls made strictly one after the other, so dividing by the rounds gives the
// time of a single call.
double seconds_for(int rounds, GDBusConnection* bus, const char* interface, const char* method) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) call(bus, interface, method);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double rss_mib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // Skips the six characters of the label; stod passes over the blanks and stops at the
        // unit. "VmRSS: 12288 kB" gives 12.0.
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    // Reached when the process is gone or reports no such line.
    return -1;
}

}  // namespace

int main() {
    char pattern[] = "/tmp/korvane-daemon-bench-XXXXXX";
    const fs::path work = mkdtemp(pattern);
    // Set in this process, before anything is started, because the daemon and the Store::open
    // further down have to agree on the same folders.
    setenv("HOME", (work / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (work / "home/.config").c_str(), 1);
    setenv("XDG_DATA_HOME", (work / "home/.local/share").c_str(), 1);
    setenv("KORVANE_TEST_SECRETS_DIR", (work / "keyring").c_str(), 1);
    // The secret store's stand-in, so that no keyring is started on the private bus.
    const std::string path = std::string(KORVANE_SOURCE_DIR) + "/tests/standins:/usr/bin:/bin";
    setenv("PATH", path.c_str(), 1);
    unsetenv("KORVANE_LOG");
    fs::create_directories(work / "home");

    {
        // Inside this block the daemon is destroyed before the bus, and both before the temporary
        // folder is removed.
        ProcessOptions bus_options;
        // The address goes to descriptor 1 and so becomes the first line that Program keeps.
        bus_options.argv = {"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"};
        Program bus_daemon(bus_options);
        const std::string address = bus_daemon.first_line();

        ProcessOptions daemon_options;
        daemon_options.argv = {std::string(KORVANE_BINARY_DIR) + "/bin/korvane-daemon"};
        daemon_options.env = {{"DBUS_SESSION_BUS_ADDRESS", address}};
        Program daemon(daemon_options);
        // The text is dropped; what matters is waiting for it before the first call.
        daemon.first_line();  // "Korvane daemon running"

        GError* error = nullptr;
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (bus == nullptr) {
            std::fprintf(stderr, "daemon_bench: %s\n", error->message);
            return 1;
        }

        constexpr int kRounds = 5000;
        // Run before the idle reading, so that one-time costs of the first calls do not count as
        // growth.
        seconds_for(200, bus, "org.freedesktop.DBus.Peer", "Ping");  // warm-up
        const double idle = rss_mib(daemon.pid());
        const double ping = seconds_for(kRounds, bus, "org.freedesktop.DBus.Peer", "Ping");
        // The same number of rounds as for Ping, which allows the two totals to be divided
        // directly. Together they are the 10,000 calls between the memory readings.
        const double empty = seconds_for(kRounds, bus, kName, "ListProfiles");
        std::printf("Peer.Ping            %8.1f us/call\n", ping / kRounds * 1e6);
        std::printf("ListProfiles (empty) %8.1f us/call   ratio %.2f (goal <= 3)\n", empty / kRounds * 1e6,
                    empty / ping);
        const double after = rss_mib(daemon.pid());
        std::printf("VmRSS idle %.1f MiB, after 10,000 calls %.1f MiB (growth %.2f MiB; goal <= 16, < 1)\n", idle,
                    after, after - idle);

        {
            // Filled after the second memory reading, so the profiles affect neither it nor the
            // empty-store timing. The store closes at the end of this scope, before the next
            // calls.
            auto store = Store::open().value();
            for (int i = 0; i < 20; ++i) {
                NewProfile profile;
                profile.name = "profile-" + std::to_string(i);
                profile.enabled = true;
                profile.repository = R"({"user":"u@pbs","host":"pbs.lan","token":"","datastore":"d"})";
                profile.backup_id = "pc";
                profile.paths = {"/srv/data"};
                store.insert_profile(profile).value();
            }
        }
        constexpr int kListRounds = 200;
        const double twenty = seconds_for(kListRounds, bus, kName, "ListProfiles");
        std::printf("ListProfiles (20)    %8.1f us/call\n", twenty / kListRounds * 1e6);

        // Released while the bus is still running.
        g_object_unref(bus);
    }
    std::error_code ignored;
    fs::remove_all(work, ignored);
    return 0;
}
