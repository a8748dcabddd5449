/*
 * Finds the folders and programs the application uses, from environment variables with fallbacks.
 * config_dir and data_dir are worked out anew on each call, so use_home_of_user, which rewrites
 * the environment, redirects the calls that come after it but not paths already obtained.
 * pbs_client_path is different: its first answer stays for the life of the process.
 */
#include "core/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "core/support/process.h"
#include "core/support/text.h"

namespace fs = std::filesystem;

namespace korvane {

namespace {

constexpr const char* kAppDir = "korvane";

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// HOME wins over the user database, and an empty HOME counts as unset. getpwuid_r returns 0 with a
// null result for an unknown user, so both are tested.
std::optional<fs::path> home_dir() {
    if (auto home = env("HOME"); home && !home->empty()) return fs::path(*home);
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it knows no limit, hence the fixed size. The strings of the entry
    // live in this buffer, so the home must be copied out before it goes.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    if (found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
    return fs::path(found->pw_dir);
}

// The XDG rule: the variable when it holds an absolute path, else the default under home.
fs::path xdg_base(const char* variable, const char* default_under_home, const char* fallback) {
    auto home = home_dir();
    if (!home) return fs::path(env("HOME").value_or(".")) / fallback;
    // With XDG_DATA_HOME=/srv/d this gives /srv/d/korvane; the relative value d is ignored and
    // gives <home>/.local/share/korvane.
    if (auto value = env(variable); value && fs::path(*value).is_absolute()) return fs::path(*value) / kAppDir;
    return *home / default_under_home / kAppDir;
}

bool path_exists(const fs::path& path) {
    std::error_code ignored;
    return fs::exists(path, ignored);
}

// An override counts when it is set, is UTF-8 and names something that exists.
std::optional<fs::path> override_path(const char* variable) {
    auto value = env(variable);
    if (!value || !is_valid_utf8(*value)) return std::nullopt;
    fs::path path(*value);
    if (!path_exists(path)) return std::nullopt;
    return path;
}

// Falls back to the bare name, so a missing program shows up when it is started and not here.
fs::path locate(const char* variable, const char* name) {
    if (auto overridden = override_path(variable)) return *overridden;
    if (auto found = find_program(name)) return *found;
    return fs::path(name);
}

}  // namespace

fs::path config_dir() { return xdg_base("XDG_CONFIG_HOME", ".config", ".config/korvane"); }

fs::path data_dir() { return xdg_base("XDG_DATA_HOME", ".local/share", ".local/share/korvane"); }

tl::expected<void, std::error_code> ensure_dirs() {
    for (const fs::path& dir : {data_dir(), config_dir()}) {
        std::error_code error;
        fs::create_directories(dir, error);
        if (error) return tl::unexpected(error);
    }
    return {};
}

// Gives the base folder without the application's own. Unlike config_dir it also takes a relative
// value and does not ask the user database.
fs::path xdg_config_home() {
    if (auto value = env("XDG_CONFIG_HOME"); value && !value->empty()) return fs::path(*value);
    if (auto home = env("HOME"); home && !home->empty()) return fs::path(*home) / ".config";
    return fs::path(".config");
}

fs::path profile_dir(int64_t profile_id) { return data_dir() / "profiles" / std::to_string(profile_id); }

fs::path profile_staging_dir(int64_t profile_id) { return profile_dir(profile_id) / "staging"; }

std::optional<fs::path> find_program(std::string_view name) {
    // Tried before PATH, so a copy elsewhere in PATH cannot shadow one installed here.
    for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
        fs::path candidate = fs::path(dir) / name;
        if (path_exists(candidate)) return candidate;
    }
    auto path = env("PATH");
    if (!path || !is_valid_utf8(*path)) return std::nullopt;
    std::string_view rest = *path;
    while (true) {
        size_t colon = rest.find(':');
        std::string_view entry = rest.substr(0, colon);
        // Empty entries are skipped, not read as the working directory: /a::/b tries /a and /b.
        if (!entry.empty()) {
            fs::path candidate = fs::path(entry) / name;
            if (path_exists(candidate)) return candidate;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

fs::path cli_program() { return locate("KORVANE_CLI", "korvane-cli"); }

fs::path pbs_client_program() {
    const fs::path sandboxed("/app/bin/korvane-pbs-client");
    // Inside Flatpak the bundled client comes before even KORVANE_PBS_CLIENT.
    if (is_flatpak() && path_exists(sandboxed)) return sandboxed;
    return locate("KORVANE_PBS_CLIENT", "proxmox-backup-client");
}

const fs::path& pbs_client_path() {
    static const fs::path cached = pbs_client_program();
    return cached;
}

bool is_flatpak() { return std::getenv("FLATPAK_ID") != nullptr; }

bool cli_available() {
    ProcessOptions options;
    options.argv = {cli_program().string(), "--version"};
    options.stdout_mode = OutputMode::Null;
    options.stderr_mode = OutputMode::Null;
    auto result = run_process(options);
    return result && result->exit_code == 0;
}

tl::expected<void, std::string> use_home_of_user(const std::string& user) {
    ProcessOptions options;
    options.argv = {"getent", "passwd", user};
    options.stderr_mode = OutputMode::Null;
    auto result = run_process(options);
    if (!result) return tl::unexpected("getent failed: " + result.error().message);
    if (result->exit_code != 0) return tl::unexpected("user not found: " + user);

    std::string output = utf8_lossy(result->stdout_text);
    std::string_view line = output;
    line = line.substr(0, line.find('\n'));
    if (ends_with(line, "\r")) line.remove_suffix(1);
    line = trim(line);

    std::string_view rest = line;
    std::optional<std::string_view> home;
    // The home is the sixth field: backup:x:34:34::/var/backups:/bin/sh loses five fields and then
    // gives /var/backups. A line with fewer fields leaves home unset.
    for (int field = 1; field <= 6; ++field) {
        size_t colon = rest.find(':');
        if (field == 6) {
            home = rest.substr(0, colon);
            break;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    if (!home || home->empty()) return tl::unexpected("could not parse home directory for " + user);

    // Reached only once the home is known, so a failure leaves the environment as it was. The XDG
    // variables must go too, since xdg_base prefers them to HOME and they could still lead to the
    // former user's folders. setenv is not thread-safe, so this belongs before other threads
    // start.
    setenv("HOME", std::string(*home).c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_STATE_HOME");
    return {};
}

}  // namespace korvane
