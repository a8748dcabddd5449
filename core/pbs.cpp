/*
 * Checks a login by running the client's "list" once per way of writing the repository.
 * verify_pbs_credentials parses and normalizes its input, stops early when the client does not run
 * or build_pbs_auth objects, then walks two candidate lists: whole --repository values first,
 * separate component flags second. For each candidate client_command builds the arguments,
 * apply_pbs_env adds the connection variables, and run_attempt decides whether the check ends or
 * goes on. A refused attempt leaves its condensed, redacted error in last_error for the final
 * answer. The attempt time-out is the one piece of mutable state shared between calls.
 */
#include "core/pbs.h"

#include <atomic>
#include <filesystem>
#include <tuple>
#include <utility>

#include "core/encryption.h"
#include "core/paths.h"
#include "core/support/log.h"
#include "core/support/text.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using std::string_view;

constexpr string_view kLogTarget = "korvane_core::pbs";
constexpr string_view kAuthFailed = "pbs authentication failed";

// Milliseconds as a plain integer, so that it fits an atomic: the default of 30 seconds is stored
// as 30000. Each attempt reads it when it starts, so a new value does not touch an attempt already
// running.
std::atomic<int64_t> credential_attempt_timeout_ms{
    std::chrono::duration_cast<std::chrono::milliseconds>(kCredentialAttemptTimeout).count()};

char upper_ascii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A program that cannot be started and one that ends with a non-zero status both give false; the
// caller cannot tell them apart.
bool runs_successfully(std::vector<std::string> argv) {
    ProcessOptions options;
    options.argv = std::move(argv);
    options.stdin_mode = StdinMode::Null;
    options.stdout_mode = OutputMode::Null;
    options.stderr_mode = OutputMode::Null;
    auto result = run_process(options);
    return result && result->exit_code == 0;
}

// failure_log is only a view, so its text must outlive the attempt; both callers pass string
// literals. The command and the mode are owned.
struct Attempt {
    ProcessOptions command;
    std::string mode;
    string_view failure_log;
};

// Runs one login attempt. An outcome ends the check; none means this attempt was refused
// and `last_error` holds why.
std::optional<CredentialVerifyOutcome> run_attempt(Attempt attempt, string_view secret, std::string& last_error) {
    attempt.command.stdin_mode = StdinMode::Inherit;
    attempt.command.stdout_mode = OutputMode::Capture;
    attempt.command.stderr_mode = OutputMode::Capture;
    attempt.command.deadline = std::chrono::milliseconds(credential_attempt_timeout_ms.load());
    attempt.command.on_deadline = OnDeadline::Abandon;

    auto result = run_process(attempt.command);
    // A failed start or a time-out ends the whole check instead of moving on to the next
    // candidate. A server that does not answer thus costs one time-out, not one per candidate.
    if (!result) return CredentialVerifyOutcome{false, result.error().message};
    if (result->timed_out) return CredentialVerifyOutcome{false, "credential check timed out"};
    if (result->exit_code == 0) return CredentialVerifyOutcome{true, std::nullopt};

    // The secret is replaced before the text reaches last_error, because that string is both
    // logged and shown. Blank error output becomes the fixed text, so last_error is never empty
    // after a refused attempt.
    std::optional<std::string> summary = client_error_text(utf8_lossy(result->stderr_text));
    last_error = summary ? redact_secret(*summary, secret) : std::string(kAuthFailed);
    log::debug(kLogTarget, attempt.failure_log, {{"mode", attempt.mode}, {"message", last_error}});
    return std::nullopt;
}

// Asks pbs_client_program anew for each command and does not use the answer that pbs_client_path
// keeps for the life of the process.
ProcessOptions client_command(std::vector<std::string> args) {
    ProcessOptions command;
    command.argv.reserve(args.size() + 1);
    command.argv.push_back(pbs_client_program().string());
    for (std::string& arg : args) command.argv.push_back(std::move(arg));
    return command;
}

// An absent and an empty namespace mean the same: no --ns argument is added.
bool has_namespace(const std::optional<std::string>& ns) { return ns && !ns->empty(); }

}  // namespace

namespace detail {
void set_credential_attempt_timeout(std::chrono::milliseconds timeout) {
    credential_attempt_timeout_ms.store(timeout.count());
}
}  // namespace detail

// ---- the client command -------------------------------------------------------------------

std::optional<std::string> format_server_fingerprint(string_view text) {
    std::string digits = normalize_key_fingerprint(text);
    if (digits.empty()) return std::nullopt;
    for (char& c : digits) c = upper_ascii(c);
    std::string formatted;
    // Steps through the digits in pairs and puts the separator before every pair but the first:
    // "ab01cd" becomes "AB:01:CD".
    for (size_t i = 0; i < digits.size(); i += 2) {
        if (i > 0) formatted += ':';
        formatted += digits.substr(i, 2);
    }
    return formatted;
}

// Stops at the first offending value and names it in the error. An empty value passes; a lone "-"
// does not.
Result<void> refuse_option_like_arguments(const std::vector<std::string>& values) {
    for (const std::string& value : values) {
        if (value.starts_with('-')) {
            return tl::unexpected(CoreError::pbs_command("invalid argument (begins with '-'): " + value));
        }
    }
    return {};
}

// `repository` must be the spelling of the candidate being tried, while host, port and datastore
// come from the credentials. Entries are appended, so call this once per command.
void apply_pbs_env(ProcessOptions& command, const PbsCredentials& credentials, string_view repository,
                   string_view secret, const std::optional<std::string>& server_fingerprint) {
    auto [host, port] = pbs_host_and_port(credentials);
    command.env.emplace_back("PBS_PASSWORD", std::string(secret));
    command.env.emplace_back("PBS_REPOSITORY", std::string(repository));
    command.env.emplace_back("PBS_HOST", std::move(host));
    command.env.emplace_back("PBS_PORT", std::to_string(port));
    command.env.emplace_back("PBS_DATASTORE", credentials.datastore);
    // A fingerprint that yields no digits leaves PBS_FINGERPRINT out altogether; it is never set
    // to an empty value.
    if (server_fingerprint) {
        if (std::optional<std::string> formatted = format_server_fingerprint(*server_fingerprint)) {
            command.env.emplace_back("PBS_FINGERPRINT", std::move(*formatted));
        }
    }
}

// Collects the recognized lines up to the first "Usage:", where the help text begins. "Error:
// login failed" followed by "Caused by: timeout" gives the two pieces "login failed" and "Caused
// by: timeout", joined by a dash; only the "Error:" prefix is dropped.
std::optional<std::string> client_error_text(string_view text) {
    std::string collected;
    for_each_line(text, [&](string_view raw) {
        string_view line = trim(raw);
        if (starts_with(line, "Usage:")) return false;
        string_view piece;
        if (starts_with(line, "Error:")) {
            piece = trim(line.substr(6));
        } else if (starts_with(line, "- '") || starts_with(line, "Caused by:")) {
            piece = line;
        }
        // A bare "Error:" adds nothing: an empty piece would only leave a dangling separator.
        if (!piece.empty()) {
            if (!collected.empty()) collected += " \u2014 ";
            collected += piece;
        }
        return true;
    });
    // Without a recognized line the first line of the trimmed text serves as the message, even if
    // that is the "Usage:" line. When there is no line break, find returns npos and substr takes
    // everything.
    if (!collected.empty()) return collected;
    string_view whole = trim(text);
    if (whole.empty()) return std::nullopt;
    return std::string(trim(whole.substr(0, whole.find('\n'))));
}

std::string redact_secret(string_view text, string_view secret) {
    // An empty secret would be found at every position without moving `pos` forward, and the loop
    // below would never end.
    if (secret.empty()) return std::string(text);
    std::string out;
    size_t pos = 0;
    // The search resumes behind each hit. With the secret "abc", "xabcxabc" becomes "x***x***";
    // the append after the loop adds what follows the last hit.
    for (size_t hit; (hit = text.find(secret, pos)) != string_view::npos; pos = hit + secret.size()) {
        out.append(text.substr(pos, hit - pos));
        out += "***";
    }
    out.append(text.substr(pos));
    return out;
}

bool probe_pbs_client() {
    const fs::path program = pbs_client_program();
    std::error_code error;
    // The file check comes first, so no process is started for a path that does not exist. The
    // error_code overload keeps a file system error from throwing; it counts as not found.
    if (fs::is_regular_file(program, error) && runs_successfully({program.string(), "version"})) return true;
    if (!is_flatpak()) return false;
    // Inside the sandbox the client may be installed on the host only, so flatpak-spawn is asked
    // to run it there. If find_program does not know the spawner, its bare name is tried.
    const fs::path spawner = find_program("flatpak-spawn").value_or(fs::path("flatpak-spawn"));
    return runs_successfully({spawner.string(), "--host", "proxmox-backup-client", "version"});
}

CredentialVerifyOutcome verify_pbs_credentials(string_view repository, const std::optional<std::string>& ns,
                                               const std::optional<std::string>& server_fingerprint) {
    auto parsed = parse_repository(repository);
    if (!parsed) return {false, fmt_repository_parse_error(parsed.error())};
    PbsCredentials credentials = *parsed;
    // Must come before the candidates, the secret and the log copy are derived, so that all of
    // them see the same split of user and token.
    std::tie(credentials.user, credentials.token) = normalize_user_and_token(credentials.user, credentials.token);

    // Probing before any login attempt lets a missing client be reported as such and not as a
    // refused login.
    if (!probe_pbs_client()) return {false, "proxmox-backup-client not found"};
    if (std::optional<std::string> refusal = build_pbs_auth(credentials, ns)) return {false, *refusal};

    const std::string secret = api_token_secret(credentials);
    // Only this copy, with the token cleared, is serialized for the log. The original keeps its
    // token because the attempts below still need it.
    PbsCredentials shown = credentials;
    shown.token.clear();
    const std::string shown_json = serialize_credentials(shown);
    std::string last_error;

    for (const auto& [mode, repo_arg] : repository_candidates(credentials)) {
        log::debug(kLogTarget, "verifying pbs credentials (--repository)",
                   {{"repository", shown_json}, {"mode", mode}, {"repo_arg", repo_arg}});
        // Name and value travel as one argument, so a value that begins with "-" cannot be taken
        // for an option of its own.
        std::vector<std::string> args = {"list", "--repository=" + repo_arg};
        if (has_namespace(ns)) args.push_back("--ns=" + *ns);
        Attempt attempt{client_command(std::move(args)), mode, "pbs --repository auth failed"};
        apply_pbs_env(attempt.command, credentials, repo_arg, secret, server_fingerprint);
        if (auto outcome = run_attempt(std::move(attempt), secret, last_error)) return *outcome;
    }

    // Reached only when every --repository candidate was refused. Refusals here overwrite
    // last_error, so the user sees the error of the last attempt.
    for (const auto& [mode, auth] : auth_id_candidates(credentials)) {
        log::debug(kLogTarget, "verifying pbs credentials (component flags)",
                   {{"repository", shown_json}, {"mode", mode}, {"auth_id", auth}});
        auto [host, port] = pbs_host_and_port(credentials);
        std::vector<std::string> args = {"list", "--auth-id=" + auth, "--server=" + host,
                                         "--datastore=" + credentials.datastore};
        // The default port is left out of the arguments, though PBS_PORT still carries it.
        if (port != kDefaultPbsPort) args.push_back("--port=" + std::to_string(port));
        if (has_namespace(ns)) args.push_back("--ns=" + *ns);
        Attempt attempt{client_command(std::move(args)), mode, "pbs auth attempt failed"};
        // PBS_REPOSITORY is built from this candidate's auth id, so that the environment agrees
        // with --auth-id.
        apply_pbs_env(attempt.command, credentials, pbs_repository_string(credentials, auth), secret,
                      server_fingerprint);
        if (auto outcome = run_attempt(std::move(attempt), secret, last_error)) return *outcome;
    }

    log::warn(kLogTarget, "pbs credential verification failed", {{"message", last_error}});
    // last_error is still empty here only if both candidate lists were empty.
    return {false, last_error.empty() ? std::string(kAuthFailed) : last_error};
}

// ---- archives -----------------------------------------------------------------------------

std::string archive_name(string_view path, size_t index) {
    // The last component as a path library sees it: "." segments and trailing slashes do not
    // count, and ".." or the root has no file name.
    string_view last;
    size_t pos = 0;
    // "<=" allows a last pass at the end of the text, which sees an empty segment and changes
    // nothing. For "/home/user/docs/." the segments "" and "." are skipped and "docs" remains.
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        if (slash == string_view::npos) slash = path.size();
        string_view segment = path.substr(pos, slash - pos);
        // ".." is kept as the last segment on purpose: "/srv/data/.." must fall back to the index,
        // not be named after "data".
        if (!segment.empty() && segment != ".") last = segment;
        pos = slash + 1;
    }
    bool usable = !last.empty() && last != "..";
    for (char c : last) {
        // Plain ASCII ranges, independent of the locale. A dot or a space also disqualifies the
        // name: "/srv/my data" with index 2 gives "path2.pxar".
        usable = usable && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '-' || c == '_');
    }
    std::string name = usable ? std::string(last) : "path" + std::to_string(index);
    return name + ".pxar";
}

// "/home/user/docs" gives "docs.pxar:/home/user/docs". Pass the same index as to archive_name, or
// the two names can differ.
std::string archive_spec(string_view path, size_t index) { return archive_name(path, index) + ":" + std::string(path); }

}  // namespace korvane
