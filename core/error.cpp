/*
 * Builds the display text of an error from its kind and payload, and turns operating-system error
 * numbers and standard-library error codes into errors of kind Io.
 */
#include "core/error.h"

#include <cstring>

namespace korvane {

std::string CoreError::display() const {
    switch (kind_) {
        case ErrorKind::Database: return "database error: " + message_;
        case ErrorKind::Io: return "io error: " + message_;
        case ErrorKind::Json: return "serialization error: " + message_;
        case ErrorKind::Yaml: return "yaml error: " + message_;
        case ErrorKind::ProfileNotFound: return "profile not found: " + std::to_string(profile_id_);
        case ErrorKind::BackupInProgress: return "backup already running for profile " + std::to_string(profile_id_);
        case ErrorKind::PbsClientMissing: return "pbs client not found in PATH; install proxmox-backup-client";
        case ErrorKind::PbsCommand: return "pbs command failed: " + message_;
    }
    // Reached when kind_ holds none of the listed enumerators; the switch has no default.
    return message_;
}

std::string os_error_text(int errnum) {
    char buffer[256];
    // GNU strerror_r returns the text, possibly not in the buffer.
    const char* text = strerror_r(errnum, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

CoreError io_error(int errnum) { return CoreError::io(os_error_text(errnum)); }

CoreError io_error(const std::error_code& code) {
    // In these two categories the value is an errno number, so 2 becomes "No such file or
    // directory (os error 2)". Other categories number their errors differently and supply their
    // own text.
    if (code.category() == std::system_category() || code.category() == std::generic_category()) {
        return io_error(code.value());
    }
    return CoreError::io(code.message());
}

}  // namespace korvane
