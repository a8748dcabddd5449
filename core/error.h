// CoreError is the library's one error type. Every operation of korvane-core that can fail
// returns Result<T>; the error carries its kind and payload and displays as a fixed English
// text. Errors are plain values: nothing is logged where they are made.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

#include <tl/expected.hpp>

namespace korvane {

enum class ErrorKind {
    Database,
    Io,
    Json,
    Yaml,
    ProfileNotFound,
    BackupInProgress,
    PbsClientMissing,
    PbsCommand,
};

class CoreError {
public:
    static CoreError database(std::string message) { return {ErrorKind::Database, std::move(message), 0}; }
    static CoreError io(std::string message) { return {ErrorKind::Io, std::move(message), 0}; }
    static CoreError json(std::string message) { return {ErrorKind::Json, std::move(message), 0}; }
    static CoreError yaml(std::string message) { return {ErrorKind::Yaml, std::move(message), 0}; }
    static CoreError profile_not_found(int64_t id) { return {ErrorKind::ProfileNotFound, {}, id}; }
    static CoreError backup_in_progress(int64_t id) { return {ErrorKind::BackupInProgress, {}, id}; }
    static CoreError pbs_client_missing() { return {ErrorKind::PbsClientMissing, {}, 0}; }
    static CoreError pbs_command(std::string message) { return {ErrorKind::PbsCommand, std::move(message), 0}; }

    ErrorKind kind() const { return kind_; }
    // The payload text of the text-carrying kinds; empty for the others.
    const std::string& message() const { return message_; }
    // The profile id of ProfileNotFound and BackupInProgress; 0 for the others.
    int64_t profile_id() const { return profile_id_; }

    // The display text, for example "database error: database is locked".
    std::string display() const;

    bool operator==(const CoreError&) const = default;

private:
    CoreError(ErrorKind kind, std::string message, int64_t profile_id)
        : kind_(kind), message_(std::move(message)), profile_id_(profile_id) {}

    ErrorKind kind_;
    std::string message_;
    int64_t profile_id_;
};

template <typename T>
using Result = tl::expected<T, CoreError>;

inline tl::unexpected<CoreError> fail(CoreError error) { return tl::unexpected<CoreError>(std::move(error)); }

// The text of an operating-system error as the user sees it: "No such file or directory (os error 2)".
std::string os_error_text(int errnum);
// CoreError::Io for an errno value or an error code of the standard library.
CoreError io_error(int errnum);
CoreError io_error(const std::error_code& code);

// The display text; the name other modules use when they only need the text.
inline std::string core_error_display(const CoreError& error) { return error.display(); }

}  // namespace korvane
