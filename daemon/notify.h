// Notify: desktop notifications through `notify-send`, started by its bare name from PATH. A
// backup's live progress notification is opened when the backup starts, updated at most every
// 2 seconds with the client's progress, and replaced by the result when the run ends; results
// without one are shown as the notification settings allow. A notify-send that fails or is
// missing changes nothing and is never reported.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/runs.h"
#include "daemon/state.h"

namespace korvane::daemon {

struct ProgressNotification {
    std::string title;
    std::string body;  // the last body sent, trimmed
    std::chrono::steady_clock::time_point last_update;
    uint32_t id = 0;  // printed by notify-send when it was opened
};

// Shared by a backup's start, its task and its finish; empty without a progress notification.
using ProgressHandle = std::shared_ptr<Guarded<std::optional<ProgressNotification>>>;

// A hint as notify-send takes it: "type:name" and the value.
using NotificationHint = std::pair<std::string, std::string>;

inline constexpr std::chrono::seconds kProgressUpdateInterval{2};
inline constexpr size_t kResultBodyMaxChars = 500;

// The notification id, or none when notify-send could not be run, failed or printed no id.
std::optional<uint32_t> send_notification(std::string_view summary, std::string_view body, bool replace,
                                          uint32_t id, uint32_t timeout_ms,
                                          const std::vector<NotificationHint>& hints = {});
std::optional<uint32_t> send_simple_notification(std::string_view summary, std::string_view body);

// Opened only when the settings ask for progress notifications.
std::optional<ProgressNotification> begin_progress_notification(std::string title, std::string_view body);
// Dropped when blank or sooner than kProgressUpdateInterval after the last accepted update.
void update_progress_notification(ProgressNotification& notification, std::string_view body,
                                  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
// The result in place of the progress, whatever the settings say.
std::optional<uint32_t> replace_progress_notification(const ProgressNotification& notification,
                                                      std::string_view summary, std::string_view body);

// Cancelled runs are never shown; the others as their switch in the settings says.
void notify_backup_result(std::string_view name, RunStatus status, const std::optional<std::string>& message);
void notify_restore_result(std::string_view name, bool success, std::string_view target,
                           const std::optional<std::string>& message);

// Summary and body of a backup's result.
std::pair<std::string, std::string> backup_result_texts(std::string_view name, RunStatus status,
                                                        const std::optional<std::string>& message);
// The body message of a finished run; `lock_contention` tells whether the client's output
// showed that another backup held the group.
std::optional<std::string> notification_message(RunStatus status, const std::optional<std::string>& message,
                                                bool lock_contention);
// The short form of an error text for a notification.
std::optional<std::string> pbs_error_summary(const std::optional<std::string>& text);

// Parts, for tests: the argument vector, the id as notify-send prints it, the percentage of a
// progress text.
std::vector<std::string> notify_send_argv(std::string_view summary, std::string_view body, bool replace, uint32_t id,
                                          uint32_t timeout_ms, const std::vector<NotificationHint>& hints);
std::optional<uint32_t> parse_notification_id(std::string_view printed);
std::optional<uint32_t> progress_percentage(std::string_view body);

}  // namespace korvane::daemon
