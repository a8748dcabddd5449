/*
 * Pins the exact text that CoreError shows to users. A table pairs CoreError factories with the
 * string display() must return, and a second test gives io_error a plain errno value and a
 * std::error_code, expecting the system's message followed by its number.
 */
#include "core/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(CoreErrorTest, DisplaysEachKindWithItsFixedText) {
    struct Case {
        CoreError error;
        const char* text;
    };
    const Case cases[] = {
        {CoreError::database("database is locked"), "database error: database is locked"},
        {CoreError::io("Permission denied (os error 13)"), "io error: Permission denied (os error 13)"},
        {CoreError::json("missing field `type`"), "serialization error: missing field `type`"},
        {CoreError::yaml("bad"), "yaml error: bad"},
        {CoreError::profile_not_found(42), "profile not found: 42"},
        {CoreError::backup_in_progress(-7), "backup already running for profile -7"},
        {CoreError::pbs_client_missing(), "pbs client not found in PATH; install proxmox-backup-client"},
        {CoreError::pbs_command("key name is required"), "pbs command failed: key name is required"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

// ENOENT is 2 on Linux and permission_denied stands for EACCES, 13, so both forms of argument must
// end in the raw number.
TEST(CoreErrorTest, OsErrorsReadLikeTheSystemsOwnText) {
    EXPECT_EQ(io_error(ENOENT).display(), "io error: No such file or directory (os error 2)");
    EXPECT_EQ(io_error(std::make_error_code(std::errc::permission_denied)).display(),
              "io error: Permission denied (os error 13)");
}

}  // namespace
}  // namespace korvane
