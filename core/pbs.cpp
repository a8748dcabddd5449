#include "core/pbs.h"

#include <csignal>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>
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

std::atomic<int64_t> credential_attempt_timeout_ms{
    std::chrono::duration_cast<std::chrono::milliseconds>(kCredentialAttemptTimeout).count()};

// ---- text scanning ------------------------------------------------------------------------
//
// The interpreters read output that can run to millions of lines, so they search the whole
// text for their key words and look at a line only where one occurs, instead of cutting every
// line and lower-casing it. For ASCII a case-blind comparison is what lower-casing gives; the
// only other characters whose lower case is ASCII are U+212A (to "k") and U+0130 (to "i"),
// so words with "k" or "i" in them are looked for in lower-cased text when it is not ASCII.

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
char upper_ascii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_ascii(string_view text) {
    unsigned char seen = 0;
    for (char c : text) seen |= static_cast<unsigned char>(c);
    return seen < 0x80;
}

// `lower` is already lower case.
bool equals_ci_at(string_view text, size_t pos, string_view lower) {
    for (size_t i = 0; i < lower.size(); ++i) {
        if (lower_ascii(text[pos + i]) != lower[i]) return false;
    }
    return true;
}

bool is_lower_letter(char c) { return c >= 'a' && c <= 'z'; }

// The first occurrence of `word` at or after `from`; with `fold` ASCII letters match in
// either case (`word` is then lower case). Blocks of 16 positions are screened by the word's
// first and last byte at once, and only where both fit is the word compared in full.
size_t find_word(string_view text, string_view word, size_t from, bool fold) {
    const size_t n = word.size();
    if (n == 0) return from <= text.size() ? from : string_view::npos;
    if (text.size() < n || from > text.size() - n) return string_view::npos;
    const size_t last_start = text.size() - n;
    auto matches = [&](size_t pos) {
        return fold ? equals_ci_at(text, pos, word) : text.compare(pos, n, word) == 0;
    };
#if defined(__SSE2__)
    const char first = word[0];
    const char last = word[n - 1];
    const __m128i fold_first = _mm_set1_epi8(fold && is_lower_letter(first) ? 0x20 : 0);
    const __m128i fold_last = _mm_set1_epi8(fold && is_lower_letter(last) ? 0x20 : 0);
    const __m128i want_first = _mm_set1_epi8(first);
    const __m128i want_last = _mm_set1_epi8(last);
    // Bit i: the word may begin at block + i.
    auto candidates = [&](size_t block) {
        const char* at = text.data() + block;
        __m128i heads = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        __m128i tails = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + n - 1));
        __m128i both = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(heads, fold_first), want_first),
                                     _mm_cmpeq_epi8(_mm_or_si128(tails, fold_last), want_last));
        return static_cast<uint32_t>(_mm_movemask_epi8(both));
    };
    auto first_match = [&](size_t block, uint32_t mask) {
        for (; mask != 0; mask &= mask - 1) {
            const size_t candidate = block + static_cast<size_t>(__builtin_ctz(mask));
            if (matches(candidate)) return candidate;
        }
        return string_view::npos;
    };
    if (last_start >= 15) {
        size_t pos = from;
        for (; pos + 31 <= last_start; pos += 32) {
            uint32_t mask = candidates(pos) | (candidates(pos + 16) << 16);
            if (mask == 0) continue;
            if (size_t found = first_match(pos, mask); found != string_view::npos) return found;
        }
        for (; pos + 15 <= last_start; pos += 16) {
            if (size_t found = first_match(pos, candidates(pos)); found != string_view::npos) return found;
        }
        // The rest as one block that overlaps the last one screened.
        if (pos > last_start) return string_view::npos;
        const size_t block = last_start - 15;
        return first_match(block, candidates(block) & (0xFFFFu << (pos - block)));
    }
#endif
    for (size_t pos = from; pos <= last_start; ++pos) {
        if (matches(pos)) return pos;
    }
    return string_view::npos;
}

size_t find_ci(string_view text, string_view word, size_t from = 0) { return find_word(text, word, from, true); }
size_t find_exact(string_view text, string_view word, size_t from = 0) { return find_word(text, word, from, false); }

bool contains_ci(string_view text, string_view word) { return find_ci(text, word) != string_view::npos; }

bool has_ci_at(string_view text, size_t pos, string_view lower) {
    return text.size() - pos >= lower.size() && equals_ci_at(text, pos, lower);
}

// Calls `at` for each position where a progress word may begin, case-blind: where the two
// bytes there read "up", "pr", "cr" or "ba". Stops when `at` returns true, and says so.
template <typename F>
bool scan_progress_word_starts(string_view text, F&& at) {
    const size_t size = text.size();
    size_t pos = 0;
#if defined(__SSE2__)
    if (size >= 17) {
        const __m128i fold = _mm_set1_epi8(0x20);
        auto is = [](__m128i bytes, char c) { return _mm_cmpeq_epi8(bytes, _mm_set1_epi8(c)); };
        auto screen = [&](size_t block, size_t skip) {
            const char* p = text.data() + block;
            __m128i a = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), fold);
            __m128i b = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1)), fold);
            __m128i starts = _mm_or_si128(_mm_or_si128(_mm_and_si128(is(a, 'u'), is(b, 'p')),
                                                       _mm_and_si128(is(a, 'p'), is(b, 'r'))),
                                          _mm_or_si128(_mm_and_si128(is(a, 'c'), is(b, 'r')),
                                                       _mm_and_si128(is(a, 'b'), is(b, 'a'))));
            unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(starts)) & (0xFFFFu << (skip - block));
            for (; mask != 0; mask &= mask - 1) {
                if (at(block + static_cast<size_t>(__builtin_ctz(mask)))) return true;
            }
            return false;
        };
        for (; pos + 17 <= size; pos += 16) {
            if (screen(pos, pos)) return true;
        }
        return pos + 1 < size && screen(size - 17, pos);
    }
#endif
    for (; pos + 1 < size; ++pos) {
        if (at(pos)) return true;
    }
    return false;
}

// Whether the text, read case-blind, reports progress: "processed" together with "upload",
// or one of the phrases. One pass, as it runs for every output line.
bool reports_progress(string_view text) {
    bool upload = false;
    bool processed = false;
    auto at = [&](size_t i) {
        switch (lower_ascii(text[i])) {
            case 'u':
                if (has_ci_at(text, i, "upload")) {
                    if (has_ci_at(text, i, "uploading")) return true;
                    upload = true;
                }
                break;
            case 'p':
                processed = processed || has_ci_at(text, i, "processed");
                break;
            case 'c':
                return has_ci_at(text, i, "creating backup") || has_ci_at(text, i, "create new backup");
            case 'b':
                return has_ci_at(text, i, "backup snapshot");
            default:
                break;
        }
        return upload && processed;
    };
    return scan_progress_word_starts(text, at) || (upload && processed);
}

struct LineSpan {
    size_t begin;
    size_t end;   // the line feed's position, or the text's end
    size_t next;  // where the following line begins
};

// The line that holds the byte at `pos`.
LineSpan line_around(string_view text, size_t pos) {
    const void* before = memrchr(text.data(), '\n', pos);
    size_t begin = before ? static_cast<size_t>(static_cast<const char*>(before) - text.data()) + 1 : 0;
    size_t end = text.find('\n', pos);
    if (end == string_view::npos) end = text.size();
    return {begin, end, end + 1};
}

string_view line_at(string_view text, const LineSpan& span) {
    string_view line = text.substr(span.begin, span.end - span.begin);
    if (span.end < text.size() && ends_with(line, "\r")) line.remove_suffix(1);
    return line;
}

// Calls f for each line (line feeds cut, one carriage return before one dropped) until it
// returns false.
template <typename F>
void for_each_line(string_view text, F&& f) {
    size_t pos = 0;
    while (pos < text.size()) {
        LineSpan span = line_around(text, pos);
        if (!f(line_at(text, span))) return;
        pos = span.next;
    }
}

// The length of the white space that begins `text` at `pos`.
size_t white_space_at(string_view text, size_t pos) {
    const char c = text[pos];
    if (static_cast<unsigned char>(c) < 0x80) return (c == ' ' || (c >= '\t' && c <= '\r')) ? 1 : 0;
    string_view rest = text.substr(pos);
    return rest.size() - trim_start(rest).size();
}

// The next token separated by white space at or after `pos`; empty at the end.
string_view next_token(string_view text, size_t& pos) {
    while (pos < text.size()) {
        size_t skip = white_space_at(text, pos);
        if (skip == 0) break;
        pos += skip;
    }
    const size_t begin = pos;
    while (pos < text.size() && white_space_at(text, pos) == 0) ++pos;
    return text.substr(begin, pos - begin);
}

// ---- numbers ------------------------------------------------------------------------------

// The decimal magnitude's sign of a number too large or too small for a double: positive
// means too large.
bool exceeds_double(string_view text) {
    size_t exponent_at = text.find_first_of("eE");
    string_view mantissa = text.substr(0, exponent_at);
    size_t first = mantissa.find_first_not_of("0.");
    if (first == string_view::npos) return false;
    size_t point = mantissa.find('.');
    if (point == string_view::npos) point = mantissa.size();
    long long magnitude = static_cast<long long>(point) - static_cast<long long>(first) + (first > point ? 1 : 0);
    if (exponent_at != string_view::npos) {
        string_view digits = text.substr(exponent_at + 1);
        const bool negative = digits[0] == '-';
        if (digits[0] == '+' || digits[0] == '-') digits.remove_prefix(1);
        long long exponent = 0;
        for (char c : digits) exponent = std::min(exponent * 10 + (c - '0'), 100000LL);
        magnitude += negative ? -exponent : exponent;
    }
    return magnitude > 0;
}

// A decimal floating-point text as Rust's f64 parser reads it: an optional sign, then
// "inf", "infinity" or "nan" in any case, or digits with an optional fraction and exponent.
// from_chars reads the same grammar, except for a "+" and the "nan(...)" form.
std::optional<double> parse_f64(string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text[0] == '-' || text.back() == ')') return std::nullopt;
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (end != text.data() + text.size()) return std::nullopt;
    if (error == std::errc::result_out_of_range) {
        value = exceeds_double(text) ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (error != std::errc{}) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

// A float converted as Rust's "as u64" does: the fraction dropped, negative and NaN to 0,
// too large to the largest value.
uint64_t saturating_u64(double value) {
    if (std::isnan(value) || value <= 0) return 0;
    if (value >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(value);
}

std::optional<double> unit_factor_of_lower(string_view unit) {
    constexpr double kKib = 1024.0;
    auto begins = [&](string_view prefix) { return has_ci_at(unit, 0, prefix); };
    if (begins("gib") || begins("gb")) return kKib * kKib * kKib;
    if (begins("mib") || begins("mb")) return kKib * kKib;
    if (begins("kib") || begins("kb")) return kKib;
    if (begins("b")) return 1.0;
    return std::nullopt;
}

std::optional<double> unit_factor(string_view unit) {
    return is_ascii(unit) ? unit_factor_of_lower(unit) : unit_factor_of_lower(unicode_lower(unit));
}

// What the two tokens after a token ending in "uploaded" make of a line.
enum class AmountStep { Found, NextPosition, NextLine };

AmountStep read_amount(string_view rest, uint64_t& amount) {
    size_t pos = 0;
    string_view number = next_token(rest, pos);
    string_view unit = next_token(rest, pos);
    if (unit.empty()) return AmountStep::NextLine;
    std::optional<double> value = parse_f64(number);
    if (!value) return AmountStep::NextLine;
    std::optional<double> factor = unit_factor(unit);
    if (!factor) return AmountStep::NextPosition;
    amount = saturating_u64(*value * *factor);
    return AmountStep::Found;
}

bool is_snapshot_time(string_view token) {
    size_t length = token.size();
    while (length > 0 && token[length - 1] == 'Z') --length;
    if (length < 19) return false;
    for (size_t i = 0; i < 4; ++i) {
        if (!is_digit(token[i])) return false;
    }
    return token[4] == '-' && token[7] == '-' && token[10] == 'T' && token[13] == ':' && token[16] == ':';
}

// ---- the client ---------------------------------------------------------------------------

bool runs_successfully(std::vector<std::string> argv) {
    ProcessOptions options;
    options.argv = std::move(argv);
    options.stdin_mode = StdinMode::Null;
    options.stdout_mode = OutputMode::Null;
    options.stderr_mode = OutputMode::Null;
    auto result = run_process(options);
    return result && result->exit_code == 0;
}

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
    if (!result) return CredentialVerifyOutcome{false, result.error().message};
    if (result->timed_out) return CredentialVerifyOutcome{false, "credential check timed out"};
    if (result->exit_code == 0) return CredentialVerifyOutcome{true, std::nullopt};

    std::optional<std::string> summary = client_error_text(utf8_lossy(result->stderr_text));
    last_error = summary ? redact_secret(*summary, secret) : std::string(kAuthFailed);
    log::debug(kLogTarget, attempt.failure_log, {{"mode", attempt.mode}, {"message", last_error}});
    return std::nullopt;
}

ProcessOptions client_command(std::vector<std::string> args) {
    ProcessOptions command;
    command.argv.reserve(args.size() + 1);
    command.argv.push_back(pbs_client_program().string());
    for (std::string& arg : args) command.argv.push_back(std::move(arg));
    return command;
}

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
    for (size_t i = 0; i < digits.size(); i += 2) {
        if (i > 0) formatted += ':';
        formatted += digits.substr(i, 2);
    }
    return formatted;
}

void apply_pbs_env(ProcessOptions& command, const PbsCredentials& credentials, string_view repository,
                   string_view secret, const std::optional<std::string>& server_fingerprint) {
    auto [host, port] = pbs_host_and_port(credentials);
    command.env.emplace_back("PBS_PASSWORD", std::string(secret));
    command.env.emplace_back("PBS_REPOSITORY", std::string(repository));
    command.env.emplace_back("PBS_HOST", std::move(host));
    command.env.emplace_back("PBS_PORT", std::to_string(port));
    command.env.emplace_back("PBS_DATASTORE", credentials.datastore);
    if (server_fingerprint) {
        if (std::optional<std::string> formatted = format_server_fingerprint(*server_fingerprint)) {
            command.env.emplace_back("PBS_FINGERPRINT", std::move(*formatted));
        }
    }
}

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
    if (!collected.empty()) return collected;
    string_view whole = trim(text);
    if (whole.empty()) return std::nullopt;
    return std::string(trim(whole.substr(0, whole.find('\n'))));
}

std::string redact_secret(string_view text, string_view secret) {
    if (secret.empty()) return std::string(text);
    std::string out;
    size_t pos = 0;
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
    if (fs::is_regular_file(program, error) && runs_successfully({program.string(), "version"})) return true;
    if (!is_flatpak()) return false;
    const fs::path spawner = find_program("flatpak-spawn").value_or(fs::path("flatpak-spawn"));
    return runs_successfully({spawner.string(), "--host", "proxmox-backup-client", "version"});
}

CredentialVerifyOutcome verify_pbs_credentials(string_view repository, const std::optional<std::string>& ns,
                                               const std::optional<std::string>& server_fingerprint) {
    auto parsed = parse_repository(repository);
    if (!parsed) return {false, fmt_repository_parse_error(parsed.error())};
    PbsCredentials credentials = *parsed;
    std::tie(credentials.user, credentials.token) = normalize_user_and_token(credentials.user, credentials.token);

    if (!probe_pbs_client()) return {false, "proxmox-backup-client not found"};
    if (std::optional<std::string> refusal = build_pbs_auth(credentials, ns)) return {false, *refusal};

    const std::string secret = api_token_secret(credentials);
    PbsCredentials shown = credentials;
    shown.token.clear();
    const std::string shown_json = serialize_credentials(shown);
    std::string last_error;

    for (const auto& [mode, repo_arg] : repository_candidates(credentials)) {
        log::debug(kLogTarget, "verifying pbs credentials (--repository)",
                   {{"repository", shown_json}, {"mode", mode}, {"repo_arg", repo_arg}});
        std::vector<std::string> args = {"list", "--repository=" + repo_arg};
        if (has_namespace(ns)) args.push_back("--ns=" + *ns);
        Attempt attempt{client_command(std::move(args)), mode, "pbs --repository auth failed"};
        apply_pbs_env(attempt.command, credentials, repo_arg, secret, server_fingerprint);
        if (auto outcome = run_attempt(std::move(attempt), secret, last_error)) return *outcome;
    }

    for (const auto& [mode, auth] : auth_id_candidates(credentials)) {
        log::debug(kLogTarget, "verifying pbs credentials (component flags)",
                   {{"repository", shown_json}, {"mode", mode}, {"auth_id", auth}});
        auto [host, port] = pbs_host_and_port(credentials);
        std::vector<std::string> args = {"list", "--auth-id=" + auth, "--server=" + host,
                                         "--datastore=" + credentials.datastore};
        if (port != kDefaultPbsPort) args.push_back("--port=" + std::to_string(port));
        if (has_namespace(ns)) args.push_back("--ns=" + *ns);
        Attempt attempt{client_command(std::move(args)), mode, "pbs auth attempt failed"};
        apply_pbs_env(attempt.command, credentials, pbs_repository_string(credentials, auth), secret,
                      server_fingerprint);
        if (auto outcome = run_attempt(std::move(attempt), secret, last_error)) return *outcome;
    }

    log::warn(kLogTarget, "pbs credential verification failed", {{"message", last_error}});
    return {false, last_error.empty() ? std::string(kAuthFailed) : last_error};
}

// ---- running backups ----------------------------------------------------------------------

void RunningBackups::register_backup(int64_t profile_id, std::shared_ptr<Child> child) {
    std::shared_ptr<Child> replaced;  // released after the lock: a last owner's release reaps
    {
        std::lock_guard guard(lock_);
        Entry& entry = entries_[profile_id];
        replaced = std::move(entry.child);
        entry = Entry{std::move(child), false};
    }
}

std::optional<TakenBackup> RunningBackups::take(int64_t profile_id) {
    std::lock_guard guard(lock_);
    auto found = entries_.find(profile_id);
    if (found == entries_.end()) return std::nullopt;
    TakenBackup taken{std::move(found->second.child), found->second.cancelled};
    entries_.erase(found);
    return taken;
}

bool RunningBackups::is_running(int64_t profile_id) const {
    std::lock_guard guard(lock_);
    return entries_.count(profile_id) != 0;
}

bool RunningBackups::cancel(int64_t profile_id) {
    // Signalling never waits, so it may happen under the lock; the flag and the signals are
    // then one step for a run that takes its entry at the same time.
    std::lock_guard guard(lock_);
    auto found = entries_.find(profile_id);
    if (found == entries_.end() || !found->second.child) return false;
    Entry& entry = found->second;
    const bool terminated = entry.child->signal(SIGTERM);
    const bool killed = entry.child->signal(SIGKILL);
    if (terminated || killed) entry.cancelled = true;
    return killed;
}

uint32_t RunningBackups::cancel_all() {
    std::vector<int64_t> ids;
    {
        std::lock_guard guard(lock_);
        for (const auto& [id, entry] : entries_) ids.push_back(id);
    }
    uint32_t cancelled = 0;
    for (int64_t id : ids) cancelled += cancel(id) ? 1 : 0;
    return cancelled;
}

RunningBackups& running_backups() {
    static RunningBackups registry;
    return registry;
}

void register_running_backup(int64_t profile_id, std::shared_ptr<Child> child) {
    running_backups().register_backup(profile_id, std::move(child));
}
std::optional<TakenBackup> take_running_backup(int64_t profile_id) { return running_backups().take(profile_id); }
bool is_backup_running(int64_t profile_id) { return running_backups().is_running(profile_id); }
bool cancel_running_backup(int64_t profile_id) { return running_backups().cancel(profile_id); }
uint32_t cancel_all_backups() { return running_backups().cancel_all(); }

// ---- archives -----------------------------------------------------------------------------

std::string archive_name(string_view path, size_t index) {
    // The last component as a path library sees it: "." segments and trailing slashes do not
    // count, and ".." or the root has no file name.
    string_view last;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        if (slash == string_view::npos) slash = path.size();
        string_view segment = path.substr(pos, slash - pos);
        if (!segment.empty() && segment != ".") last = segment;
        pos = slash + 1;
    }
    bool usable = !last.empty() && last != "..";
    for (char c : last) {
        usable = usable && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '-' || c == '_');
    }
    std::string name = usable ? std::string(last) : "path" + std::to_string(index);
    return name + ".pxar";
}

std::string archive_spec(string_view path, size_t index) { return archive_name(path, index) + ":" + std::string(path); }

// ---- the client's output ------------------------------------------------------------------

std::optional<std::string> progress_message(string_view line) {
    string_view text = trim(line);
    if (text.empty()) return std::nullopt;
    for (size_t end = text.size(); end > 0;) {
        const void* colon = memrchr(text.data(), ':', end);
        if (!colon) break;
        const size_t at = static_cast<size_t>(static_cast<const char*>(colon) - text.data());
        if (at + 1 < text.size() && text[at + 1] == ' ') {
            text = trim(text.substr(at + 2));
            break;
        }
        end = at;
    }
    // A word found case-blind is there in the lower-cased text too; only a miss on text that
    // is not ASCII needs the real lower case.
    const bool shown = reports_progress(text) || (!is_ascii(text) && reports_progress(unicode_lower(text)));
    if (!shown) return std::nullopt;
    return std::string(text);
}

uint64_t parse_uploaded_bytes(string_view text) {
    // A token that ends in "uploaded" is an occurrence of the word followed by white space or
    // the line's end, and the lines it can sit on are those that mention an upload; the
    // occurrences come in token order, so the lines need not be cut into tokens.
    constexpr string_view kWord = "uploaded";
    uint64_t largest = 0;
    for (size_t pos = 0, hit; (hit = find_ci(text, kWord, pos)) != string_view::npos;) {
        const size_t word_end = hit + kWord.size();
        size_t line_end = text.find('\n', word_end);
        if (line_end == string_view::npos) line_end = text.size();
        const string_view rest = text.substr(word_end, line_end - word_end);
        AmountStep step = AmountStep::NextPosition;
        if (rest.empty() || white_space_at(rest, 0) != 0) {
            uint64_t amount = 0;
            step = read_amount(rest, amount);
            if (step == AmountStep::Found) largest = std::max(largest, amount);
        }
        pos = step == AmountStep::NextPosition ? hit + 1 : line_end + 1;
        if (pos >= text.size()) break;
    }
    return largest;
}

std::optional<std::string> extract_snapshot_time(string_view text, string_view backup_id) {
    const string_view id = trim(backup_id);
    if (id.empty() || id.find('\n') != string_view::npos) return std::nullopt;
    string_view found;
    for (size_t pos = 0, hit; pos < text.size() && (hit = find_exact(text, id, pos)) != string_view::npos;) {
        LineSpan span = line_around(text, hit);
        string_view line = trim(line_at(text, span));
        pos = span.next;
        if (line.find(id) == string_view::npos) continue;
        size_t begin = 0;
        while (begin <= line.size()) {
            size_t cut = line.find_first_of(" /[", begin);
            if (cut == string_view::npos) cut = line.size();
            string_view token = trim(line.substr(begin, cut - begin));
            if (is_snapshot_time(token)) found = token;
            begin = cut + 1;
        }
    }
    if (found.empty()) return std::nullopt;
    std::string value(found);
    if (!ends_with(value, "Z")) value += 'Z';
    return value;
}

bool is_cancelled_outcome(string_view text, int exit_code) {
    return find_exact(text, "cancelled by user") != string_view::npos || exit_code == 130 || exit_code == 143;
}

bool is_lock_contention(string_view text) { return contains_ci(text, "acquire backup group lock"); }

std::optional<std::string> first_error_line(string_view text) {
    constexpr string_view kPrefix = "Error:";
    for (size_t pos = 0, hit; pos < text.size() && (hit = find_exact(text, kPrefix, pos)) != string_view::npos;) {
        LineSpan span = line_around(text, hit);
        pos = span.next;
        if (!trim_start(text.substr(span.begin, hit - span.begin)).empty()) continue;
        string_view line = line_at(text, span);
        string_view rest = trim(line.substr(hit - span.begin + kPrefix.size()));
        if (!rest.empty()) return std::string(rest);
    }
    return std::nullopt;
}

std::optional<std::string> summarize_stderr(string_view text) {
    const string_view trimmed = trim(text);
    if (trimmed.empty() || is_lock_contention(trimmed)) return std::nullopt;
    if (std::optional<std::string> error = first_error_line(trimmed)) {
        if (is_lock_contention(*error)) return std::nullopt;
        return error;
    }
    for (string_view progress : {"Starting backup:", "Starting backup protocol:", "Client name:"}) {
        if (find_exact(trimmed, progress) != string_view::npos) return std::nullopt;
    }
    if (trimmed.size() <= 200 || trimmed.find('\n') == string_view::npos) return std::string(trimmed);
    std::optional<std::string> first;
    for_each_line(trimmed, [&](string_view line) {
        string_view content = trim(line);
        if (content.empty()) return true;
        first = std::string(content);
        return false;
    });
    return first;
}

}  // namespace korvane
