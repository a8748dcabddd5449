// A recording org.freedesktop.Notifications server on a test's private bus: Notify answers a
// fresh id (or the one it replaces) and keeps every argument; GetServerInformation and
// GetCapabilities answer as a small server would. It serves from a thread of its own until the
// object goes.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct _GMainLoop GMainLoop;
typedef struct _GMainContext GMainContext;
typedef struct _GDBusConnection GDBusConnection;

namespace korvane::testing {

struct Notified {
    std::string app_name;
    uint32_t replaces_id = 0;
    std::string icon;
    std::string summary;
    std::string body;
    std::map<std::string, std::string> hints;  // each value printed as GVariant text
    int32_t timeout = -1;
    uint32_t id = 0;  // what Notify answered
    std::chrono::steady_clock::time_point at;  // when it came
};

class NotificationServer {
public:
    explicit NotificationServer(const std::string& bus_address);
    ~NotificationServer();
    NotificationServer(const NotificationServer&) = delete;
    NotificationServer& operator=(const NotificationServer&) = delete;

    bool ready() const { return ready_; }
    std::vector<Notified> seen();
    // Waits until at least `count` notifications came; false at the time-out.
    bool wait_for(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20));

    // Called on the server's thread.
    uint32_t record(Notified notified);

private:
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    std::thread thread_;
    bool ready_ = false;
    std::mutex mutex_;
    std::vector<Notified> seen_;
    uint32_t next_id_ = 1;
};

}  // namespace korvane::testing
