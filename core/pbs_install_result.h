// The result that the outside installer of proxmox-backup-client leaves in the data directory
// as pbs-client-install-result.json ({"status":"success"|"failed","message":...}). The store
// picks it up once, before it lists the activity log, and records it as a system event.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/support/json.h"

namespace korvane {

inline constexpr const char* kPbsInstallResultFile = "pbs-client-install-result.json";

enum class PbsInstallStatus { success = 0, failed = 1 };

struct PbsInstallResult {
    PbsInstallStatus status = PbsInstallStatus::success;
    std::optional<std::string> message;

    bool operator==(const PbsInstallResult&) const = default;
};

// Reads and deletes the waiting result. The file is consumed by the first call that finds it,
// whether or not its content is usable; a file that does not read or does not hold a valid
// result gives nothing. Never fails.
std::optional<PbsInstallResult> take_pbs_install_result();

}  // namespace korvane

namespace korvane::json {

template <>
struct Enum<PbsInstallStatus> {
    static constexpr std::array words = {
        Word<PbsInstallStatus>{PbsInstallStatus::success, "success"},
        Word<PbsInstallStatus>{PbsInstallStatus::failed, "failed"},
    };
};
template <>
struct Record<PbsInstallResult> {
    static const Fields<PbsInstallResult>& fields();
};

}  // namespace korvane::json
