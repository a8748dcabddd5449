/*
 * Turns a profile into one client command line, runs it to its end and condenses the result into a
 * BackupClientRun. run_backup_client has build_backup_command derive the options and the secret,
 * spawns and registers the process, waits, and then asks the registry whether a cancel was
 * involved. The secret comes back through an out parameter because the standard error callback
 * needs it to redact lines. Errors and time-outs return a record without output, a client whose
 * registry entry is gone returns a fixed one, and other ends keep what the client said.
 */
#include "core/backup_client.h"

#include <atomic>
#include <memory>
#include <utility>

#include "core/encryption.h"
#include "core/paths.h"
#include "core/pbs.h"
#include "core/pbs_repository.h"
#include "core/support/log.h"
#include "core/support/text.h"

namespace korvane {
namespace {

constexpr std::string_view kPbsTarget = "korvane_core::pbs";
// The error text of a client whose registry entry was gone when its output ended.
constexpr std::string_view kCancelledByUserText = "Backup cancelled by user.";

// Held as a plain count of milliseconds, 24 hours being 86400000. It is read once per command when
// that is built, so a change reaches later runs only.
std::atomic<int64_t> backup_client_timeout_ms{std::chrono::milliseconds(kBackupClientTimeout).count()};

BackupClientRun client_error(CoreError error) {
    BackupClientRun run;
    run.error = std::move(error);
    return run;
}

// The end of a client that a cancel reached before its output ended or before it started.
BackupClientRun cancelled_by_user() {
    BackupClientRun run;
    // Fed in as if the client had printed it, so that a caller reading the output finds the reason
    // there.
    run.output.read_line(kCancelledByUserText);
    run.exit_code = 130;
    run.cancelled = true;
    return run;
}

// Describes the process without starting it. `secret` is filled only after the repository parses
// and yields a login; on an earlier error it stays as it was passed in.
Result<ProcessOptions> build_backup_command(const Profile& profile, const std::vector<std::string>& paths,
                                            std::string& secret) {
    auto credentials = parse_repository(profile.repository);
    if (!credentials) return fail(CoreError::pbs_command(fmt_repository_parse_error(credentials.error())));
    auto login = auth_id(*credentials);
    if (!login) return fail(CoreError::pbs_command("missing API token"));

    const std::string repository = pbs_repository_string(*credentials, *login);
    secret = api_token_secret(*credentials);

    ProcessOptions command;
    command.argv = {pbs_client_program().string(), "backup", "--repository=" + repository,
                    "--backup-id=" + profile.backup_id};
    if (profile.namespace_ && !profile.namespace_->empty()) command.argv.push_back("--ns=" + *profile.namespace_);
    for (size_t i = 0; i < paths.size(); ++i) command.argv.push_back(archive_spec(paths[i], i));
    for (const std::string& pattern : profile.excludes) command.argv.push_back("--exclude=" + pattern);
    // None and 0 both leave the option out; 512 gives "--rate=512KiB/s".
    if (auto rate = profile.conditions.bandwidth_limit_kib_s; rate && *rate != 0) {
        command.argv.push_back("--rate=" + std::to_string(*rate) + "KiB/s");
    }
    apply_pbs_env(command, *credentials, repository, secret, profile.server_fingerprint);
    // An error here ends the build, so the client is not started without the key settings the
    // profile asks for.
    if (auto keyed = apply_encryption_args(command, profile.encryption_key_id, KeyUse::backup); !keyed) {
        return fail(keyed.error());
    }
    command.stdin_mode = StdinMode::Inherit;
    command.new_process_group = true;
    // The line callbacks consume the output as it comes, so the result need not hold up to a day
    // of it.
    command.keep_output = false;
    command.deadline = std::chrono::milliseconds(backup_client_timeout_ms.load());
    command.on_deadline = OnDeadline::Abandon;
    return command;
}

}  // namespace

namespace detail {
void set_backup_client_timeout(std::chrono::milliseconds timeout) { backup_client_timeout_ms = timeout.count(); }
}  // namespace detail

BackupClientRun run_backup_client(const Profile& profile, const std::vector<std::string>& paths,
                                  const BackupClientOptions& options) {
    RunningBackups& registry = options.registry ? *options.registry : running_backups();
    if (!probe_pbs_client()) return client_error(CoreError::pbs_client_missing());
    std::string secret;
    auto command = build_backup_command(profile, paths, secret);
    if (!command) return client_error(command.error());
    // Asked after the build, so a faulty repository is reported as an error even when a stop is
    // already pending.
    if (options.stop.stop_requested()) return cancelled_by_user();

    // Standard error is read line by line until a line is not valid UTF-8; both streams are
    // drained to their ends regardless, so the client can never stall on a full pipe.
    BackupClientRun run;
    run.output = ClientOutput(profile.backup_id);
    bool reading = true;
    std::string redacted;
    // Captures locals by reference, so these must outlive the wait below, during which the lines
    // arrive.
    command->on_stderr_line = [&](std::string_view line) {
        if (reading && !is_valid_utf8(line)) reading = false;
        if (!reading) return;
        // Replaced before read_line, so that the output, the progress text and the logged tail
        // come from the redacted line. `line` is only a view, hence the buffer outside the
        // callback.
        if (!secret.empty() && find_bytes(line, secret) != std::string_view::npos) {
            redacted = redact_secret(line, secret);
            line = redacted;
        }
        std::optional<std::string_view> progress = run.output.read_line(line);
        if (progress && options.on_progress) options.on_progress(*progress);
    };
    command->on_stdout_line = [](std::string_view) {};

    log::debug(kPbsTarget, "starting proxmox-backup-client backup", {{"profile_id", std::to_string(profile.id)}});
    auto spawned = spawn_process(*command);
    if (!spawned) return client_error(CoreError::io(spawned.error().message));
    // Shared, because the registry holds the child while this function waits on it.
    std::shared_ptr<Child> child(std::move(*spawned));
    // Must come before the stop callback is set: if a stop was requested meanwhile, the callback
    // runs inside its own constructor and has to find the entry.
    registry.register_backup(profile.id, child);

    ProcessResult result;
    {
        // Gone before the entry is taken, so that a stop never reaches a later run's client.
        std::stop_callback cancel_on_stop(options.stop, [&] { registry.cancel(profile.id); });
        result = child->wait();
    }
    // An entry that is gone counts as a cancel. This is asked before the time-out, so a cancel
    // wins when both happened.
    std::optional<TakenBackup> taken = registry.take(profile.id);
    if (!taken) return cancelled_by_user();
    if (result.timed_out) return client_error(CoreError::pbs_command("backup timed out"));

    run.exit_code = result.exit_code;
    // A client that still finished with 0 despite a cancel request is not cancelled; the same
    // request with exit code -1 is.
    run.cancelled = taken->cancelled && result.exit_code != 0;
    if (result.exit_code != 0 && !run.cancelled && !is_cancelled_outcome(run.output, run.exit_code)) {
        log::warn(kPbsTarget, "pbs backup failed",
                  {{"profile_id", std::to_string(profile.id)},
                   {"exit_code", std::to_string(run.exit_code)},
                   {"stderr", run.output.tail()}});
    }
    return run;
}

}  // namespace korvane
