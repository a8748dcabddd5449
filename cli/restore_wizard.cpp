/*
 * Leads a person by menus through restoring, mounting or browsing one archive, and through
 * disconnecting mounts. The restore wizard narrows its choice step by step, from profile to
 * snapshot to archive, and freezes it in a WizardContext that the chosen branch works on. The
 * restore branch collects a scope as patterns, then a target and its options, and ends in
 * restore_run. Both folder pickers loop over list, menu and prompt, and a prompt's answer is an
 * index into the rows just built, so rows and data must keep the same order.
 */
#include "cli/restore_wizard.h"

#include <signal.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "cli/app.h"
#include "cli/mount_ops.h"
#include "cli/output.h"
#include "cli/prompts.h"
#include "cli/restore_ops.h"
#include "cli/snapshot_ops.h"
#include "cli/user_home.h"
#include "core/backup_job.h"
#include "core/mount_manager.h"
#include "core/pbs_mount.h"
#include "core/restore/catalog.h"
#include "core/restore/restore.h"
#include "core/restore/snapshots.h"
#include "core/support/process.h"
#include "core/support/text.h"
#include "translations/translations.h"

namespace korvane::cli {

namespace {

// What the steps after the archive choice work on.
struct WizardContext {
    // Borrowed from the caller of run_restore_wizard, so a context must not outlive that call. The
    // other members are the context's own.
    const Cli& cli;
    Profile profile;
    std::string snapshot;
    // The key that resolve_snapshot found for this snapshot; it may hold none. Listing, mounting
    // and restoring all receive this same value.
    std::optional<int64_t> key_id;
    std::string archive;
};

// Prompts draw on standard error; what the wizard printed before must be out first.
void flush_output() {
    // Output can wait in either of two places, the stream's buffer or C stdio's, so both are
    // emptied. Without this, earlier lines could appear after the prompt, since standard error
    // does not wait for them.
    out_stream().flush();
    std::fflush(stdout);
}

// Doesn't flush: callers that go on to prompt or start long work call flush_output themselves.
void print_blank_then(std::string_view line) {
    print_line(out_stream(), "");
    print_line(out_stream(), line);
}

// "a/b/c" gives "c", a text without a slash comes back whole, and "a/" gives an empty string.
std::string last_component(std::string_view path) {
    const size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Shows only the last part of the path, so a snapshot "a/b/c" of 1536 bytes without encryption
// reads "c — 1.5 KiB — plain" before translation.
std::string snapshot_menu_label(const SnapshotInfo& snapshot) {
    return last_component(snapshot.path) + " — " + size_label(snapshot.size_bytes) + " — " +
           (snapshot.encrypted ? tr("encrypted") : tr("plain"));
}

// People know the folder they backed up better than the archive name, so the source path leads
// when the profile's paths still yield one. Otherwise the archive name stands alone.
std::string archive_menu_label(const Profile& profile, const std::string& archive) {
    if (auto source = source_path_for_archive(profile.paths, archive)) return *source + "  [" + archive + "]";
    return archive;
}

// Same lookup as in archive_menu_label, but the result is a bare path or archive name, without the
// bracketed part.
std::string mount_source_label(const WizardContext& context) {
    return source_path_for_archive(context.profile.paths, context.archive).value_or(context.archive);
}

// An empty `folder` asks for the archive's root. The pickers call this again on each turn of their
// loops, so no refresh is forced; a failure is reduced to its display text, which the caller
// prints.
tl::expected<std::vector<CatalogEntry>, std::string> list_folder_entries(const WizardContext& context,
                                                                         const std::string& folder) {
    auto listing = list_archive_entries(context.profile, CatalogListRequest{.snapshot = context.snapshot,
                                                                            .archive = context.archive,
                                                                            .parent_path = folder,
                                                                            .encryption_key_id = context.key_id,
                                                                            .force_refresh = false});
    if (!listing) return tl::unexpected(listing.error().display());
    return std::move(listing->entries);
}

// Folders and files of a listing, each sorted by name, byte by byte.
std::pair<std::vector<PickerEntry>, std::vector<PickerEntry>> split_entries(const std::vector<CatalogEntry>& entries) {
    std::vector<PickerEntry> folders;
    std::vector<PickerEntry> files;
    for (const CatalogEntry& entry : entries) (entry.is_dir ? folders : files).push_back({entry.name, entry.path});
    const auto by_name = [](const PickerEntry& a, const PickerEntry& b) { return a.name < b.name; };
    // Stable, so entries with equal names keep the order of the listing, and find_entry then
    // settles on the first of them.
    std::stable_sort(folders.begin(), folders.end(), by_name);
    std::stable_sort(files.begin(), files.end(), by_name);
    return {std::move(folders), std::move(files)};
}

// The pointer leads into `entries` and holds only while that vector is alive and unchanged. Null
// when no entry has the name.
const PickerEntry* find_entry(const std::vector<PickerEntry>& entries, const std::string& name) {
    for (const PickerEntry& entry : entries)
        if (entry.name == name) return &entry;
    return nullptr;
}

// Keeps the order of `items`, because the index that prompt_select returns is used on `items`
// itself.
std::vector<std::string> item_texts(const std::vector<PickerItem>& items) {
    std::vector<std::string> texts;
    texts.reserve(items.size());
    for (const PickerItem& item : items) texts.push_back(item.text);
    return texts;
}

// ---- browsing -------------------------------------------------------------------------

int browse_archive(const WizardContext& context) {
    // The folder now shown, relative to the archive's root; empty means the root. Only the up and
    // open_folder actions change it.
    std::string folder;
    for (;;) {
        auto entries = list_folder_entries(context, folder);
        if (!entries) {
            print_line(err_stream(), entries.error());
            return kExitRefused;
        }
        auto [folders, files] = split_entries(*entries);
        // Every row carries its action and, where needed, the entry's name, so the switch below
        // need not work out what an index stands for when the parent row is absent at the root.
        std::vector<PickerItem> items = {{tr("← Exit"), PickerAction::done, {}}};
        if (!folder.empty()) items.push_back({tr("↑ Parent folder"), PickerAction::up, {}});
        for (const PickerEntry& entry : folders)
            items.push_back({tr("→ Open folder: {name}", {{"name", entry.name}}), PickerAction::open_folder, entry.name});
        for (const PickerEntry& entry : files) items.push_back({"📄 " + entry.name, PickerAction::select_file, entry.name});
        const std::string prompt = folder.empty() ? tr("Contents of {archive}", {{"archive", context.archive}})
                                                  : tr("Contents of /{path}", {{"path", folder}});
        flush_output();
        // No row is preselected, so Enter alone does not leave through the Exit row at the top.
        auto chosen = prompt_select(prompt, item_texts(items), std::nullopt);
        if (!chosen) {
            print_line(err_stream(), chosen.error());
            return kExitRefused;
        }
        const PickerItem& item = items[*chosen];
        switch (item.action) {
            case PickerAction::done:
                return kExitSuccess;
            case PickerAction::up:
                folder = parent_folder(folder);
                break;
            case PickerAction::open_folder:
                folder = join_folder(folder, item.name);
                break;
            // A file row lands here: browsing has nothing to do with a file, so the loop shows the
            // same folder again.
            default:
                break;
        }
    }
}

// ---- mounting -------------------------------------------------------------------------

// A detached mount client no longer ends with us. So the signals that would end us during the
// mount are held until it is settled; a mount made meanwhile is undone, then the signal ends
// the process after all.
class HeldSignals {
public:
    // Blocking does not discard the signals: one that arrives stays pending until the mask is
    // restored. The old mask is saved so that signals the caller had already blocked remain
    // blocked afterwards. The mask is that of the calling thread, so construction and destruction
    // belong on the same thread.
    HeldSignals() {
        sigemptyset(&held_);
        for (int signo : kHeld) sigaddset(&held_, signo);
        pthread_sigmask(SIG_BLOCK, &held_, &previous_);
    }
    // Unblocking delivers a pending signal before pthread_sigmask returns. This is the moment at
    // which mount_from_wizard, having set the default action, ends.
    ~HeldSignals() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    // A copy would restore the mask a second time, possibly while the original still has to hold
    // the signals.
    HeldSignals(const HeldSignals&) = delete;
    HeldSignals& operator=(const HeldSignals&) = delete;

    // The first held signal that came, or 0.
    int pending() const {
        // sigpending only looks, so the signal stays pending for the destructor to release. The
        // search follows the order of kHeld, not of arrival: with SIGTERM and SIGINT both waiting,
        // SIGINT is returned. If the query itself fails, the answer is 0, as if none had come.
        sigset_t pending;
        if (sigpending(&pending) != 0) return 0;
        for (int signo : kHeld)
            if (sigismember(&pending, signo) == 1) return signo;
        return 0;
    }

private:
    static constexpr int kHeld[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    sigset_t held_{};
    sigset_t previous_{};
};

// Takes its path as one argument of the argv, with no shell between, so spaces in it need no
// quoting. The three standard streams go to null, which keeps the program's messages off the
// wizard's screen.
void open_in_file_manager(const std::string& path) {
    ProcessOptions options;
    options.argv = {"xdg-open", path};
    options.stdin_mode = StdinMode::Null;
    options.stdout_mode = OutputMode::Null;
    options.stderr_mode = OutputMode::Null;
    // It runs on after us, and away from our terminal, whose end would hang it up.
    options.die_with_parent = false;
    options.new_session = true;
    // Opening is a convenience on top of a mount that already stands, so a failed start is passed
    // over in silence. After release() the child is left to run by itself.
    if (auto child = spawn_process(options)) (*child)->release();
}

// Checks for FUSE before asking anything, mounts with the signals held, then offers to open the
// folder. A declined or failed first prompt counts as a normal end, while a mount that fails
// returns mount_run's own status.
int mount_from_wizard(const WizardContext& context) {
    if (!fuse_available()) {
        print_error(context.cli, tr("FUSE is not available (install the fuse3 package)."));
        return kExitRefused;
    }
    flush_output();
    auto confirmed = prompt_confirm(tr("Mount archive read-only? (network access to PBS; only trusted backups)"), true);
    if (!confirmed || !*confirmed) return kExitSuccess;
    int status = kExitSuccess;
    {
        // The inner block sets how long the signals are held: over the mount and its possible
        // undoing, but not over the next prompt, which must again react to Ctrl+C.
        HeldSignals held;
        status = mount_run(context.cli, context.profile,
                           MountRunRequest{.snapshot = context.snapshot,
                                           .archive = context.archive,
                                           .label = mount_source_label(context),
                                           .key_override = context.key_id,
                                           .detach_from_terminal = true});
        // Has to be asked while `held` still exists. Once the mask is restored, the signal would
        // end the process with no chance left to undo the mount.
        if (const int signo = held.pending(); signo != 0) {
            // Only a mount that succeeded needs undoing. It is found by the id built from the same
            // profile, snapshot and archive; the outcome is dropped because the process is about
            // to end either way.
            if (status == kExitSuccess) {
                (void)unmount_session(*mount_table_handle(),
                                      format_mount_id(context.profile.id, context.snapshot, context.archive));
            }
            // Must come before the mask is restored, since a process ended by a signal's default
            // action runs no more of its own code.
            hand_over_home_files();
            // With the default action in place, a handler or an ignored setting cannot swallow the
            // signal when it is released.
            std::signal(signo, SIG_DFL);
        }
    }  // a held signal ends the process here
    // Reached only when no held signal was seen, so the status is the mount's own.
    if (status != kExitSuccess) return status;
    flush_output();
    auto open = prompt_confirm(tr("Open in file manager?"), true);
    if (!open || !*open) return kExitSuccess;
    const std::filesystem::path mount_point = mount_point_path(context.profile.id, context.snapshot, context.archive);
    const std::string text = mount_point.string();
    // A path that is not valid UTF-8 is not handed to the file manager. The mount stays, so this
    // is still a success.
    if (!is_valid_utf8(text)) return kExitSuccess;
    open_in_file_manager(text);
    return kExitSuccess;
}

// ---- the restore branch ---------------------------------------------------------------

// The picked files and folders, in byte order; nothing when the picker failed (printed).
std::optional<std::vector<std::string>> pick_restore_items(const WizardContext& context) {
    print_line(out_stream(), "");
    print_line(out_stream(), tr("Select files or folders with Enter. Then choose Done."));
    print_line(out_stream(), tr("No space bar needed — each entry runs an action immediately."));
    print_line(out_stream(), "");
    std::set<std::string> selection;
    std::string folder;
    for (;;) {
        auto entries = list_folder_entries(context, folder);
        if (!entries) {
            print_error(context.cli, entries.error());
            return std::nullopt;
        }
        auto [folders, files] = split_entries(*entries);
        // Rebuilt on every turn, because both the folder and the selection decide which rows
        // exist.
        const std::vector<PickerItem> items = picker_menu(folder, folders, files, selection);
        const std::string location = folder.empty() ? tr("Archive root") : "/" + folder;
        const std::string prompt =
            tr("{location} — selected: {count}", {{"location", location}, {"count", std::to_string(selection.size())}});
        flush_output();
        // Row 0 is Done and starts highlighted on every turn. With nothing selected, Enter on it
        // only prints the hint below and shows the menu again.
        auto chosen = prompt_select(prompt, item_texts(items), 0);
        if (!chosen) {
            print_error(context.cli, chosen.error());
            return std::nullopt;
        }
        const PickerItem& item = items[*chosen];
        switch (item.action) {
            case PickerAction::done:
                // An empty list must not leave here: further on, no patterns means the entire
                // archive, the opposite of a person having picked nothing.
                if (!selection.empty()) return std::vector<std::string>(selection.begin(), selection.end());
                print_line(out_stream(), tr("Please select at least one file or folder."));
                print_line(out_stream(), "");
                break;
            case PickerAction::up:
                folder = parent_folder(folder);
                break;
            case PickerAction::open_folder:
                folder = join_folder(folder, item.name);
                break;
            case PickerAction::select_folder:
            case PickerAction::remove_folder:
                // The row knows only the name; the path that goes into the selection comes from
                // the listing entry.
                if (const PickerEntry* entry = find_entry(folders, item.name)) {
                    // Selecting and removing build the same text from the same path, which is what
                    // lets erase find what insert stored.
                    const std::string pattern = folder_pattern(entry->path);
                    if (item.action == PickerAction::select_folder) selection.insert(pattern);
                    else selection.erase(pattern);
                }
                break;
            case PickerAction::select_file:
            case PickerAction::deselect_file:
                if (const PickerEntry* entry = find_entry(files, item.name)) {
                    if (item.action == PickerAction::select_file) selection.insert(entry->path);
                    else selection.erase(entry->path);
                }
                break;
        }
    }
}

// Both switches start as false, the cautious setting: no overwriting, and no owner or permissions
// taken from the backup.
struct RestoreChoices {
    std::string target;
    bool overwrite = false;
    bool preserve_metadata = false;
};
// The user stopped or a deciding prompt failed; choose_restore_scope ends with kExitSuccess.
struct Cancelled {};
// No folder to restore into. The message is already printed, so choose_restore_scope only returns
// kExitError.
struct NoTarget {};
using RestoreTargetOutcome = std::variant<RestoreChoices, Cancelled, NoTarget>;

// Suggests the source path if it is known. Otherwise, with HOME "/home/u" and a profile "docs", it
// suggests "/home/u/Backups/restore/docs"; a HOME that is unset or not valid UTF-8 leads to the
// fixed folder under /tmp.
std::string default_other_target(const Profile& profile, const std::optional<std::string>& source) {
    if (source) return *source;
    const char* home = std::getenv("HOME");
    if (home == nullptr || !is_valid_utf8(home)) return "/tmp/korvane-restore";
    return std::string(home) + "/Backups/restore/" + profile.name;
}

// Asks for the target, overwriting and metadata in turn, prints a summary and lets the user
// confirm it. Nothing is written to disk here; `patterns` serves only to describe the scope in the
// summary.
RestoreTargetOutcome choose_restore_target(const Cli& cli, const Profile& profile, const std::string& archive,
                                           const std::vector<std::string>& patterns) {
    const std::optional<std::string> source = source_path_for_archive(profile.paths, archive);
    flush_output();
    auto where = prompt_select(tr("Restore to"),
                               {tr("Original path ({path})", {{"path", source.value_or(tr("unknown"))}}),
                                tr("Enter another target folder …")},
                               0);
    if (!where) return Cancelled{};
    const bool original = *where == 0;
    RestoreChoices choices;
    std::string overwrite_question;
    if (original) {
        // The client writes each item at its archive-relative path below the target, so the
        // original place of every item is below the source path itself.
        if (!source) {
            // The original-path row is offered even when the source is unknown, so choosing it
            // then has to be turned down here.
            print_error(cli, tr("No target directory specified."));
            return NoTarget{};
        }
        choices.target = *source;
        overwrite_question = tr("Overwrite existing files under {target}?", {{"target", choices.target}});
    } else {
        auto typed = prompt_text(tr("Target directory on disk"), default_other_target(profile, source));
        // A failed prompt becomes an empty string and so takes the same exit as an answer of
        // blanks only. Trimming also keeps stray spaces out of the target path.
        const std::string answer(trim(typed ? *typed : std::string()));
        if (answer.empty()) {
            print_error(cli, tr("No target directory specified."));
            return NoTarget{};
        }
        choices.target = answer;
        overwrite_question = tr("Overwrite existing files in {target}?", {{"target", choices.target}});
    }
    // A failed prompt counts as no, so existing files are put at risk only by an explicit yes.
    choices.overwrite = prompt_confirm(overwrite_question, false).value_or(false);
    // The preselected row follows the target: at the original path, restoring owner and
    // permissions is the likely wish, elsewhere the files are better owned by the current user. A
    // failed prompt gives no, whatever was preselected.
    auto metadata =
        prompt_select(tr("Preserve owner, permissions and ACLs from backup?"),
                      {tr("Yes — owner, permissions and ACLs from the backup (needs root/capability on target)"),
                       tr("No — files belong to the current user (recommended for home/Downloads)")},
                      original ? 0 : 1);
    choices.preserve_metadata = metadata && *metadata == 0;

    print_line(out_stream(), "");
    print_line(out_stream(), tr("Summary:"));
    print_line(out_stream(), "  " + (patterns.empty() ? tr("Scope: entire archive")
                                                      : tr("Scope: {count} path(s)/pattern(s)",
                                                           {{"count", std::to_string(patterns.size())}})));
    print_line(out_stream(), "  " + tr("Target: {target}", {{"target", choices.target}}));
    print_line(out_stream(), "  " + tr("Overwrite: {value}", {{"value", choices.overwrite ? tr("yes")
                                                                                          : tr("no (abort on conflicts)")}}));
    print_line(out_stream(), "  " + tr("Preserve metadata: {value}",
                                       {{"value", choices.preserve_metadata ? tr("yes")
                                                                            : tr("no (ignore ownership/permissions/ACLs)")}}));
    flush_output();
    // The last question before any writing. Yes is the default, which is why the summary with the
    // target and both switches is printed first.
    auto start = prompt_confirm(tr("Start restore now?"), true);
    if (!start || !*start) return Cancelled{};
    return choices;
}

// Turns the scope into a pattern list, gets the target and runs the restore. Leaving the scope or
// target menu is a normal end; a picker that failed gives kExitRefused.
int choose_restore_scope(const WizardContext& context) {
    flush_output();
    auto scope = prompt_select(tr("Restore scope"),
                               {tr("Entire archive"), tr("Select specific files or folders"),
                                tr("Enter glob patterns (e.g. Documents/**)")},
                               0);
    if (!scope) return kExitSuccess;
    // Stays empty for the entire archive, which the summary then states as the scope.
    std::vector<std::string> patterns;
    if (*scope == 1) {
        auto picked = pick_restore_items(context);
        if (!picked) return kExitRefused;
        patterns = std::move(*picked);
    } else if (*scope == 2) {
        auto answer = prompt_text(tr("Glob patterns (comma-separated for multiple)"));
        patterns = split_patterns(answer ? *answer : std::string());
    }
    // Sees the patterns before they are moved into the request below, so this order matters.
    const RestoreTargetOutcome outcome = choose_restore_target(context.cli, context.profile, context.archive, patterns);
    if (std::holds_alternative<Cancelled>(outcome)) return kExitSuccess;
    if (std::holds_alternative<NoTarget>(outcome)) return kExitError;
    // A reference into `outcome`, which lives until the function returns. std::get cannot fail
    // here, since the other two alternatives have been dealt with.
    const RestoreChoices& choices = std::get<RestoreChoices>(outcome);
    print_blank_then(tr("Restore in progress (may take a long time) …"));
    flush_output();
    return restore_run(context.cli, context.profile,
                       RestoreArchiveRequest{.profile_id = context.profile.id,
                                             .snapshot = context.snapshot,
                                             .archive_name = context.archive,
                                             .target_dir = choices.target,
                                             .overwrite = choices.overwrite,
                                             .patterns = std::move(patterns),
                                             .encryption_key_id = context.key_id,
                                             .preserve_metadata = choices.preserve_metadata});
}

}  // namespace

// "a/b/c" gives "a/b". A folder at the top, such as "a", has no slash left and gives the empty
// string, which the pickers treat as the root.
std::string parent_folder(std::string_view folder) {
    folder = trim_char(trim(folder), '/');
    const size_t slash = folder.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(folder.substr(0, slash));
}

// "a/b" and "c" give "a/b/c". At the root the name stands alone, because a leading slash would not
// fit the relative form that the pickers keep.
std::string join_folder(std::string_view folder, std::string_view name) {
    folder = trim_char(trim(folder), '/');
    if (folder.empty()) return std::string(name);
    return std::string(folder) + "/" + std::string(name);
}

std::string folder_pattern(std::string_view path) {
    path = trim(path);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    return path.empty() ? "**" : std::string(path) + "/**";
}

// Units run from large to small, so the first that fits is the largest: 1536 gives "1.5 KiB",
// while 1023 fits none and gives "1023 B". The unit is chosen before rounding, so one byte less
// than 1 MiB reads "1024.0 KiB".
std::string size_label(uint64_t bytes) {
    static constexpr std::pair<uint64_t, const char*> kUnits[] = {
        {1ULL << 30, "GiB"}, {1ULL << 20, "MiB"}, {1ULL << 10, "KiB"}};
    for (const auto& [unit, name] : kUnits) {
        if (bytes >= unit) {
            char text[64];
            std::snprintf(text, sizeof text, "%.1f %s", static_cast<double>(bytes) / static_cast<double>(unit), name);
            return text;
        }
    }
    return std::to_string(bytes) + " B";
}

std::vector<std::string> split_patterns(std::string_view answer) {
    std::vector<std::string> patterns;
    for (;;) {
        const size_t comma = answer.find(',');
        // Without a further comma, the count is npos and substr takes the whole rest, so the last
        // piece is added before the function returns.
        const std::string_view piece = trim(answer.substr(0, comma));
        if (!piece.empty()) patterns.emplace_back(piece);
        if (comma == std::string_view::npos) return patterns;
        answer.remove_prefix(comma + 1);
    }
}

// Builds the rows for one folder: Done, the parent row below the root, then folders before files.
// The Done row must stay first, because pick_restore_items preselects index 0.
std::vector<PickerItem> picker_menu(std::string_view folder, const std::vector<PickerEntry>& folders,
                                    const std::vector<PickerEntry>& files, const std::set<std::string>& selection) {
    std::vector<PickerItem> items;
    items.push_back({selection.empty() ? tr("► Done — choose target folder (nothing selected yet)")
                                       : tr("► Done — restore {count} item(s), choose target folder",
                                            {{"count", std::to_string(selection.size())}}),
                     PickerAction::done,
                     {}});
    if (!trim_char(trim(folder), '/').empty()) items.push_back({tr("↑ Parent folder"), PickerAction::up, {}});
    for (const PickerEntry& entry : folders) {
        const std::vector<std::pair<std::string, std::string>> name = {{"name", entry.name}};
        // A selected folder offers only its removal, not opening, since its pattern already covers
        // everything below it. An unselected one takes two rows, one to enter it and one to select
        // it whole.
        if (selection.contains(folder_pattern(entry.path))) {
            items.push_back({tr("− Remove folder: {name}", name), PickerAction::remove_folder, entry.name});
        } else {
            items.push_back({tr("→ Open folder: {name}", name), PickerAction::open_folder, entry.name});
            items.push_back({tr("+ Select folder: {name}", name), PickerAction::select_folder, entry.name});
        }
    }
    for (const PickerEntry& entry : files) {
        const std::vector<std::pair<std::string, std::string>> name = {{"name", entry.name}};
        // Looks for the exact path only. A file inside a folder chosen as a whole would be covered
        // by that folder's pattern, which is not consulted here.
        if (selection.contains(entry.path)) {
            items.push_back({tr("− Deselect file: {name}", name), PickerAction::deselect_file, entry.name});
        } else {
            items.push_back({tr("+ Select file: {name}", name), PickerAction::select_file, entry.name});
        }
    }
    return items;
}

// Each step needs the result of the one before, and none of the steps up to the action menu
// changes files at the target. Leaving one of these menus returns kExitSuccess; failed lookups
// give kExitError, and empty lists of profiles, snapshots or archives give kExitRefused. With
// `mount_only`, the action menu is skipped.
int run_restore_wizard(const Cli& cli, bool mount_only) {
    if (auto refusal = check_guided_mode(cli)) {
        print_error(cli, *refusal);
        return kExitError;
    }
    auto store = try_open_db();
    if (!store) {
        print_error(cli, store.error());
        return kExitError;
    }
    auto profiles = store->list_profiles();
    if (!profiles) {
        print_error(cli, profiles.error());
        return kExitError;
    }
    if (profiles->empty()) {
        print_error(cli, tr("No profiles configured."));
        return kExitRefused;
    }
    std::vector<std::string> profile_items;
    // Names alone might look alike, so the id is shown with each. Rows follow the order of
    // `profiles`, which is indexed by the answer below.
    for (const Profile& profile : *profiles)
        profile_items.push_back(profile.name + " (id " + std::to_string(profile.id) + ")");
    flush_output();
    auto chosen_profile = prompt_select(tr("Choose profile"), profile_items, 0);
    if (!chosen_profile) return kExitSuccess;
    // By its id: as a PROFILE argument a name such as "7" would name another profile.
    auto profile = load_profile_with_token(*store, (*profiles)[*chosen_profile].id);
    if (!profile) {
        print_error(cli, profile.error());
        return kExitError;
    }

    print_blank_then(tr("Loading snapshots from PBS …"));
    auto snapshots = list_pbs_snapshots(*profile);
    if (!snapshots) {
        print_error(cli, snapshots.error());
        return kExitError;
    }
    if (snapshots->empty()) {
        print_error(cli, tr("No snapshots for profile {name}.", {{"name", profile->name}}));
        return kExitRefused;
    }
    // Descending by path, so of two snapshots that differ only in the timestamp ending their path,
    // the newer comes first and is preselected when its group leads. The sort has to precede
    // building the rows, or the chosen index would name another snapshot.
    std::stable_sort(snapshots->begin(), snapshots->end(),
                     [](const SnapshotInfo& a, const SnapshotInfo& b) { return a.path > b.path; });
    std::vector<std::string> snapshot_items;
    for (const SnapshotInfo& snapshot : *snapshots) snapshot_items.push_back(snapshot_menu_label(snapshot));
    flush_output();
    auto chosen_snapshot = prompt_select(tr("Choose snapshot"), snapshot_items, 0);
    if (!chosen_snapshot) return kExitSuccess;
    const std::string snapshot = (*snapshots)[*chosen_snapshot].path;
    // Yields the key for this snapshot, which goes into the context; a failure stops the wizard
    // before any archive is read.
    auto key = resolve_snapshot(*store, *profile, snapshot);
    if (!key) {
        print_error(cli, key.error());
        return kExitError;
    }

    print_blank_then(tr("Resolving archives …"));
    auto archives = resolve_snapshot_archives(*profile, snapshot);
    if (!archives) {
        print_error(cli, archives.error());
        return kExitError;
    }
    if (archives->empty()) {
        print_error(cli, tr("No archives found — check profile paths in the app or load the PBS manifest."));
        return kExitRefused;
    }
    // Valid because the empty list was turned away above. A single archive is taken without a
    // question.
    std::string archive = archives->front();
    if (archives->size() > 1) {
        std::vector<std::string> archive_items;
        for (const std::string& name : *archives) archive_items.push_back(archive_menu_label(*profile, name));
        flush_output();
        auto chosen_archive = prompt_select(tr("Choose archive / backup path"), archive_items, 0);
        if (!chosen_archive) return kExitSuccess;
        archive = (*archives)[*chosen_archive];
    }

    // The profile is moved out here, so code below must use context.profile and not `*profile`.
    const WizardContext context{cli, std::move(*profile), snapshot, *key, archive};
    if (mount_only) return mount_from_wizard(context);
    flush_output();
    auto action = prompt_select(tr("What would you like to do?"),
                                {tr("Restore files to disk"), tr("Mount archive read-only (file manager)"),
                                 tr("Browse files only"), tr("Cancel")},
                                0);
    if (!action) return kExitSuccess;
    switch (*action) {
        case 0:
            return choose_restore_scope(context);
        case 1:
            return mount_from_wizard(context);
        case 2:
            return browse_archive(context);
        // Row 3, Cancel, ends up here and is a normal end.
        default:
            return kExitSuccess;
    }
}

// Lists the mounts in the table and hands the choice to unmount_run, whose status becomes the exit
// status. Having no mounts is not an error.
int run_unmount_wizard(const Cli& cli) {
    if (auto refusal = check_guided_mode(cli)) {
        print_error(cli, *refusal);
        return kExitError;
    }
    auto table = mount_table_handle();
    const std::vector<ActiveMount> mounts = list_mount_sessions(*table);
    if (mounts.empty()) {
        print_line(out_stream(), tr("No active FUSE mounts under ~/.local/share/korvane/mounts/."));
        print_line(out_stream(), tr("GUI mounts are managed by the daemon (see the app for an overview)."));
        return kExitSuccess;
    }
    // Without the store the names recorded with the mounts stand.
    auto store = try_open_db();
    // Row 0 stands for all mounts, which moves every single mount down by one: mounts[0] is row 1.
    std::vector<std::string> items = {
        tr("Disconnect all {count} mounts", {{"count", std::to_string(mounts.size())}})};
    for (const ActiveMount& mount : mounts) {
        // Starts from the recorded name and replaces it with the store's current one if the
        // profile can still be read, so a renamed profile shows its new name.
        std::string name = mount.profile_name;
        if (store) {
            if (auto profile = store->get_profile(mount.profile_id)) name = profile->name;
        }
        items.push_back(name + " — " + mount.archive_name + " @ " + mount.mount_point);
    }
    out_stream().flush();
    auto chosen = prompt_select(tr("Disconnect mount"), items, 0);
    if (!chosen) return kExitSuccess;
    if (*chosen == 0) return unmount_run(cli, std::nullopt, true);
    // Takes off the "all" row again: row 2 is mounts[1]. Row 0 returned above, so the subtraction
    // cannot wrap round.
    return unmount_run(cli, mounts[*chosen - 1].id, false);
}

}  // namespace korvane::cli
