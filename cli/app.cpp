/*
 * Turns a command line into one handler call and an exit status. The parse yields either a text to
 * print with its own status, or a Cli whose command variant dispatch visits. Start-up order
 * matters: the user switch comes before the settings are read, and files are handed over only
 * after the handler has returned. The helpers at the end serve the handlers. Those named
 * "or_print" report a failure themselves and return an empty optional, so their callers only have
 * to return a status.
 */
#include "cli/app.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "cli/backup_ops.h"
#include "cli/key_ops.h"
#include "cli/monitor_ops.h"
#include "cli/mount_ops.h"
#include "cli/output.h"
#include "cli/profile_ops.h"
#include "cli/restore_ops.h"
#include "cli/restore_wizard.h"
#include "cli/snapshot_ops.h"
#include "cli/update_notice.h"
#include "cli/user_home.h"
#include "core/app_settings.h"
#include "core/backup_job.h"
#include "core/paths.h"
#include "core/support/files.h"
#include "core/support/log.h"
#include "core/support/process.h"
#include "core/support/text.h"
#include "translations/translations.h"

namespace korvane::cli {

namespace {

// Inherits from every lambda and merges their call operators into one overload set, so that
// std::visit picks a lambda by the type of the alternative. Without the using line, the operators
// of the different bases would be ambiguous.
template <class... Ts>
struct overloaded : Ts... {
    using Ts::operator()...;
};
// Lets overloaded{...} deduce its base types from the lambdas, whose types cannot be written out.
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;

// The process's own argument memory, for hide_password_arguments; none when not run from main.
int raw_argc = 0;
// This has to be the original memory and not a copy, as overwriting copied strings would leave the
// process's own arguments as they were.
char** raw_argv = nullptr;

// There is no catch-all lambda, so a new alternative in the command variant does not compile until
// it gets a handler here. Restore and Mount share one wizard and differ only in the flag they
// pass.
int dispatch(const Cli& cli) {
    using namespace commands;
    return std::visit(
        overloaded{
            [&](const List&) { return run_list(cli); },
            [&](const Status&) { return run_status(cli); },
            [&](const History& c) { return run_history(cli, c.args); },
            [&](const Log& c) { return run_log(cli, c.args); },
            [&](const Running&) { return run_running(cli); },
            [&](const Preflight& c) { return run_preflight_command(cli, c.profile); },
            [&](const Backup& c) { return run_backup_command(cli, c.profile, c.dry_run, c.cancel); },
            [&](const CancelAll&) { return run_cancel_all(cli); },
            [&](const PreBackup& c) { return run_pre_backup_command(cli, c.profile); },
            [&](const PostBackup& c) { return run_post_backup_command(cli, c.profile); },
            [&](const commands::Profile& c) { return run_profile_command(cli, c.command); },
            [&](const Key& c) { return run_key_command(cli, c.command); },
            [&](const Snapshots& c) { return run_snapshots(cli, c); },
            [&](const Archives& c) { return run_archives(cli, c); },
            [&](const Files& c) { return run_files(cli, c); },
            [&](const Restore&) { return run_restore_wizard(cli, false); },
            [&](const RestoreRun& c) { return run_restore_run_command(cli, c); },
            [&](const Mounts&) { return run_mounts(cli); },
            [&](const Mount&) { return run_restore_wizard(cli, true); },
            [&](const MountRun& c) { return run_mount_run_command(cli, c); },
            [&](const Unmount&) { return run_unmount_wizard(cli); },
            [&](const UnmountRun& c) { return unmount_run(cli, c.mount_id, c.all); },
            [&](const CheckUpdate&) { return run_check_update(cli); },
        },
        cli.command);
}

}  // namespace

int cli_main(int argc, char** argv) {
    ignore_sigpipe();
    raw_argc = argc;
    raw_argv = argv;
    // The strings are copied, so the parse result does not depend on argument memory that is
    // overwritten later.
    return cli_async_main(std::vector<std::string>(argv, argv + argc));
}

int cli_async_main(const std::vector<std::string>& args) {
    log::init();

    ParseOutcome parsed = parse_cli(args);
    if (auto* exit = std::get_if<ExitRequest>(&parsed)) {
        std::FILE* stream = exit->stream == OutputStream::standard_output ? stdout : stderr;
        // fputs adds no newline, so the text must bring its own.
        std::fputs(exit->text.c_str(), stream);
        std::fflush(stream);
        return exit->status;
    }
    const Cli& cli = std::get<Cli>(parsed);
    // Needs the parsed Cli, so it cannot run earlier; it comes before the command starts its
    // possibly long work.
    if (raw_argv != nullptr) hide_password_arguments(cli, raw_argc, raw_argv);

    // A failed switch ends the program here, because going on would run the command for the wrong
    // user.
    if (cli.user) {
        if (auto switched = switch_to_user(*cli.user); !switched) {
            print_error(cli, switched.error());
            return kExitError;
        }
    }
    init_translations();
    // check-update reports on its own check; every other command may first hear of a release.
    if (!std::holds_alternative<commands::CheckUpdate>(cli.command)) show_update_notice(cli);

    // The status is kept so that the hand-over runs whether the command succeeded or not, without
    // changing what is returned.
    const int status = dispatch(cli);
    hand_over_home_files();
    return status;
}

void init_translations() {
    init_default_language();
    apply_language(load_app_settings().appearance.language);
}

Result<Store> try_open_db() { return Store::open(); }

std::optional<Store> open_db_or_print(const Cli& cli) {
    auto store = try_open_db();
    if (!store) {
        print_error(cli, store.error());
        return std::nullopt;
    }
    // Moves the store out of the Result, which makes the caller its owner.
    return std::move(*store);
}

std::optional<int64_t> resolve_profile_or_print(const Cli& cli, Store& store, std::string_view profile) {
    auto id = resolve_profile_id(store, profile);
    if (!id) {
        print_error(cli, id.error());
        return std::nullopt;
    }
    return *id;
}

std::optional<std::string> read_file_or_print(const Cli& cli, const std::filesystem::path& path) {
    auto content = read_text_file(path);
    if (content) return std::move(*content);
    print_error(cli, path.string() + ": " + content.error().message());
    return std::nullopt;
}

// Passes the error on without printing it, so the caller decides how to report it.
Result<Profile> load_profile_by_arg(Store& store, std::string_view profile) {
    auto id = resolve_profile_id(store, profile);
    if (!id) return fail(id.error());
    return load_profile_with_token(store, *id);
}

std::optional<std::string> check_guided_mode(const Cli& cli) {
    // Tested first, so --json with piped input gets this reason and not the terminal one. Only
    // standard input is tested; redirected output does not stop guided mode.
    if (cli.json) return tr("Guided mode does not support --json.");
    if (!isatty(STDIN_FILENO)) return tr("Guided mode requires an interactive terminal.");
    return std::nullopt;
}

std::optional<ChildIdentity> target_user_identity() { return switched_user_identity(); }

}  // namespace korvane::cli
