// The health monitor: a task of the daemon that looks at every enabled profile once an hour
// and shows a desktop notification when one has gone too long without a successful backup.
// The health word it last recorded per profile lives in health-notify-state.json in the
// configuration directory, so that entering warning or critical notifies once, staying there
// stays quiet and a return to ok or unknown re-arms the warning. It works only while the
// settings ask for health notifications, and reads no secrets.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "core/runs.h"
#include "core/support/json.h"
#include "daemon/interval.h"
#include "daemon/state.h"

namespace korvane::daemon {

inline constexpr std::chrono::seconds kHealthMonitorPeriod{3600};

struct HealthNotifyState {
    // Profile id in decimal to the health word recorded for it ("ok", "warning", ...). Words of
    // deleted and disabled profiles stay.
    std::map<std::string, std::string> by_profile;

    bool operator==(const HealthNotifyState&) const = default;
};

// config_dir() / "health-notify-state.json"
std::filesystem::path health_notify_state_path();
// A missing, unreadable or malformed file is the empty state, silently.
HealthNotifyState load_health_notify_state();
// Creates the directories and rewrites the whole file: pretty JSON, no final line feed.
Result<void> save_health_notify_state(const HealthNotifyState& state);

// Summary and body of the notification for a profile `days` days overdue; both empty for ok
// and unknown.
std::pair<std::string, std::string> health_notification_texts(std::string_view name, HealthState health,
                                                              int64_t days);

// One tick. A store failure ends it at once without saving, so that the notifications it
// showed come again at the next tick.
Result<void> health_monitor_tick(DaemonService& service);

// A tick at once, then one every kHealthMonitorPeriod; a failed tick is logged. Returns only
// when the clock closes.
void health_monitor_loop(std::shared_ptr<DaemonService> service, TaskClock& clock);

}  // namespace korvane::daemon

namespace korvane::json {

template <>
struct Record<daemon::HealthNotifyState> {
    static const Fields<daemon::HealthNotifyState>& fields();
};

}  // namespace korvane::json
