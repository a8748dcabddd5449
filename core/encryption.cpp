/*
 * Manages PBS encryption keys on disk by running the backup client and handing it passwords
 * through a terminal or its environment. Creating and importing follow one path: the input is
 * checked, the key directory made, the file put at a path derived from the key id, the password
 * stored last, and a record returned for the caller to keep. Commands that prompt go through
 * run_in_pty, which strips the echoed input, and the others through run_pbs_with_password. Later
 * client commands get their key through apply_encryption_args, which rebuilds the path from the id
 * and looks the password up again.
 */
#include "core/encryption.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "core/paths.h"
#include "core/secrets.h"
#include "core/support/files.h"
#include "core/support/log.h"
#include "core/support/text.h"

namespace korvane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "korvane_core::encryption";
constexpr std::string_view kClientMissing =
    "proxmox-backup-client not found — install the PBS client on this host or set KORVANE_PBS_CLIENT to its path";
// Applies to newly created keys only; an import takes whatever password the file already has. The
// error text in create_key_file spells the number out, so both change together.
constexpr size_t kMinimumPasswordChars = 8;

// Process-wide and without a lock, so it must not be changed while run_in_pty may be running.
// Empty means that `script` is looked up on each run.
std::optional<fs::path> script_override;

// The error_code overload keeps a missing or unreachable path from throwing: it simply counts as
// no file. Symbolic links are followed, so a link to a regular file passes.
bool regular_file_at(const fs::path& path) {
    std::error_code ignored;
    return fs::is_regular_file(path, ignored);
}

// Lines split at "\n", each without a trailing "\r".
std::vector<std::string_view> output_lines(std::string_view text) {
    // The views point into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b": a final
    // newline adds no empty line, while a blank line in the middle is kept as an empty view.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        // Needed to end the loop: npos + 1 wraps to 0, so the remove_prefix below would take
        // nothing off.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The output without the lines the terminal echoed back from what it was fed.
std::string without_fed_lines(std::string_view text, const std::set<std::string_view>& fed) {
    std::string kept;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        // The line is kept with its ending but compared without it, so surviving output stays byte
        // for byte the same. With "abcd1234" fed, the line "abcd1234\r\n" goes and "New Password:
        // \r\n" stays.
        const std::string_view whole = end == std::string_view::npos ? text : text.substr(0, end + 1);
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!fed.contains(line)) kept.append(whole);
        text.remove_prefix(whole.size());
    }
    return kept;
}

Result<void> make_key_directory() {
    // Has to come first: mkdir below makes one level only and fails when the data directory is
    // missing.
    if (auto made = ensure_dirs(); !made) return fail(io_error(made.error()));
    // A key without a password is key material in the clear: the directory is the owner's only.
    const fs::path directory = data_dir() / "encryption-keys";
    // EEXIST is success because every create and import comes through here again.
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return fail(io_error(errno));
    return {};
}

// Child output can be any bytes; it is made valid UTF-8 before it is searched, logged or put into
// an error text.
std::string output_text(std::string_view bytes) { return utf8_lossy(bytes); }

EncryptionKeyInfo new_key_record(int64_t key_id, std::string name, const std::optional<std::string>& hint) {
    EncryptionKeyInfo key;
    key.id = key_id;
    key.name = std::move(name);
    // Stored relative to the data directory, so resolve_key_path has to be applied before the file
    // is opened.
    key.key_file = stored_key_path(key_id);
    // The hint is kept as the user typed it; only the client's command line gets the trimmed form
    // from usable_hint.
    key.password_hint = hint;
    key.created_at = now();
    key.password_configured = true;
    return key;
}

// What the client is asked to put on its command line for a hint: the trimmed text, when any.
std::optional<std::string> usable_hint(const std::optional<std::string>& hint) {
    if (!hint) return std::nullopt;
    const std::string_view trimmed = trim(*hint);
    // A hint of blanks counts as none, so the client is never handed an empty "--hint=".
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// A successful exit is not enough: the key must also be there as a regular file with at least one
// byte. Any other outcome makes create_key_file fall back to the direct call or, after that, give
// up.
bool made_key_file(const Result<ProcessResult>& run, const fs::path& key_path) {
    if (!run || !run->success()) return false;
    if (!regular_file_at(key_path)) return false;
    std::error_code error;
    const auto size = fs::file_size(key_path, error);
    return !error && size > 0;
}

// A private directory of its own in TMPDIR: no other user can pre-create or link the copy.
class VerificationCopy {
public:
    static Result<VerificationCopy> make(int64_t key_id, std::string_view content) {
        const char* tmpdir = std::getenv("TMPDIR");
        // An empty TMPDIR is treated like an unset one. The pattern is a mutable string because
        // mkdtemp writes the chosen name over the X's; the directory it makes has mode 0700.
        std::string pattern =
            (fs::path(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") / "korvane-key-verify-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) return fail(io_error(errno));
        // The object takes ownership before the file is written, so its destructor removes the
        // directory when the write fails.
        VerificationCopy copy(pattern, fs::path(pattern) / ("korvane-key-verify-" + std::to_string(key_id) + ".json"));
        if (auto written = write_private_file(copy.file_, content, true); !written) return fail(written.error());
        return copy;
    }
    // Emptying the source's directory_ is what passes ownership on. A moved-from path has no
    // guaranteed value, and without the exchange the source's destructor could delete the
    // directory still in use.
    VerificationCopy(VerificationCopy&& other) noexcept
        : directory_(std::exchange(other.directory_, {})), file_(std::move(other.file_)) {}
    // Assignment would first have to remove the directory already held; handing a copy out of make
    // needs construction only.
    VerificationCopy& operator=(VerificationCopy&&) = delete;
    // A failed removal is ignored: the copy is in a directory only we can read.
    ~VerificationCopy() {
        if (directory_.empty()) return;
        std::error_code ignored;
        fs::remove_all(directory_, ignored);
    }

    const fs::path& file() const { return file_; }

private:
    VerificationCopy(fs::path directory, fs::path file) : directory_(std::move(directory)), file_(std::move(file)) {}
    // Empty means that this object owns nothing and its destructor leaves the disk alone.
    fs::path directory_;
    fs::path file_;
};

// Whether a key file opens without a password by the import's rule; unreadable counts as no.
bool key_file_needs_no_password(const fs::path& key_path) {
    // Asked when no password is stored for a key. A missing, unreadable or malformed file answers
    // false, so apply_encryption_args reports an error instead of running the client without a
    // password.
    if (!regular_file_at(key_path)) return false;
    auto content = read_whole_file(key_path);
    if (!content) return false;
    auto document = json::read<json::Value>(*content);
    return document && !key_json_needs_password(*document);
}

// Every unusable shape gives none rather than an error, because read_key_fingerprint still has
// other ways to get the value.
std::optional<std::string> fingerprint_member(std::string_view text) {
    auto document = json::read<json::Value>(text);
    if (!document || !document->is_object()) return std::nullopt;
    auto member = document->find("fingerprint");
    if (member == document->end() || !member->is_string()) return std::nullopt;
    const std::string& value = member->get_ref<const std::string&>();
    // "none" has to be caught before normalising: its last letter is a hexadecimal digit, so it
    // would come out as the fingerprint "e".
    if (value.empty() || ascii_lower(value) == "none") return std::nullopt;
    std::string normalized = normalize_key_fingerprint(value);
    if (normalized.empty()) return std::nullopt;
    return normalized;
}

}  // namespace

namespace detail {
void set_script_program(std::optional<fs::path> program) { script_override = std::move(program); }
}  // namespace detail

fs::path resolve_key_path(std::string_view stored) {
    // The emptiness test guards front(), which is undefined on an empty view.
    if (!stored.empty() && stored.front() == '/') return fs::path(stored);
    return data_dir() / stored;
}

// Create, import and apply_encryption_args all find the file through this pattern; key 7 gives
// "encryption-keys/7.json". Changing it would cut existing keys off from their files.
std::string stored_key_path(int64_t key_id) { return "encryption-keys/" + std::to_string(key_id) + ".json"; }

fs::path key_file_path(int64_t key_id) { return resolve_key_path(stored_key_path(key_id)); }

Result<fs::path> locate_pbs_client() {
    const fs::path configured = pbs_client_program();
    if (regular_file_at(configured)) return configured;
    const std::string name = configured.filename().string();
    // A configured path ending in a slash has no file name, and a name that is not UTF-8 is not
    // searched for; both end in the missing-client error.
    if (!name.empty() && is_valid_utf8(name)) {
        if (auto found = find_program(name)) return *found;
    }
    return fail(CoreError::pbs_command(std::string(kClientMissing)));
}

std::string shell_quote(std::string_view text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
            // added and a new one opened: it's becomes 'it'\''s'.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

Result<ProcessResult> run_in_pty(std::string_view command_line, const std::vector<std::string>& input_lines) {
    ProcessOptions options;
    // When the lookup finds nothing the bare name is tried anyway, so a missing `script` shows up
    // as a failed run with its own message.
    fs::path program = script_override ? *script_override : find_program("script").value_or(fs::path("script"));
    // The typescript goes to /dev/null because the output is captured from the pipes. Without its
    // -e option, util-linux `script` does not pass on the command's exit status, so callers judge
    // by the key file or the output text.
    options.argv = {program.string(), "-qfc", std::string(command_line), "/dev/null"};
    // script runs the line with $SHELL; shell_quote is sound for POSIX shells only.
    options.env = {{"SHELL", "/bin/sh"}};
    // An inherited password would take the place of the one typed on the terminal.
    options.env_remove = {"PBS_ENCRYPTION_PASSWORD"};
    options.stdin_mode = StdinMode::Pipe;
    // Each newline stands for the Enter key at one prompt, so the number and order of the lines
    // must match the prompts of the command.
    for (const std::string& line : input_lines) {
        options.stdin_data += line;
        options.stdin_data += '\n';
    }
    auto run = run_process(options);
    if (!run) return fail(CoreError::pbs_command("failed to run script for PBS key command: " + run.error().message));
    // The views point into input_lines, which outlives the set; a password fed several times takes
    // one entry.
    const std::set<std::string_view> fed(input_lines.begin(), input_lines.end());
    run->stdout_text = without_fed_lines(run->stdout_text, fed);
    run->stderr_text = without_fed_lines(run->stderr_text, fed);
    return std::move(*run);
}

Result<ProcessResult> run_pbs_with_password(const fs::path& program, const std::vector<std::string>& args,
                                            std::string_view password) {
    ProcessOptions options;
    // The arguments go to the program without a shell, so they must not be passed through
    // shell_quote.
    options.argv = {program.string()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = {{"PBS_ENCRYPTION_PASSWORD", std::string(password)}};
    // With no input to read, a client that tries to prompt cannot wait for an answer.
    options.stdin_mode = StdinMode::Null;
    auto run = run_process(options);
    // Only a run that could not be carried out is an error here. A client that ran and failed
    // comes back as a result, so callers have to check success().
    if (!run) return fail(CoreError::pbs_command("failed to run " + program.string() + ": " + run.error().message));
    return std::move(*run);
}

Result<EncryptionKeyInfo> create_key_file(int64_t key_id, const CreateEncryptionKeyInput& input) {
    std::string name(trim(input.name));
    if (name.empty()) return fail(CoreError::pbs_command("key name is required"));
    if (char_count(input.password) < kMinimumPasswordChars) {
        return fail(CoreError::pbs_command("encryption password must be at least 8 characters"));
    }
    if (auto made = make_key_directory(); !made) return fail(made.error());
    const fs::path key_path = key_file_path(key_id);
    // An existing file may be the only copy of a key that old backups need, so it is never
    // overwritten. A leftover under a new id has to be moved by set_aside_orphaned_key_material
    // before this call.
    if (regular_file_at(key_path)) return fail(CoreError::pbs_command("encryption key file already exists"));
    std::error_code error;
    fs::create_directories(key_path.parent_path(), error);
    if (error) return fail(io_error(error));
    auto client = locate_pbs_client();
    if (!client) return fail(client.error());

    const std::optional<std::string> hint = usable_hint(input.password_hint);
    // This line is parsed by a shell, so the program, the path and the hint are each quoted. The
    // hint is joined with "=" so that one beginning with "-" is still read as a value.
    std::string command_line = shell_quote(client->string()) + " key create " + shell_quote(key_path.string());
    if (hint) command_line += " --hint=" + shell_quote(*hint);
    // The password is fed twice, for the prompt and for its confirmation.
    auto in_pty = run_in_pty(command_line, {input.password, input.password});
    if (in_pty && !in_pty->success()) {
        log::warn(kTarget, "script key create failed", {{"err", output_text(in_pty->stderr_text)}});
    }
    // Also reached when `script` could not be started at all. The second attempt needs no
    // terminal, as the password travels in the environment.
    if (!made_key_file(in_pty, key_path)) {
        log::warn(kTarget, "script key create did not produce a key file, trying direct PBS call");
        std::vector<std::string> args{"key", "create", key_path.string()};
        // Unquoted, unlike above, since no shell reads these arguments.
        if (hint) args.push_back("--hint=" + *hint);
        auto direct = run_pbs_with_password(*client, args, input.password);
        if (!direct) return fail(direct.error());
        if (!made_key_file(direct, key_path)) {
            std::string detail(trim(output_text(direct->stderr_text)));
            // A silent failure of the direct call is reported as a missing terminal, with the way
            // around it.
            if (detail.empty()) detail = "no TTY — create the key in a terminal and use Import";
            return fail(CoreError::pbs_command("could not create encryption key: " + detail));
        }
    }
    // Stored only once the key file exists, so a failed creation leaves no password behind.
    if (auto stored = store_encryption_password(key_id, input.password); !stored) return fail(stored.error());
    return new_key_record(key_id, std::move(name), input.password_hint);
}

bool key_json_needs_password(const json::Value& document) {
    // {"kdf": null} needs no password and {"kdf": {...}} does. A document that is not an object
    // has no such member and gives false.
    if (!document.is_object()) return false;
    auto kdf = document.find("kdf");
    return kdf != document.end() && !kdf->is_null();
}

Result<EncryptionKeyInfo> import_key_file(int64_t key_id, const ImportEncryptionKeyInput& input) {
    std::string name(trim(input.name));
    if (name.empty()) return fail(CoreError::pbs_command("key name is required"));
    const std::string source(trim(input.source_path));
    if (!regular_file_at(source)) return fail(CoreError::pbs_command("key file not found: " + source));
    if (auto made = make_key_directory(); !made) return fail(made.error());

    // The bytes read once serve the check and the copy, so what was checked is what is kept.
    auto content = read_whole_file(source);
    if (!content) return fail(content.error());
    {
        // The enclosing block limits the life of the copy: it is removed before the key is written
        // to its final place, and on every early return as well.
        auto copy = VerificationCopy::make(key_id, *content);
        if (!copy) return fail(copy.error());
        if (!is_valid_utf8(*content)) return fail(CoreError::io("stream did not contain valid UTF-8"));
        auto document = json::read<json::Value>(*content);
        if (!document) return fail(CoreError::pbs_command("invalid encryption key JSON: " + document.error().message()));

        // A key without a password skips the client altogether, so it can be imported on a host
        // where the client is not installed.
        if (key_json_needs_password(*document)) {
            if (input.password.empty()) {
                return fail(CoreError::pbs_command("encryption password is required for this key"));
            }
            auto client = locate_pbs_client();
            if (!client) return fail(client.error());
            const std::string command_line = shell_quote(client->string()) + " key change-passphrase " +
                                             shell_quote(copy->file().string());
            // The three lines are the current password, the new one and its confirmation. All are
            // the same, so the command serves only to prove that the password opens the key.
            auto output = run_in_pty(command_line, {input.password, input.password, input.password});
            if (!output) return fail(output.error());
            if (auto verified = classify_verification(*output); !verified) return fail(verified.error());
        }
    }
    // The bytes read from the source are written, not the copy, which the client may have
    // rewritten while changing the passphrase.
    if (auto written = write_private_file(key_file_path(key_id), *content); !written) return fail(written.error());
    if (auto stored = store_encryption_password(key_id, input.password); !stored) return fail(stored.error());
    return new_key_record(key_id, std::move(name), input.password_hint);
}

Result<void> classify_verification(const ProcessResult& output) {
    // The newline keeps an unfinished last line of stdout from running into the first line of
    // stderr, which would hide an "Error:" at its start.
    const std::string text = output_text(output.stdout_text) + "\n" + output_text(output.stderr_text);
    // Tested before the prompt below, so a reported wrong password wins even when both texts
    // appear.
    if (text.find("Unable to decrypt key") != std::string::npos || text.find("wrong password") != std::string::npos) {
        return fail(CoreError::pbs_command("encryption password is incorrect"));
    }
    // The client asks for a new password only after the current one has opened the key, so the
    // prompt itself is the proof, whatever follows it.
    if (text.find("New Password:") != std::string::npos) return {};
    for (std::string_view line : output_lines(text)) {
        const std::string_view trimmed = trim(line);
        if (!starts_with(trimmed, "Error:")) continue;
        // Six characters are the length of "Error:", so "Error: bad file" is reported as "bad
        // file".
        const std::string_view rest = trim(trimmed.substr(6));
        if (!rest.empty()) return fail(CoreError::pbs_command(std::string(rest)));
        // A bare "Error:" ends the search with the general message; later error lines are not
        // looked at.
        break;
    }
    return fail(CoreError::pbs_command("could not verify encryption password"));
}

void set_aside_orphaned_key_material(int64_t key_id) {
    const std::string suffix = ".orphaned-" + std::to_string(unix_seconds(now()));
    // The key file and the password file are handled independently, so one that is missing or
    // cannot be renamed does not stop the other.
    for (const fs::path& path : {key_file_path(key_id), encryption_password_file_path(key_id)}) {
        std::error_code error;
        // symlink_status does not follow links, so a dangling link in the key's place is found and
        // moved too.
        if (!fs::exists(fs::symlink_status(path, error))) continue;
        fs::path aside = path;
        aside += suffix;
        // Never overwrite an earlier orphan of the same second.
        for (int n = 1; fs::exists(fs::symlink_status(aside, error)); ++n) {
            // Starts again from the original path so that suffixes do not pile up: after
            // ".orphaned-1700000000" comes ".orphaned-1700000000.1", then
            // ".orphaned-1700000000.2".
            aside = path;
            aside += suffix + "." + std::to_string(n);
        }
        // A failed rename leaves the file where it was and is reported only through the error
        // field of the warning, as this function returns nothing.
        fs::rename(path, aside, error);
        log::warn(kTarget, "key material without a key row set aside",
                  {{"key_id", std::to_string(key_id)},
                   {"path", aside.string()},
                   {"error", error ? error.message() : std::string()}});
    }
}

Result<std::string> read_key_fingerprint(const fs::path& key_path, std::string_view password) {
    auto client = locate_pbs_client();
    if (!client) return fail(client.error());
    // Up to three attempts are made: the JSON member, a text scan of that same output, then the
    // plain text command. A non-zero exit here only moves on to the next attempt, while a client
    // that cannot be run ends the search at once.
    auto as_json = run_pbs_with_password(*client, {"key", "show", key_path.string(), "--output-format=json"}, password);
    if (!as_json) return fail(as_json.error());
    if (as_json->success()) {
        const std::string out = output_text(as_json->stdout_text);
        if (auto member = fingerprint_member(out)) return *member;
        if (auto parsed = parse_fingerprint_output(out)) return *parsed;
    }
    auto as_text = run_pbs_with_password(*client, {"key", "show", key_path.string()}, password);
    if (!as_text) return fail(as_text.error());
    if (as_text->success()) {
        if (auto parsed = parse_fingerprint_output(output_text(as_text->stdout_text))) return *parsed;
    }
    // The message comes from the plain text run alone; what the JSON run wrote to stderr is
    // dropped.
    std::string detail(trim(output_text(as_text->stderr_text)));
    if (detail.empty()) detail = "could not read encryption key fingerprint";
    return fail(CoreError::pbs_command(detail));
}

std::optional<std::string> parse_fingerprint_output(std::string_view text) {
    for (std::string_view line : output_lines(text)) {
        line = trim(line);
        // The form with the colon is tested first because the shorter prefix matches it as well.
        // The numbers 12 and 11 are the lengths of the two labels.
        if (starts_with(line, "Fingerprint:")) {
            line.remove_prefix(12);
        } else if (starts_with(line, "Fingerprint")) {
            line.remove_prefix(11);
        } else {
            continue;
        }
        // Handles a colon set apart from the label: "Fingerprint : AB:cd" leaves " : AB:cd", then
        // ": AB:cd", then "AB:cd", which normalises to "abcd".
        line = trim(line);
        while (!line.empty() && line.front() == ':') line.remove_prefix(1);
        line = trim(line);
        // Skips to the next line instead of giving up, so a later line may still hold the value.
        if (line.empty() || ascii_lower(line) == "none") continue;
        // A value without one hexadecimal digit is no fingerprint.
        std::string normalized = normalize_key_fingerprint(line);
        if (!normalized.empty()) return normalized;
    }
    return std::nullopt;
}

std::string normalize_key_fingerprint(std::string_view text) {
    std::string digits;
    // Other characters are dropped, not rejected, so text such as "xyz" gives an empty string,
    // which the parsers above take as no fingerprint.
    for (char c : text) {
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) {
            digits += c;
        } else if (c >= 'A' && c <= 'F') {
            digits += static_cast<char>(c - 'A' + 'a');
        }
    }
    return digits;
}

bool fingerprints_match(std::string_view a, std::string_view b) {
    // An unknown fingerprint matches nothing, so two keys that both lack one are not taken for the
    // same key.
    if (a.empty()) return false;
    return normalize_key_fingerprint(a) == normalize_key_fingerprint(b);
}

EncryptionKeyInfo with_password_configured(EncryptionKeyInfo key) {
    auto password = lookup_encryption_password(key.id);
    // Three conditions in turn: the lookup worked, a password is stored, and it is not empty. A
    // key stored with an empty password therefore shows as not configured.
    key.password_configured = password && *password && !(*password)->empty();
    return key;
}

Result<void> export_key_file(const EncryptionKeyInfo& key, const fs::path& destination) {
    // Goes by the path in the record, unlike apply_encryption_args, which goes by the id. Only the
    // file is copied; the password is not part of the export.
    const fs::path source = resolve_key_path(key.key_file);
    if (!regular_file_at(source)) return fail(CoreError::pbs_command("encryption key file is missing"));
    std::error_code error;
    // A bare file name such as "key.json" has no parent to create.
    if (destination.has_parent_path()) {
        fs::create_directories(destination.parent_path(), error);
        if (error) return fail(io_error(error));
    }
    fs::copy_file(source, destination, fs::copy_options::overwrite_existing, error);
    if (error) return fail(io_error(error));
    return {};
}

Result<void> delete_key_material(const EncryptionKeyInfo& key) {
    (void)clear_encryption_password(key.id);
    const fs::path path = resolve_key_path(key.key_file);
    // A file that is already gone is success, also when it vanishes between the check and the
    // unlink (ENOENT), so a deletion can be repeated.
    if (regular_file_at(path) && ::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(io_error(errno));
    return {};
}

Result<void> apply_encryption_args(ProcessOptions& command, std::optional<int64_t> key_id, KeyUse use) {
    if (!key_id || use == KeyUse::none) return {};
    auto password = lookup_encryption_password(*key_id);
    // A failing secret store is an error here, not a missing password, so the command is not run
    // on a wrong assumption.
    if (!password) return fail(password.error());

    // The path follows from the id, never from a stored key_file text.
    const fs::path key_path = key_file_path(*key_id);
    // A key taken in without a password protects nothing with one, and stays usable.
    if (!*password && !key_file_needs_no_password(key_path)) {
        return fail(CoreError::pbs_command("encryption password not stored for this key"));
    }
    // With neither a password nor a file, the check above has already failed, so the error names
    // the password and not the file.
    if (!regular_file_at(key_path)) {
        return fail(CoreError::pbs_command("encryption key file missing: " + key_path.string()));
    }
    // The command is first changed here, after every check, so a failure leaves it as it was.
    command.argv.push_back("--keyfile=" + key_path.string());
    command.env.emplace_back("PBS_ENCRYPTION_PASSWORD", password->value_or(std::string()));
    if (use == KeyUse::backup) command.argv.push_back("--crypt-mode=encrypt");
    return {};
}

}  // namespace korvane

namespace korvane::json {

const Fields<KeyProfileUsage>& Record<KeyProfileUsage>::fields() {
    using U = KeyProfileUsage;
    // Built once, on the first call, and shared by reference afterwards. The strings are the
    // member names in the JSON, so renaming one changes the format.
    static const auto f = Fields<U>("KeyProfileUsage")
                              .required("profile_name", &U::profile_name)
                              .required("assigned", &U::assigned)
                              .required("encrypted_snapshots", &U::encrypted_snapshots);
    return f;
}

const Fields<EncryptionKeyInfo>& Record<EncryptionKeyInfo>::fields() {
    using K = EncryptionKeyInfo;
    // Optional members are left out when they hold nothing: a key without a hint has no
    // "password_hint" member at all. in_use is given no such omission rule, unlike
    // password_configured.
    static const auto f = Fields<K>("EncryptionKeyInfo")
                              .required("id", &K::id)
                              .required("name", &K::name)
                              .required("key_file", &K::key_file)
                              .optional("password_hint", &K::password_hint, Omit::when_none)
                              .required("created_at", &K::created_at)
                              .optional("last_exported_at", &K::last_exported_at, Omit::when_none)
                              .optional("fingerprint", &K::fingerprint, Omit::when_none)
                              .defaulted("profiles_using", &K::profiles_using, {}, Omit::when_empty)
                              .defaulted("profile_usage", &K::profile_usage, {}, Omit::when_empty)
                              .defaulted("password_configured", &K::password_configured, false, Omit::when_false)
                              .defaulted("in_use", &K::in_use, false);
    return f;
}

const Fields<CreateEncryptionKeyInput>& Record<CreateEncryptionKeyInput>::fields() {
    using I = CreateEncryptionKeyInput;
    // The password is an ordinary member of this record, so JSON made from it must not be logged.
    static const auto f = Fields<I>("CreateEncryptionKeyInput")
                              .required("name", &I::name)
                              .required("password", &I::password)
                              .optional("password_hint", &I::password_hint, Omit::when_none);
    return f;
}

const Fields<ImportEncryptionKeyInput>& Record<ImportEncryptionKeyInput>::fields() {
    using I = ImportEncryptionKeyInput;
    // The password member is required even for a key without protection; such an import sends an
    // empty string.
    static const auto f = Fields<I>("ImportEncryptionKeyInput")
                              .required("name", &I::name)
                              .required("source_path", &I::source_path)
                              .required("password", &I::password)
                              .optional("password_hint", &I::password_hint, Omit::when_none);
    return f;
}

}  // namespace korvane::json
