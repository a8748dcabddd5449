// Pbs: what every call of proxmox-backup-client shares. The helpers give a client command its
// connection settings and secret through PBS_* variables (never through an argument), name
// the archives of a backup on its command line, condense the client's error output for
// users, tell whether the client runs at all, and try a repository's ways of logging in.
// Every module that runs the client builds its command with them; the backup run, the
// profile checks and preflight's credential test call verify_pbs_credentials.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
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

// Refuses (PbsCommand) a value that the client would read as an option: snapshot names, archive
// names and targets come from callers and requests, and a value such as "--repository=..."
// must never change what a client command does.
Result<void> refuse_option_like_arguments(const std::vector<std::string>& values);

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

// ---- archives -----------------------------------------------------------------------------

// "<last component>.pxar" when that is made of ASCII letters, digits, "-" and "_", else
// "path<index>.pxar".
std::string archive_name(std::string_view path, size_t index);
// "<archive name>:<path>", one backup source on the client's command line.
std::string archive_spec(std::string_view path, size_t index);

namespace detail {
// Test seam: the bound of one credential attempt (kCredentialAttemptTimeout by default).
void set_credential_attempt_timeout(std::chrono::milliseconds timeout);
}  // namespace detail

}  // namespace korvane
