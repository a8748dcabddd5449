// Preflight: whether a profile can be backed up now. run_preflight_checks looks at the network,
// the profile's settings, its hook programs and backup paths, the backup client, the API token,
// the profile's conditions (mains power, named networks, VPN) and, when asked for, the PBS
// server, and reports every test as a PreflightCheck with a stable id. It changes nothing and
// never fails. The command line's backup and preflight commands and the daemon's start of a
// backup call it; the daemon decides from the failed ids (has_retryable_failure) whether a
// skipped run is tried again later.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/profile.h"
#include "core/support/json.h"

namespace korvane {

// The network-link probe: TCP to this address on kNetworkProbePort, else a lookup of the host
// name. KORVANE_NETWORK_PROBE_ADDRESS and KORVANE_NETWORK_PROBE_HOST replace them when set;
// an empty host name means no lookup.
inline constexpr std::string_view kDefaultNetworkProbeAddress = "1.1.1.1";
inline constexpr std::string_view kDefaultNetworkProbeHost = "one.one.one.one";
inline constexpr uint16_t kNetworkProbePort = 443;

// Each DNS lookup and each TCP probe of the server.
inline constexpr std::chrono::seconds kServerProbeTimeout{8};
inline constexpr std::chrono::seconds kServerAttemptPause{10};
// Attempts of the server check after its first stage: 1, or this many when scheduled.
inline constexpr uint32_t kScheduledServerAttempts = 6;
// A server error that may pass by itself, so a scheduled check tries again.
inline constexpr std::string_view kRetryableErrorPrefix = "cannot reach ";

struct PreflightCheck {
    std::string id;
    std::string label;
    bool ok = false;
    std::optional<std::string> detail;  // present on failed checks

    bool operator==(const PreflightCheck&) const = default;
};

struct PreflightReport {
    std::vector<PreflightCheck> checks;  // in the order they ran
    bool ok = true;

    bool operator==(const PreflightReport&) const = default;
};

struct ActiveConnections {
    std::vector<std::string> names;
    bool vpn = false;
};

// The checks in their fixed order. With `scheduled`, a server that cannot be reached after the
// first stage is tried up to kScheduledServerAttempts times; a stop request ends the wait
// between two attempts, and the server check fails with the last attempt's error. The
// profile's repository must carry its API token for the credential test.
PreflightReport run_preflight_checks(const Profile& profile, bool scheduled, const std::stop_token& stop = {});

// Every failed check as "label: detail" (the label alone without a detail), joined by "; ".
std::string preflight_failure_summary(const PreflightReport& report);

// The ids whose failure may clear by itself (network, VPN, power, the server): the daemon
// stores a pending retry for a skipped run only when one of them failed.
bool is_retryable_check(std::string_view id);
bool has_retryable_failure(const PreflightReport& report);

// The pieces, for callers that run one test alone.
void push_check(PreflightReport& report, std::string id, std::string label, bool ok,
                std::optional<std::string> detail = std::nullopt);
// One check per step whose command is a plain program path: it must name a regular file.
void check_hook_commands(PreflightReport& report, std::string_view id, std::string_view label,
                         const std::vector<HookStep>& steps);
bool path_readable(const std::filesystem::path& path);
// No readable power-supply state counts as mains power.
bool on_ac_power();
// From `nmcli`; a failure of it gives no connections.
ActiveConnections active_connections();
bool vpn_active(bool required);
bool required_network_active(const std::vector<std::string>& names);
// The name up to its first colon ("[v6]" without its brackets), looked up under
// kServerProbeTimeout; an address in text form needs no query.
bool resolve_host(std::string_view host);
// "dns", "tcp" or "pbs_auth": the check a server error is reported under.
std::string_view classify_network_error(std::string_view error);

namespace detail {
// Test seams; the programs never call them.
void set_server_probe_timing(std::chrono::milliseconds probe_timeout, std::chrono::milliseconds attempt_pause);
void set_network_probe_port(uint16_t port);
// The directory that holds class/power_supply ("/sys").
void set_sysfs_root(std::filesystem::path root);
}  // namespace detail

}  // namespace korvane

namespace korvane::json {

template <>
struct Record<PreflightCheck> {
    static const Fields<PreflightCheck>& fields();
};
template <>
struct Record<PreflightReport> {
    static const Fields<PreflightReport>& fields();
};

}  // namespace korvane::json
