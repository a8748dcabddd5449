/*
 * Checks whether a backup can start and collects the answers in one report: general checks first,
 * then the conditions the profile asks for, the server last. A failure does not end the run of
 * checks; results go through push_check, which also keeps the overall ok. The server check stops
 * at its first error text, and classify_network_error turns that text into a check id that
 * is_retryable_check can judge. Timings, the probe port and the sysfs root sit in one locked Seams
 * object that the detail setters change.
 */
#include "core/preflight.h"

#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/backup_hooks.h"
#include "core/pbs.h"
#include "core/pbs_repository.h"
#include "core/pre_backup.h"
#include "core/post_backup.h"
#include "core/secrets.h"
#include "core/support/fd.h"
#include "core/support/files.h"
#include "core/support/log.h"
#include "core/support/process.h"
#include "core/support/text.h"
#include "core/support/time.h"

namespace fs = std::filesystem;

namespace korvane {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view kTarget = "korvane_core::preflight";

struct Label {
    std::string_view id;
    std::string_view label;
};
// The code compares ids; the labels are for people, as in preflight_failure_summary. An id missing
// from this table is shown as its own label.
constexpr std::array kLabels = {
    Label{"network_link", "Network available"},
    Label{"enabled", "Profile enabled"},
    Label{"paths", "Backup paths configured"},
    Label{"pre_backup_command", "Pre-backup hook command exists"},
    Label{"post_backup_command", "Post-backup hook command exists"},
    Label{"path_exists", "Backup path exists"},
    Label{"path_readable", "Read permission on backup path"},
    Label{"pbs_client", "proxmox-backup-client installed"},
    Label{"api_token", "API token"},
    Label{"ac_power", "On AC power"},
    Label{"network", "Required network active"},
    Label{"vpn", "VPN connection active"},
    Label{"dns", "PBS DNS resolution"},
    Label{"tcp", "PBS TCP port reachable"},
    Label{"pbs_auth", "PBS authentication"},
    Label{"datastore", "PBS datastore reachable"},
    Label{"pbs_write", "PBS write access (repository login)"},
};

// Failures that may pass without a change to the profile, such as a network that comes back. A
// disabled profile or a missing path is not listed.
constexpr std::array<std::string_view, 8> kRetryableChecks = {"vpn", "dns", "tcp", "network",
                                                            "ac_power", "pbs_auth", "datastore", "network_link"};

std::string label_of(std::string_view id) {
    for (const Label& entry : kLabels) {
        if (entry.id == id) return std::string(entry.label);
    }
    return std::string(id);
}

// Callers pass the failure text whatever the outcome; it is dropped when ok is true, so a passing
// check carries no detail.
void push(PreflightReport& report, std::string_view id, bool ok, std::optional<std::string> detail = std::nullopt) {
    push_check(report, std::string(id), label_of(id), ok, ok ? std::nullopt : std::move(detail));
}

// ---- seams ------------------------------------------------------------------------------------

struct Seams {
    milliseconds probe_timeout = kServerProbeTimeout;
    milliseconds attempt_pause = kServerAttemptPause;
    uint16_t network_probe_port = kNetworkProbePort;
    fs::path sysfs_root = "/sys";
};

// Guards the object behind seams_storage; whoever uses that reference has to hold this lock.
std::mutex seams_lock;
Seams& seams_storage() {
    static Seams seams;
    return seams;
}
// Returns a copy, so a preflight can work with one set of values while a setter changes the stored
// ones, and no lock is held during slow probes.
Seams seams() {
    std::lock_guard guard(seams_lock);
    return seams_storage();
}

// The fallback stands in only for an unset variable; one set to blanks yields an empty string.
std::string env_or(const char* name, std::string_view fallback) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(trim(value)) : std::string(fallback);
}

// ---- lookups and connections ------------------------------------------------------------------

struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;
};

// Service "0" leaves the port at zero for set_port to fill in later, and the stream hint keeps
// getaddrinfo from listing an address once per socket type. With AI_NUMERICHOST in flags no name
// lookup takes place, so a host name fails at once.
std::optional<std::vector<Address>> resolve_now(const std::string& host, int flags) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), "0", &hints, &found) != 0) return std::nullopt;
    std::vector<Address> addresses;
    for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        Address address;
        address.length = std::min<socklen_t>(entry->ai_addrlen, sizeof address.storage);
        std::memcpy(&address.storage, entry->ai_addr, address.length);
        addresses.push_back(address);
    }
    freeaddrinfo(found);
    return addresses;
}

// getaddrinfo cannot be given a time limit, so it runs on a thread of its own that is left
// behind when the limit passes.
std::optional<std::vector<Address>> lookup(const std::string& host, milliseconds timeout) {
    // Owned by caller and thread together: after a time-out the caller returns while the thread
    // still has a result to write, so the state must outlive whichever ends first.
    struct Shared {
        std::mutex lock;
        std::condition_variable done_cv;
        bool done = false;
        std::optional<std::vector<Address>> addresses;
    };
    auto shared = std::make_shared<Shared>();
    auto work = [host, shared] {
        // Resolved before the lock is taken, since wait_for needs that lock again to return when
        // the time limit passes.
        auto addresses = resolve_now(host, 0);
        std::lock_guard guard(shared->lock);
        shared->addresses = std::move(addresses);
        shared->done = true;
        shared->done_cv.notify_all();
    };
    try {
        std::thread(work).detach();
    } catch (const std::system_error&) {
        // Without a thread the lookup runs here with no time limit; done is then already true and
        // the wait below returns at once.
        work();
    }
    std::unique_lock guard(shared->lock);
    // The predicate covers a lookup that finished before the wait began. A time-out and a failed
    // lookup both come back as none.
    if (!shared->done_cv.wait_for(guard, timeout, [&] { return shared->done; })) return std::nullopt;
    return shared->addresses;
}

void set_port(Address& address, uint16_t port) {
    if (address.storage.ss_family == AF_INET) {
        reinterpret_cast<sockaddr_in*>(&address.storage)->sin_port = htons(port);
    } else if (address.storage.ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6*>(&address.storage)->sin6_port = htons(port);
    }
}

// One connection attempt, closed at once. Without a deadline the system's own time-out applies.
bool connect_once(const Address& address, std::optional<Clock::time_point> deadline) {
    UniqueFd fd(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | (deadline ? SOCK_NONBLOCK : 0), 0));
    if (!fd) return false;
    bool connected = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) == 0;
    if (!connected && deadline && errno == EINPROGRESS) {
        while (true) {
            // Rounded up, so that 0.4 ms left becomes a wait of 1 ms and not 0, which would end
            // the attempt early.
            auto left = std::chrono::ceil<milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) break;
            pollfd poll_fd{fd.get(), POLLOUT, 0};
            int ready = ::poll(&poll_fd, 1, static_cast<int>(std::min<decltype(left)>(left, 60'000)));
            // A signal is not an answer: the time left is worked out afresh and the wait goes on.
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) break;
            int error = 0;
            socklen_t length = sizeof error;
            // Writable means only that the attempt has ended; SO_ERROR tells a connection from,
            // say, a refusal.
            connected = getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
            break;
        }
    }
    return connected;
}

// Takes the addresses by value because set_port writes into them. One deadline covers the whole
// list, so an address that hangs leaves less time, or none, for those after it.
bool connect_any(std::vector<Address> addresses, uint16_t port, std::optional<Clock::time_point> deadline) {
    for (Address& address : addresses) {
        if (deadline && Clock::now() >= *deadline) return false;
        set_port(address, port);
        if (connect_once(address, deadline)) return true;
    }
    return false;
}

std::string_view without_brackets(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

// "host:port" or "[v6]:port", the host looked up first; all of it within `timeout`.
bool tcp_probe(std::string_view address, milliseconds timeout) {
    // Fixed before the lookup, so that its time counts too: with a limit of 3 s and a lookup of 1
    // s, 2 s remain for connecting.
    auto deadline = Clock::now() + timeout;
    // The last colon, because an IPv6 address holds others: "[::1]:8007" gives "[::1]" and 8007.
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return false;
    auto port = parse_u32(address.substr(colon + 1));
    std::string host(without_brackets(address.substr(0, colon)));
    if (!port || *port > 65535 || host.empty()) return false;
    auto addresses = lookup(host, timeout);
    return addresses && connect_any(std::move(*addresses), static_cast<uint16_t>(*port), deadline);
}

// True when either probe works: first a connection to a numeric address, which needs no DNS, then
// the lookup of a host name. The connection has no deadline of its own, so the system's time-out
// bounds it.
bool network_link_up(const Seams& settings) {
    const std::string address = env_or("KORVANE_NETWORK_PROBE_ADDRESS", kDefaultNetworkProbeAddress);
    if (auto numeric = resolve_now(address, AI_NUMERICHOST)) {
        if (connect_any(std::move(*numeric), settings.network_probe_port, std::nullopt)) return true;
    }
    return resolve_host(env_or("KORVANE_NETWORK_PROBE_HOST", kDefaultNetworkProbeHost));
}

// ---- the server -------------------------------------------------------------------------------

// The name the DNS check looks up: the host field up to its first colon, or a bracketed IPv6
// address whole.
std::string dns_host_name(const PbsCredentials& credentials) {
    std::string_view host = credentials.host;
    if (starts_with(host, "[")) {
        // Keeps the brackets, which resolve_host looks for: "[2001:db8::1]:8007" becomes
        // "[2001:db8::1]", where a cut at the first colon would leave "[2001".
        if (size_t close = host.find(']'); close != std::string_view::npos) return std::string(host.substr(0, close + 1));
    }
    return pbs_host_name(credentials);
}

// Made once, before the attempts: the settings parse, the name resolves, the port answers.
// classify_network_error later reads the returned text, so words such as DNS, port or "cannot
// reach" decide the check id, and a rewording can change it.
std::optional<std::string> server_stage_one(const Profile& profile, const Seams& settings) {
    auto credentials = parse_repository(profile.repository);
    if (!credentials) {
        return fmt::format("invalid PBS connection settings: {}", fmt_repository_parse_error(credentials.error()));
    }
    const std::string name = dns_host_name(*credentials);
    if (name.empty()) return std::string("PBS hostname is missing");
    if (!resolve_host(name)) return fmt::format("DNS lookup failed for PBS host {}", name);
    const std::string address = pbs_host_port(*credentials);
    if (!tcp_probe(address, settings.probe_timeout)) {
        return fmt::format("cannot reach PBS port at {} (network or firewall); default port is 8007", address);
    }
    return std::nullopt;
}

// Probes the port again before the login, so a server that went away between attempts is reported
// as unreachable and not as a rejected login.
std::optional<std::string> server_attempt(const Profile& profile, const Seams& settings) {
    auto credentials = parse_repository(profile.repository);
    if (!credentials) {
        return fmt::format("invalid PBS connection settings: {}", fmt_repository_parse_error(credentials.error()));
    }
    if (!probe_pbs_client()) return std::string("proxmox-backup-client not found");
    const std::string address = pbs_host_port(*credentials);
    log::debug(kTarget, "pbs tcp reachability check", {{"addr", address}});
    if (!tcp_probe(address, settings.probe_timeout)) {
        return fmt::format("cannot reach {} (network or firewall); PBS port is usually 8007", address);
    }
    CredentialVerifyOutcome verified =
        verify_pbs_credentials(profile.repository, profile.namespace_, profile.server_fingerprint);
    if (!verified.ok) {
        return fmt::format("PBS at {} rejected the connection: {}", address,
                           verified.message.value_or("authentication failed"));
    }
    return std::nullopt;
}

// Stage one is not repeated; server_attempt is, but only in a scheduled run and only for errors
// that start with kRetryableErrorPrefix. With n attempts there are at most n - 1 pauses. A pause
// cut short by stop returns the last error, so an interrupted check does not count as reachable.
std::optional<std::string> server_error(const Profile& profile, bool scheduled, const Seams& settings,
                                        const std::stop_token& stop) {
    if (auto error = server_stage_one(profile, settings)) return error;
    const uint32_t attempts = scheduled ? kScheduledServerAttempts : 1;
    for (uint32_t attempt = 1;; ++attempt) {
        auto error = server_attempt(profile, settings);
        if (!error) return std::nullopt;
        const bool retryable = starts_with(*error, kRetryableErrorPrefix);
        log::debug(kTarget, "pbs reachability check failed",
                   {{"profile_id", std::to_string(profile.id)},
                    {"attempt", std::to_string(attempt)},
                    {"max_attempts", std::to_string(attempts)},
                    {"retryable", retryable ? "true" : "false"},
                    {"err", *error}});
        if (!retryable || attempt >= attempts) return error;
        if (!sleep_unless_stopped(settings.attempt_pause, stop)) return error;
    }
}

// Success adds four passing entries, since one good attempt covers them all. A failure adds one
// entry for the step that broke; only a login failure marks the datastore and write checks as
// failed too. After a DNS or port failure those two stay absent from the report.
void check_server(PreflightReport& report, const Profile& profile, bool scheduled, const Seams& settings,
                  const std::stop_token& stop) {
    auto error = server_error(profile, scheduled, settings, stop);
    if (!error) {
        for (std::string_view id : {"dns", "tcp", "datastore", "pbs_write"}) push(report, id, true);
        return;
    }
    const std::string_view id = classify_network_error(*error);
    push(report, id, false, *error);
    if (id == "pbs_auth") {
        push(report, "datastore", false, *error);
        push(report, "pbs_write", false, *error);
    }
}

// ---- local state ------------------------------------------------------------------------------

// The profile arrives with its stored token attached (has_api_token of its id, already asked).
bool carries_api_token(const Profile& profile) {
    auto credentials = parse_repository(profile.repository);
    return credentials && !api_token_secret(*credentials).empty();
}

bool on_ac_power_under(const fs::path& sysfs_root) {
    const fs::path supplies = sysfs_root / "class" / "power_supply";
    auto online = read_text_file(supplies / "AC" / "online");
    if (!online) online = read_text_file(supplies / "ACAD" / "online");
    // No readable file under either name counts as mains power, so a machine without such a supply
    // passes.
    return !online || trim(*online) == "1";
}

// Each path adds one entry: a failed path_exists when stat fails, otherwise path_readable, passing
// or not.
void check_paths(PreflightReport& report, const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) {
            push(report, "path_exists", false, fmt::format("path does not exist: {}", path));
        } else {
            push(report, "path_readable", path_readable(path), fmt::format("no read permission: {}", path));
        }
    }
}

}  // namespace

// The order of calls is the order of entries in the report and in the failure summary. Conditions
// the profile does not ask for add no entry. The stop token goes only to the server check; the
// others run to their end.
PreflightReport run_preflight_checks(const Profile& profile, bool scheduled, const std::stop_token& stop) {
    const Seams settings = seams();
    PreflightReport report;
    push(report, "network_link", network_link_up(settings), "no network connectivity detected");
    push(report, "enabled", profile.enabled, "profile is disabled");
    push(report, "paths", !profile.paths.empty(), "no backup paths configured");
    if (pre_backup_active(profile.pre_backup)) {
        check_hook_commands(report, "pre_backup_command", label_of("pre_backup_command"), profile.pre_backup.steps);
    }
    if (post_backup_has_steps(profile.post_backup)) {
        check_hook_commands(report, "post_backup_command", label_of("post_backup_command"),
                            profile.post_backup.steps);
    }
    check_paths(report, profile.paths);
    push(report, "pbs_client", probe_pbs_client(), "proxmox-backup-client not found");
    push(report, "api_token", carries_api_token(profile),
         "API token not available for background backups — open the profile and save again");

    const BackupConditions& conditions = profile.conditions;
    if (conditions.require_ac_power) {
        push(report, "ac_power", on_ac_power_under(settings.sysfs_root), "device not on AC power");
    }
    if (!conditions.require_network.empty()) {
        push(report, "network", required_network_active(conditions.require_network),
             fmt::format("required network not active ({})", fmt::join(conditions.require_network, ", ")));
    }
    if (conditions.require_vpn) {
        push(report, "vpn", vpn_active(true), "VPN connection required but not active");
    }
    if (conditions.require_server_reachable) check_server(report, profile, scheduled, settings, stop);

    if (!report.ok) {
        log::debug(kTarget, "preflight failed",
                   {{"profile_id", std::to_string(profile.id)}, {"checks", json::to_compact(report.checks)}});
    }
    return report;
}

// Joins the failures in report order: "Profile enabled: profile is disabled; On AC power: device
// not on AC power". Empty when nothing failed.
std::string preflight_failure_summary(const PreflightReport& report) {
    std::string summary;
    for (const PreflightCheck& check : report.checks) {
        if (check.ok) continue;
        if (!summary.empty()) summary += "; ";
        summary += check.detail ? fmt::format("{}: {}", check.label, *check.detail) : check.label;
    }
    return summary;
}

bool is_retryable_check(std::string_view id) {
    return std::find(kRetryableChecks.begin(), kRetryableChecks.end(), id) != kRetryableChecks.end();
}

// One retryable failure is enough, even beside lasting ones: an inactive VPN together with a
// disabled profile gives true.
bool has_retryable_failure(const PreflightReport& report) {
    return std::any_of(report.checks.begin(), report.checks.end(),
                       [](const PreflightCheck& check) { return !check.ok && is_retryable_check(check.id); });
}

// The report's ok is only ever lowered here, so a later pass cannot hide an earlier failure. The
// detail is stored as given, even for a passing check.
void push_check(PreflightReport& report, std::string id, std::string label, bool ok,
                std::optional<std::string> detail) {
    report.checks.push_back({std::move(id), std::move(label), ok, std::move(detail)});
    if (!ok) report.ok = false;
}

// Adds one entry for each step that names a program directly, so an id may appear several times.
// Blank commands and those is_direct_hook_program turns down add none. A directory at that path
// counts as not found.
void check_hook_commands(PreflightReport& report, std::string_view id, std::string_view label,
                         const std::vector<HookStep>& steps) {
    for (const HookStep& step : steps) {
        const std::string command(trim(step.command));
        if (command.empty() || !is_direct_hook_program(command)) continue;
        struct stat info {};
        const bool exists = ::stat(command.c_str(), &info) == 0 && S_ISREG(info.st_mode);
        push_check(report, std::string(id), std::string(label), exists,
                   exists ? std::nullopt : std::optional(fmt::format("hook command not found: {}", command)));
    }
}

// Opens the directory or file, so the kernel itself decides on access; what lies inside a
// directory is not tested. Other kinds pass unopened: opening a FIFO for reading could wait for a
// writer.
bool path_readable(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return false;
    if (S_ISDIR(info.st_mode)) {
        DIR* dir = ::opendir(path.c_str());
        if (dir == nullptr) return false;
        ::closedir(dir);
        return true;
    }
    if (S_ISREG(info.st_mode)) {
        if (!UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC))) return false;
    }
    return true;
}

bool on_ac_power() { return on_ac_power_under(seams().sysfs_root); }

// Reads lines such as "office:vpn": the name stands before the first colon, the type after it.
// When nmcli cannot be run or fails, the result stays empty, so a required network or VPN counts
// as inactive.
ActiveConnections active_connections() {
    ProcessOptions options;
    options.argv = {"nmcli", "-t", "-f", "NAME,TYPE", "con", "show", "--active"};
    options.stderr_mode = OutputMode::Null;
    auto result = run_process(options);
    ActiveConnections connections;
    if (!result || !result->success()) return connections;
    const std::string output = utf8_lossy(result->stdout_text);
    std::string_view rest = output;
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        std::string_view line = trim(rest.substr(0, end));
        // On a last line without a newline, npos + 1 would wrap to 0, nothing would be removed and
        // the loop would not end.
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (line.empty()) continue;
        size_t colon = line.find(':');
        std::string_view name = line.substr(0, colon);
        std::string type = colon == std::string_view::npos ? std::string() : ascii_lower(line.substr(colon + 1));
        connections.names.emplace_back(trim(name));
        if (type.find("vpn") != std::string::npos || type == "tun" || type == "tap") connections.vpn = true;
    }
    return connections;
}

bool vpn_active(bool required) { return !required || active_connections().vpn; }

// One match is enough, not all names, and case is ignored. An empty list asks for nothing and is
// met without starting nmcli.
bool required_network_active(const std::vector<std::string>& names) {
    if (names.empty()) return true;
    const ActiveConnections active = active_connections();
    for (const std::string& required : names) {
        std::string_view wanted = trim(required);
        if (wanted.empty()) continue;
        for (const std::string& name : active.names) {
            if (equals_ignore_ascii_case(wanted, name)) return true;
        }
    }
    return false;
}

// Brackets are handled first, because the cut at a colon would break an IPv6 address: "[::1]:8007"
// gives "::1", while "pbs:8007" gives "pbs". An empty name fails without a lookup.
bool resolve_host(std::string_view host) {
    std::string_view text = trim(host);
    std::string_view name;
    if (size_t close = text.find(']'); starts_with(text, "[") && close != std::string_view::npos) {
        name = text.substr(1, close - 1);
    } else {
        name = trim(text.substr(0, text.find(':')));
    }
    if (name.empty()) return false;
    auto addresses = lookup(std::string(name), seams().probe_timeout);
    return addresses && !addresses->empty();
}

// DNS is tested first, so a text that names both DNS and a port counts as dns. A text with none of
// these words is taken as a login problem, and so are settings that do not parse for want of a
// host.
std::string_view classify_network_error(std::string_view error) {
    const std::string lower = ascii_lower(error);
    if (lower.find("dns") != std::string::npos) return "dns";
    for (std::string_view word : {"cannot reach", "port", "firewall"}) {
        if (lower.find(word) != std::string::npos) return "tcp";
    }
    return "pbs_auth";
}

namespace detail {

// Both values change under one lock, so a copy made by seams does not mix old and new timing. A
// preflight already running keeps its copy, but resolve_host takes the new time-out at its next
// call.
void set_server_probe_timing(milliseconds probe_timeout, milliseconds attempt_pause) {
    std::lock_guard guard(seams_lock);
    seams_storage().probe_timeout = probe_timeout;
    seams_storage().attempt_pause = attempt_pause;
}

void set_network_probe_port(uint16_t port) {
    std::lock_guard guard(seams_lock);
    seams_storage().network_probe_port = port;
}

void set_sysfs_root(fs::path root) {
    std::lock_guard guard(seams_lock);
    seams_storage().sysfs_root = std::move(root);
}

}  // namespace detail

}  // namespace korvane

namespace korvane::json {

// Built on first use and shared afterwards. A check without detail is written without that key.
const Fields<PreflightCheck>& Record<PreflightCheck>::fields() {
    static const auto f = Fields<PreflightCheck>("PreflightCheck")
                              .required("id", &PreflightCheck::id)
                              .required("label", &PreflightCheck::label)
                              .required("ok", &PreflightCheck::ok)
                              .optional("detail", &PreflightCheck::detail, Omit::when_none);
    return f;
}

const Fields<PreflightReport>& Record<PreflightReport>::fields() {
    static const auto f = Fields<PreflightReport>("PreflightReport")
                              .required("ok", &PreflightReport::ok)
                              .required("checks", &PreflightReport::checks);
    return f;
}

}  // namespace korvane::json
