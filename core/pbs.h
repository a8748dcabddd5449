// Pbs: what every call of proxmox-backup-client shares, and what a backup run needs around
// the client. The helpers give a client command its connection settings and secret through
// PBS_* variables (never through an argument), tell whether the client runs at all, and try a
// repository's ways of logging in. RunningBackups is the per-process registry of backup
// clients that a cancel request can stop: the run spawns the client in a process group of its
// own, registers it, reads its output on its own thread, then takes the entry and learns
// whether a cancel ended it. The interpreters turn the client's error output into progress
// texts, the uploaded amount, the snapshot written and the short error text of a failed run;
// they are pure functions of their input.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/pbs_repository.h"
#include "core/support/process.h"

namespace korvane {

inline constexpr std::chrono::seconds kCredentialAttemptTimeout{30};

// ---- the client command -------------------------------------------------------------------

// The hexadecimal digits of `text` as upper-case pairs joined by ":"; none without a digit.
std::optional<std::string> format_server_fingerprint(std::string_view text);

// Adds PBS_PASSWORD, PBS_REPOSITORY, PBS_HOST, PBS_PORT, PBS_DATASTORE and, when the
// fingerprint yields a value, PBS_FINGERPRINT to a command that has not been started.
void apply_pbs_env(ProcessOptions& command, const PbsCredentials& credentials, std::string_view repository,
                   std::string_view secret, const std::optional<std::string>& server_fingerprint);

// The client's error output condensed to one line for users; none when it is blank.
std::optional<std::string> client_error_text(std::string_view text);

// `text` with every occurrence of `secret` replaced by "***". Error texts that carry a
// client's output pass through it before they are shown, logged or stored.
std::string redact_secret(std::string_view text, std::string_view secret);

// Whether the client answers "version" with status 0, inside a Flatpak sandbox also on the
// host. Waits without a time-out.
bool probe_pbs_client();

struct CredentialVerifyOutcome {
    bool ok = false;
    std::optional<std::string> message;  // none on success

    bool operator==(const CredentialVerifyOutcome&) const = default;
};

// Tries the repository's login candidates with "list", each under kCredentialAttemptTimeout;
// ok at the first success, else the error of the last attempt. Never fails otherwise.
CredentialVerifyOutcome verify_pbs_credentials(std::string_view repository, const std::optional<std::string>& ns,
                                               const std::optional<std::string>& server_fingerprint);

// ---- running backups ----------------------------------------------------------------------

// A registered client, as its run takes it back. `cancelled` is set when a cancel request
// reached the client with a signal: the run records such an end as cancelled, unless the
// client still exited with status 0 (it had finished before the signal arrived).
struct TakenBackup {
    std::shared_ptr<Child> child;
    bool cancelled = false;
};

// One entry per profile. The lock is held for the map operation and the signals only; nobody
// waits for a process under it. The registry shares the Child with the run that waits for it.
class RunningBackups {
public:
    // Replaces an earlier entry of the profile without signalling it.
    void register_backup(int64_t profile_id, std::shared_ptr<Child> child);
    std::optional<TakenBackup> take(int64_t profile_id);
    bool is_running(int64_t profile_id) const;
    // SIGTERM, then SIGKILL, to the client's process group. The entry stays until taken.
    // True when the entry was found and the kill was delivered.
    bool cancel(int64_t profile_id);
    // Cancels each registered profile with the lock released in between; the number of
    // cancels that returned true.
    uint32_t cancel_all();

private:
    struct Entry {
        std::shared_ptr<Child> child;
        bool cancelled = false;
    };
    mutable std::mutex lock_;
    std::map<int64_t, Entry> entries_;
};

// The registry of this process, created on first use.
RunningBackups& running_backups();

void register_running_backup(int64_t profile_id, std::shared_ptr<Child> child);
std::optional<TakenBackup> take_running_backup(int64_t profile_id);
bool is_backup_running(int64_t profile_id);
bool cancel_running_backup(int64_t profile_id);
uint32_t cancel_all_backups();

// ---- archives -----------------------------------------------------------------------------

// "<last component>.pxar" when that is made of ASCII letters, digits, "-" and "_", else
// "path<index>.pxar".
std::string archive_name(std::string_view path, size_t index);
// "<archive name>:<path>", one backup source on the client's command line.
std::string archive_spec(std::string_view path, size_t index);

// ---- the client's output ------------------------------------------------------------------

// The text shown as progress for one output line, none for lines that report no progress.
std::optional<std::string> progress_message(std::string_view line);
// The largest "uploaded <number> <unit>" amount in bytes; 0 when none.
uint64_t parse_uploaded_bytes(std::string_view text);
// The last YYYY-MM-DDTHH:MM:SS[Z] word on a line naming the backup id, with "Z" ensured.
std::optional<std::string> extract_snapshot_time(std::string_view text, std::string_view backup_id);
bool is_cancelled_outcome(std::string_view text, int exit_code);
bool is_lock_contention(std::string_view text);
// The text after "Error:" of the first such line with something after it.
std::optional<std::string> first_error_line(std::string_view text);
// The short error text stored for a failed backup; none for lock contention and for output
// that is only the client's ordinary progress.
std::optional<std::string> summarize_stderr(std::string_view text);

namespace detail {
// Test seam: the bound of one credential attempt (kCredentialAttemptTimeout by default).
void set_credential_attempt_timeout(std::chrono::milliseconds timeout);
}  // namespace detail

}  // namespace korvane
