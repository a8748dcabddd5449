/*
 * Runs the backup client's read commands for one profile and turns their answers into snapshots,
 * archive names and a choice of key. The listing functions hand positional and option arguments to
 * run_pbs_command, which makes an unsuccessful exit an error; below it run_pbs_client assembles
 * arguments, environment, key and deadline and starts the process. Captured standard output then
 * goes to parsers that skip entries they cannot read instead of failing the list.
 * resolve_snapshot_archives sits on top and tries its sources in order until one yields names. The
 * state shared between calls that can change is the atomic deadline override, which each client
 * run reads once.
 */
#include "core/restore/snapshots.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "core/backup_job.h"
#include "core/paths.h"
#include "core/pbs.h"
#include "core/pre_backup.h"
#include "core/support/text.h"

namespace korvane {
namespace {

using std::string;
using std::string_view;

// Milliseconds of the test seam's deadline; 0 when every command waits its own time-out.
std::atomic<int64_t> deadline_override_ms{0};

// The result points into `object`, so it is usable only while that document lives. Null covers
// both a missing key and a value that is not an object, which lets callers chain lookups without
// testing the shape first.
const json::Value* member(const json::Value& object, string_view name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// The first of two spellings that is present.
const json::Value* either_member(const json::Value& object, string_view first, string_view second) {
    // Presence decides, not type: a first spelling with an unusable value still hides the second.
    const json::Value* value = member(object, first);
    return value ? value : member(object, second);
}

// The items of a list answer: the array itself, or an object's "data" array.
const json::Value* list_items(const json::Value& document) {
    if (document.is_array()) return &document;
    const json::Value* data = member(document, "data");
    return data && data->is_array() ? data : nullptr;
}

bool has_dot(string_view name) { return name.find('.') != string_view::npos; }

// "%Y-%m-%dT%H:%M:%SZ" of seconds since the epoch; none outside the years the calendar covers.
std::optional<string> format_backup_time(int64_t seconds) {
    using namespace std::chrono;
    constexpr int64_t kSecondsPerDay = 86400;
    // The limits are day counts, compared before any calendar conversion, because year_month_day
    // holds no meaningful date for days beyond the range of chrono's year.
    static const int64_t first_day = sys_days(year::min() / January / 1).time_since_epoch().count();
    static const int64_t last_day = sys_days(year::max() / December / 31).time_since_epoch().count();
    int64_t day = seconds / kSecondsPerDay;
    int64_t rest = seconds % kSecondsPerDay;
    // Integer division truncates toward zero, so times before 1970 need a borrow: -1 second gives
    // day 0 and rest -1, corrected to day -1 and rest 86399, which prints as 1969-12-31T23:59:59Z.
    if (rest < 0) {
        rest += kSecondsPerDay;
        --day;
    }
    if (day < first_day || day > last_day) return std::nullopt;
    const year_month_day date{sys_days(days(day))};
    const int y = static_cast<int>(date.year());
    // The sign is written apart from the digits because a width of 4 would count it: year -5
    // becomes "-0005", not "-005". Years past 9999 get a plus, as in "+12345".
    const string year_text = y < 0       ? fmt::format("-{:04}", -y)
                             : y > 9999 ? fmt::format("+{}", y)
                                        : fmt::format("{:04}", y);
    return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year_text, static_cast<unsigned>(date.month()),
                       static_cast<unsigned>(date.day()), rest / 3600, rest / 60 % 60, rest % 60);
}

// Text is taken as it stands, neither trimmed nor checked to be a date; numbers are read as
// seconds since the epoch. Anything else, fractions included, gives none.
std::optional<string> snapshot_time(const json::Value& value) {
    if (value.is_string()) return value.get<string>();
    // Unsigned values are handled before the general integer case, since one above the int64_t
    // maximum would wrap to a negative time if read as signed.
    if (value.is_number_unsigned()) {
        const uint64_t seconds = value.get<uint64_t>();
        if (seconds > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return format_backup_time(static_cast<int64_t>(seconds));
    }
    if (value.is_number_integer()) return format_backup_time(value.get<int64_t>());
    return std::nullopt;
}

}  // namespace

namespace detail {
void set_pbs_deadline_override(std::optional<std::chrono::milliseconds> deadline) {
    // Zero is the stored mark for "no override", so a requested deadline of zero or less is raised
    // to 1 ms to stay in force.
    deadline_override_ms = deadline ? std::max<int64_t>(deadline->count(), 1) : 0;
}
}  // namespace detail

// ---- the frame ----------------------------------------------------------------------------

Result<PbsCredentials> parse_profile_repository(const Profile& profile) {
    auto credentials = parse_repository(profile.repository);
    if (!credentials) return fail(CoreError::pbs_command(fmt_repository_parse_error(credentials.error())));
    return *credentials;
}

void push_namespace_arg(ProcessOptions& command, const Profile& profile) {
    if (profile.namespace_ && !profile.namespace_->empty()) command.argv.push_back("--ns=" + *profile.namespace_);
}

string process_error_text(const ProcessResult& output) {
    const string text(trim(utf8_lossy(output.stderr_text)));
    if (!text.empty()) return text;
    // An exit code means nothing after a signal, so -1 stands in for it.
    return fmt::format("exit code {}", output.signal != 0 ? -1 : output.exit_code);
}

// The line feed keeps the last line of standard output from running into the first of standard
// error: "a" and "b" give "a\nb". It is added even when nothing follows, so "a" alone gives "a\n".
// Blankness is tested on trimmed text, but the text appended is untrimmed.
string join_process_output(string_view stdout_text, string_view stderr_text) {
    string joined;
    if (!trim(stdout_text).empty()) {
        joined.reserve(stdout_text.size() + stderr_text.size() + 1);
        joined.append(stdout_text);
        if (!joined.ends_with('\n')) joined.push_back('\n');
    }
    if (!trim(stderr_text).empty()) joined.append(stderr_text);
    return joined;
}

// Everything that can be refused is checked before run_process, so an error from the repository,
// login, arguments or key means that no client was started.
Result<PbsClientRun> run_pbs_client(const Profile& profile, const PbsCommand& spec) {
    auto credentials = parse_profile_repository(profile);
    if (!credentials) return fail(credentials.error());
    const std::optional<string> login = auth_id(*credentials);
    if (!login) return fail(CoreError::pbs_command("missing API token"));
    // Only `leading` goes through this check, as `options` hold arguments that begin with dashes
    // by design. Values that come from outside, such as a snapshot name, therefore belong in
    // `leading` when they are positional.
    if (auto refused = refuse_option_like_arguments(spec.leading); !refused) return fail(refused.error());
    const string repository = pbs_repository_string(*credentials, *login);
    const string secret = api_token_secret(*credentials);
    (void)write_pbs_client_settings(profile);  // the command runs without it too

    ProcessOptions command;
    command.argv.push_back(pbs_client_program().string());
    apply_pbs_env(command, *credentials, repository, secret, profile.server_fingerprint);
    command.argv.insert(command.argv.end(), spec.leading.begin(), spec.leading.end());
    command.argv.push_back("--repository=" + repository);
    command.argv.insert(command.argv.end(), spec.options.begin(), spec.options.end());
    push_namespace_arg(command, profile);
    command.env.insert(command.env.end(), spec.env.begin(), spec.env.end());

    // The override wins over the profile's key. With KeyUse::none both are ignored, so listing
    // works without touching the key; when neither is set, the command runs without key arguments
    // even if `key_use` asks for them.
    const std::optional<int64_t> key = spec.key_override ? spec.key_override : profile.encryption_key_id;
    if (spec.key_use != KeyUse::none && key) {
        if (auto keyed = apply_encryption_args(command, key, spec.key_use); !keyed) return fail(keyed.error());
    }

    command.stdin_mode = StdinMode::Null;
    if (spec.discard_stdout) command.stdout_mode = OutputMode::Null;
    // Loaded once, so the test and the value used agree even if another thread changes the
    // override in between.
    const int64_t override_ms = deadline_override_ms.load();
    command.deadline = override_ms > 0 ? std::chrono::milliseconds(override_ms)
                                       : std::chrono::duration_cast<std::chrono::milliseconds>(spec.timeout);
    command.on_deadline = OnDeadline::Abandon;

    auto result = run_process(command);
    if (!result) return fail(CoreError::io(result.error().message));
    // Tested before success(), because an abandoned client has not ended and has no exit status to
    // judge.
    if (result->timed_out) {
        // Whole minutes by integer division: 300 seconds reads as 5, 90 seconds as 1.
        return fail(CoreError::pbs_command(fmt::format("pbs command timed out after {} minutes", spec.timeout.count() / 60)));
    }
    PbsClientRun run{std::move(*result), {}};
    // The secret is replaced in `error_text` alone; `output.stderr_text` stays as captured.
    // Messages shown or stored should be built from `error_text`.
    if (!run.output.success()) run.error_text = redact_secret(process_error_text(run.output), secret);
    return run;
}

Result<ProcessResult> run_pbs_command(const Profile& profile, const std::vector<string>& leading,
                                      const std::vector<string>& options,
                                      const std::vector<std::pair<string, string>>& env,
                                      std::optional<int64_t> key_override, KeyUse key_use,
                                      std::chrono::seconds timeout) {
    // The initializer follows the member order of PbsCommand, with the final false for
    // `discard_stdout`, so reordering that struct means changing this line too.
    auto run = run_pbs_client(profile, PbsCommand{leading, options, env, key_override, key_use, timeout, false});
    if (!run) return fail(run.error());
    if (!run->output.success()) return fail(CoreError::pbs_command(std::move(run->error_text)));
    return std::move(run->output);
}

// ---- snapshot listing ---------------------------------------------------------------------

string snapshot_group(const Profile& profile) { return "host/" + profile.backup_id; }

Result<std::vector<SnapshotInfo>> list_pbs_snapshots(const Profile& profile) {
    auto output = run_pbs_command(profile, {"snapshot", "list", snapshot_group(profile)}, {"--output-format=json"},
                                  {}, std::nullopt, KeyUse::none, kSnapshotListTimeout);
    if (!output) return fail(output.error());
    // The backup id fills in for items that carry none of their own.
    return parse_snapshot_list(utf8_lossy(output->stdout_text), profile.backup_id);
}

Result<std::vector<SnapshotInfo>> parse_snapshot_list(string_view text, string_view default_backup_id) {
    text = trim(text);
    // No output at all counts as an empty list, not as malformed JSON.
    if (text.empty()) return std::vector<SnapshotInfo>{};
    auto document = json::read<json::Value>(text);
    if (!document) return fail(CoreError::pbs_command("invalid snapshot list JSON: " + document.error().message()));

    std::vector<SnapshotInfo> snapshots;
    const json::Value* items = list_items(*document);
    if (!items) return snapshots;
    std::set<string> seen;
    for (const json::Value& item : *items) {
        std::optional<SnapshotInfo> snapshot = parse_snapshot_entry(item, default_backup_id);
        // Duplicates are dropped before sorting, so the entry listed first survives. An unreadable
        // item is skipped and the rest of the list is kept.
        if (snapshot && seen.insert(snapshot->path).second) snapshots.push_back(std::move(*snapshot));
    }
    // Within one group the paths differ only in their fixed-width UTC time, so descending byte
    // order is newest first: "...2025-03-07T10:15:00Z" comes before "...2025-03-06T23:00:00Z".
    std::sort(snapshots.begin(), snapshots.end(),
              [](const SnapshotInfo& a, const SnapshotInfo& b) { return a.path > b.path; });
    return snapshots;
}

// A string "snapshot" is used unchanged as the path; otherwise the path is put together from type,
// id and time. Time is the one part without a default: with only backup-time 1741342500 and
// default id "laptop" the path is "host/laptop/2025-03-07T10:15:00Z".
std::optional<SnapshotInfo> parse_snapshot_entry(const json::Value& item, string_view default_backup_id) {
    SnapshotInfo snapshot;
    if (const json::Value* path = member(item, "snapshot"); path && path->is_string()) {
        snapshot.path = path->get<string>();
    } else {
        const json::Value* type = either_member(item, "backup-type", "backup_type");
        const json::Value* id = either_member(item, "backup-id", "backup_id");
        const json::Value* time = either_member(item, "backup-time", "backup_time");
        if (!time) return std::nullopt;
        std::optional<string> time_text = snapshot_time(*time);
        if (!time_text) return std::nullopt;
        snapshot.path = (type && type->is_string() ? type->get<string>() : string("host")) + "/" +
                        (id && id->is_string() ? id->get<string>() : string(default_backup_id)) + "/" + *time_text;
    }
    snapshot.size_bytes = json_u64(member(item, "size")).value_or(0);
    if (const json::Value* files = member(item, "files")) {
        if (files->is_array()) {
            snapshot.archives = next_array_archive(*files);
        } else if (files->is_string()) {
            snapshot.archives = next_snapshot_archive(files->get_ref<const string&>());
        }
    }
    snapshot.fingerprint = json_string_field(member(item, "fingerprint"));
    // Must follow the archive and fingerprint steps, since it judges by both results.
    snapshot.encrypted = is_snapshot_encrypted(item, snapshot.archives, snapshot.fingerprint.has_value());
    return snapshot;
}

std::optional<string> json_string_field(const json::Value* value) {
    if (!value) return std::nullopt;
    // Recurses, so nested "text" objects are followed down to the first value that is not an
    // object.
    if (value->is_object()) return json_string_field(member(*value, "text"));
    if (!value->is_string()) return std::nullopt;
    const string_view text = trim(value->get_ref<const string&>());
    if (text.empty()) return std::nullopt;
    return string(text);
}

std::optional<uint64_t> json_u64(const json::Value* value) {
    if (!value) return std::nullopt;
    if (value->is_number_unsigned()) return value->get<uint64_t>();
    // Negative numbers are clamped before the cast, which would otherwise turn -1 into the largest
    // uint64_t.
    if (value->is_number_integer()) return static_cast<uint64_t>(std::max<int64_t>(value->get<int64_t>(), 0));
    if (value->is_string()) {
        return parse_u64(value->get_ref<const string&>());
    }
    return std::nullopt;
}

std::optional<string> snapshot_file_name(const json::Value& object) {
    // The first key present settles the matter: {"filename": 5, "name": "a.pxar"} gives none
    // instead of trying "name".
    for (string_view name : {"filename", "name", "file"}) {
        if (const json::Value* value = member(object, name)) {
            if (value->is_string()) return value->get<string>();
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Evidence is taken in order: a fingerprint is enough by itself, then a key file among the names,
// then the crypt mode.
bool is_snapshot_encrypted(const json::Value& item, const std::vector<string>& names, bool fingerprint_present) {
    if (fingerprint_present) return true;
    for (const string& name : names) {
        if (name.ends_with("encrypted.key") || name == "encryption-key.json") return true;
    }
    const json::Value* mode = either_member(item, "crypt-mode", "crypt_mode");
    if (!mode || !mode->is_string()) return false;
    const string& text = mode->get_ref<const string&>();
    // A signed snapshot counts as encrypted here, so find_key_by_fingerprint looks for its key by
    // fingerprint instead of returning the current one.
    return text == "encrypt" || text == "sign-only";
}

std::vector<string> next_array_archive(const json::Value& files) {
    std::vector<string> names;
    for (const json::Value& file : files) {
        if (!file.is_string()) continue;
        const string& name = file.get_ref<const string&>();
        // From "root.pxar", "index.json" and "data" this keeps "root.pxar" and "data". Unlike
        // next_snapshot_archive it drops every ".json" name.
        if (name.ends_with(".pxar") || !has_dot(name)) names.push_back(name);
    }
    return names;
}

std::vector<string> next_snapshot_archive(string_view files) {
    std::vector<string> names;
    for (string_view name : split_white_space(files)) {
        // "index.json" has to be excluded before the suffix test, which would accept it as a
        // ".json" name.
        if (name == "catalog.pcat1" || name == "index.json") continue;
        if (name.ends_with(".pxar") || name.ends_with(".json") || !has_dot(name)) names.emplace_back(name);
    }
    return names;
}

std::optional<int64_t> find_key_by_fingerprint(std::optional<int64_t> current_key_id, const SnapshotInfo& snapshot,
                                               const std::vector<EncryptionKeyInfo>& stored_keys) {
    if (!snapshot.encrypted) return current_key_id;
    // None here means that the key is unknown, not that none is needed; the current key is
    // deliberately not offered as a guess.
    if (!snapshot.fingerprint) return std::nullopt;
    for (const EncryptionKeyInfo& key : stored_keys) {
        if (key.fingerprint && fingerprints_match(*snapshot.fingerprint, *key.fingerprint)) return key.id;
    }
    return std::nullopt;
}

// ---- archives of a snapshot ---------------------------------------------------------------

Result<std::vector<string>> resolve_snapshot_archives(const Profile& profile, string_view snapshot) {
    // A failed listing ends the call; the later sources are for a listing that worked but gave no
    // names.
    auto snapshots = list_pbs_snapshots(profile);
    if (!snapshots) return fail(snapshots.error());
    const std::optional<SnapshotInfo> entry = find_snapshot_entry(*snapshots, snapshot);
    if (entry) {
        // These names come partly from the profile as it is now and are not checked against the
        // snapshot, so a path added after the backup is offered as well.
        std::vector<string> names = expected_profile_archives(profile, *entry);
        if (!names.empty()) return names;
    }
    auto files = list_snapshot_archives(profile, snapshot);
    if (!files) return fail(files.error());
    if (!files->empty()) return std::move(*files);
    std::vector<string> positional;
    // Reached when the file list is empty too. A snapshot that was listed then yields an empty
    // result, while an unlisted one gets a name for each profile path, in profile order and with
    // blank paths included.
    if (!entry) {
        for (size_t i = 0; i < profile.paths.size(); ++i) positional.push_back(archive_name(trim(profile.paths[i]), i));
    }
    return positional;
}

Result<std::vector<string>> list_snapshot_archives(const Profile& profile, string_view snapshot) {
    auto output = run_pbs_command(profile, {"snapshot", "files", string(snapshot)}, {"--output-format=json"}, {},
                                  std::nullopt, KeyUse::none, kSnapshotFilesTimeout);
    if (!output) return fail(output.error());
    return parse_snapshot_files(utf8_lossy(output->stdout_text));
}

std::vector<string> parse_snapshot_files(string_view text) {
    text = trim(text);
    if (text.empty()) return {};
    auto document = json::read<json::Value>(text);
    // Unlike parse_snapshot_list, malformed text is no error here, which lets
    // resolve_snapshot_archives go on to its positional names.
    if (!document) return {};
    const json::Value* items = list_items(*document);
    if (!items) return {};
    std::set<string> names;
    for (const json::Value& item : *items) {
        std::optional<string> name = snapshot_file_name(item);
        if (name && name->ends_with(".pxar")) names.insert(std::move(*name));
    }
    return {names.begin(), names.end()};
}

std::optional<SnapshotInfo> find_snapshot_entry(const std::vector<SnapshotInfo>& snapshots, string_view name) {
    // A full pass for the exact path comes first, so an earlier entry that merely ends in the name
    // cannot win over it.
    for (const SnapshotInfo& snapshot : snapshots) {
        if (snapshot.path == name) return snapshot;
    }
    string_view want = trim(name);
    while (want.starts_with('/')) want.remove_prefix(1);
    while (want.ends_with('/')) want.remove_suffix(1);
    // The slash in front limits matches to whole path components: "laptop/2025-03-07T10:15:00Z"
    // finds "host/laptop/2025-03-07T10:15:00Z", but "top/2025-03-07T10:15:00Z" does not.
    const string tail = "/" + string(want);
    for (const SnapshotInfo& snapshot : snapshots) {
        if (snapshot.path == want || snapshot.path.ends_with(tail)) return snapshot;
    }
    return std::nullopt;
}

std::vector<string> expected_profile_archives(const Profile& profile, const SnapshotInfo& entry) {
    std::set<string> names;
    for (size_t i = 0; i < profile.paths.size(); ++i) {
        const string_view path = trim(profile.paths[i]);
        // Blank paths are skipped but still use up their index: for {"", "/etc"} the second path
        // is named with index 1, matching its place in the profile.
        if (!path.empty()) names.insert(archive_name(path, i));
    }
    for (const string& name : entry.archives) {
        // The entry's archives may also hold ".json" names and names without a dot, which are left
        // out here.
        if (name.ends_with(".pxar")) names.insert(name);
    }
    if (std::optional<string> staging = staging_path_for_backup(profile)) {
        // The staging directory takes the index after the last path, as if it were one more entry
        // of the profile.
        names.insert(archive_name(*staging, profile.paths.size()));
    }
    return {names.begin(), names.end()};
}

}  // namespace korvane

namespace korvane::json {
const Fields<SnapshotInfo>& Record<SnapshotInfo>::fields() {
    using R = SnapshotInfo;
    // Built once on first use and returned by reference afterwards. The quoted names are the keys
    // of the serialized record, so renaming one changes the format for its readers; a missing
    // fingerprint is left out of the output.
    static const auto f = Fields<R>("SnapshotInfo")
                              .required("path", &R::path)
                              .required("size_bytes", &R::size_bytes)
                              .required("archives", &R::archives)
                              .optional("fingerprint", &R::fingerprint, Omit::when_none)
                              .required("encrypted", &R::encrypted);
    return f;
}
}  // namespace korvane::json
