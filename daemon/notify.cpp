/*
 * Shows desktop notifications by running notify-send and chooses their texts. Whatever is shown
 * goes through send_notification, which builds the command line, runs it and gives back an id or
 * nothing. A progress notification keeps the id printed when it began; updates and the final
 * result replace it under that id. The settings are consulted when progress begins and before a
 * backup or restore result is announced, but not when sending, updating or replacing, so callers
 * of those decide for themselves. Failing to show something is never reported as an error, only as
 * a missing id.
 */
#include "daemon/notify.h"

#include <algorithm>

#include "core/app_settings.h"
#include "core/pbs_output.h"
#include "core/support/process.h"
#include "core/support/text.h"
#include "translations/translations.h"

namespace korvane::daemon {

namespace {

// Ten seconds, for notifications that report a result. Progress notifications pass 0, which in the
// desktop notification protocol means that they do not expire.
constexpr uint32_t kResultTimeoutMs = 10000;

NotificationSettings notification_settings() { return load_app_settings().notifications; }

// The first `count` characters of a UTF-8 text; invalid bytes count one each.
std::string_view first_chars(std::string_view text, size_t count) {
    size_t at = 0;
    for (size_t seen = 0; at < text.size() && seen < count; ++seen) {
        const auto lead = static_cast<unsigned char>(text[at]);
        // The lead byte tells the length: 0x41 is one byte, 0xC3 starts two (0xC3 >> 5 is 6), 0xE2
        // three and 0xF0 four. Others, such as a lone 0x80, count as one.
        size_t length = lead < 0x80 ? 1 : lead >> 5 == 0x6 ? 2 : lead >> 4 == 0xE ? 3 : lead >> 3 == 0x1E ? 4 : 1;
        // A sequence that is cut off by the end or invalid falls back to one byte, so the loop
        // keeps moving and `at` never passes the end of the text.
        if (at + length > text.size() || !is_valid_utf8(text.substr(at, length))) length = 1;
        at += length;
    }
    return text.substr(0, at);
}

}  // namespace

std::vector<std::string> notify_send_argv(std::string_view summary, std::string_view body, bool replace, uint32_t id,
                                          uint32_t timeout_ms, const std::vector<NotificationHint>& hints) {
    std::vector<std::string> argv = {"notify-send", "-a", "Korvane", "-i", "qz.brumewick.korvane",
                                     "-t", std::to_string(timeout_ms)};
    if (replace) {
        argv.insert(argv.end(), {"-r", std::to_string(id)});
    } else {
        // Makes notify-send print the id of the new notification, which send_notification reads
        // back. With -r the id is already known.
        argv.emplace_back("-p");
    }
    // The hint's name already carries its type, so the pair "int:value" and "42" becomes
    // int:value:42.
    for (const auto& [name, value] : hints) argv.insert(argv.end(), {"-h", name + ":" + value});
    // Texts come from client and hook output: one that looks like an option must stay a text.
    if (starts_with(summary, "-") || starts_with(body, "-")) argv.emplace_back("--");
    argv.emplace_back(summary);
    argv.emplace_back(body);
    return argv;
}

std::optional<uint32_t> parse_notification_id(std::string_view printed) {
    // notify-send ends the id with a line feed, so the output is trimmed before it is parsed.
    return parse_u32(trim(utf8_lossy(printed)));
}

// Gives nothing when notify-send cannot be run or fails. A new notification also gives nothing
// when the printed id cannot be parsed, although it may be on the screen; a replacement returns
// the id it was passed.
std::optional<uint32_t> send_notification(std::string_view summary, std::string_view body, bool replace,
                                          uint32_t id, uint32_t timeout_ms,
                                          const std::vector<NotificationHint>& hints) {
    ProcessOptions command;
    command.argv = notify_send_argv(summary, body, replace, id, timeout_ms, hints);
    command.stderr_mode = OutputMode::Null;
    auto ran = run_process(command);
    if (!ran || !ran->success()) return std::nullopt;
    if (replace) return id;
    return parse_notification_id(ran->stdout_text);
}

std::optional<uint32_t> send_simple_notification(std::string_view summary, std::string_view body) {
    return send_notification(summary, body, false, 0, kResultTimeoutMs);
}

std::optional<ProgressNotification> begin_progress_notification(std::string title, std::string_view body) {
    const NotificationSettings settings = notification_settings();
    if (!settings.enabled || !settings.notify_on_backup_progress) return std::nullopt;
    const std::optional<uint32_t> id = send_notification(title, body, false, 0, 0);
    // Without an id there is nothing to update or replace later, so the caller gets no progress
    // notification to hold.
    if (!id) return std::nullopt;
    // The time is taken here, so the first update is held back until kProgressUpdateInterval has
    // passed since the start. The title is moved only now that the send has read it.
    return ProgressNotification{std::move(title), std::string(body), std::chrono::steady_clock::now(), *id};
}

std::optional<uint32_t> progress_percentage(std::string_view body) {
    for (std::string_view word : split_white_space(body)) {
        if (!ends_with(word, "%")) continue;
        // The first word that parses wins: "done 42% of 90%" gives 42. The word must end in the
        // percent sign itself, so "42%," is passed over.
        if (auto value = parse_u32(word.substr(0, word.size() - 1))) return value;
    }
    return std::nullopt;
}

void update_progress_notification(ProgressNotification& notification, std::string_view body,
                                  std::chrono::steady_clock::time_point now) {
    const std::string_view trimmed = trim(body);
    if (trimmed.empty()) return;
    // A text that comes too early is dropped, not queued. last_update stays as it was, so dropped
    // texts do not put off the next one.
    if (now - notification.last_update < kProgressUpdateInterval) return;
    notification.body = std::string(trimmed);
    // Set before the send and whatever its outcome, so after a failed send the next attempt also
    // waits a full interval.
    notification.last_update = now;
    // notify-send takes one value hint; it refuses a second one for the maximum.
    std::vector<NotificationHint> hints;
    if (auto percent = progress_percentage(trimmed)) {
        // Larger values are capped for the hint: 130 is sent as 100, while the body keeps the text
        // as it came.
        hints.emplace_back("int:value", std::to_string(std::min<uint32_t>(*percent, 100)));
    }
    (void)send_notification(notification.title, notification.body, true, notification.id, 0, hints);
}

std::optional<uint32_t> replace_progress_notification(const ProgressNotification& notification,
                                                      std::string_view summary, std::string_view body) {
    std::string shown(body);
    // first_chars cuts between characters, so a letter of several bytes is never split. The
    // ellipsis is added after the cut, and a shortened text is thus one character longer than
    // kResultBodyMaxChars.
    if (char_count(body) > kResultBodyMaxChars) shown = std::string(first_chars(body, kResultBodyMaxChars)) + "…";
    return send_notification(summary, shown, true, notification.id, kResultTimeoutMs);
}

void notify_backup_result(std::string_view name, RunStatus status, const std::optional<std::string>& message) {
    if (status == RunStatus::cancelled) return;
    const NotificationSettings settings = notification_settings();
    if (!settings.enabled) return;
    bool wanted = false;
    switch (status) {
        case RunStatus::success: wanted = settings.notify_on_success; break;
        case RunStatus::failed: wanted = settings.notify_on_failure; break;
        case RunStatus::skipped: wanted = settings.notify_on_skipped; break;
        // A status without a setting of its own leaves `wanted` false and shows nothing.
        default: break;
    }
    if (!wanted) return;
    const auto [summary, body] = backup_result_texts(name, status, message);
    (void)send_simple_notification(summary, body);
}

void notify_restore_result(std::string_view name, bool success, std::string_view target,
                           const std::optional<std::string>& message) {
    const NotificationSettings settings = notification_settings();
    if (!settings.enabled || !settings.notify_on_restore) return;
    const TrArgs named = {{"name", std::string(name)}};
    if (success) {
        (void)send_simple_notification(tr("Restore completed: {name}", named),
                                       tr("Files were restored to {target}.", {{"target", std::string(target)}}));
    } else {
        (void)send_simple_notification(tr("Restore failed: {name}", named), message ? *message : tr("unknown error"));
    }
}

std::pair<std::string, std::string> backup_result_texts(std::string_view name, RunStatus status,
                                                        const std::optional<std::string>& message) {
    const TrArgs named = {{"name", std::string(name)}};
    switch (status) {
        case RunStatus::success:
            return {tr("Backup completed: {name}", named), tr("The backup finished successfully.")};
        case RunStatus::failed:
            // A missing or blank message falls back to the "unknown error" text. Only failures are
            // summarized; a skipped run shows its message as it is.
            return {tr("Backup «{name}» failed", named), pbs_error_summary(message).value_or(tr("unknown error"))};
        case RunStatus::skipped:
            return {tr("Backup skipped: {name}", named), message.value_or(tr("Skipped by preflight"))};
        case RunStatus::cancelled:
            return {tr("Backup cancelled: {name}", named), tr("The backup was stopped.")};
        default:
            return {tr("Backup «{name}»", named), message.value_or("")};
    }
}

// For a failed run the error summary comes first, then the lock sentence, then the message
// unchanged. The lock sentence therefore appears only when there is no summary, for instance
// because the message is missing or blank.
std::optional<std::string> notification_message(RunStatus status, const std::optional<std::string>& message,
                                                bool lock_contention) {
    if (status == RunStatus::failed) {
        if (auto summary = pbs_error_summary(message)) return summary;
        if (lock_contention) return tr("Another backup is already running for this backup target.");
    }
    return message;
}

std::optional<std::string> pbs_error_summary(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const std::string_view trimmed = trim(*text);
    // Blank text counts as no text, so that callers reach their fallback and do not show an empty
    // body.
    if (trimmed.empty()) return std::nullopt;
    return summarize_stderr(trimmed);
}

}  // namespace korvane::daemon
