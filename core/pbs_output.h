// PbsOutput: the interpreters of what proxmox-backup-client writes to its standard error
// during a backup: the progress text of a line, the uploaded amount, the snapshot written,
// the signs of a cancel or of lock contention, and the short error text of a failed run. They
// are pure functions of their input; the backup run feeds them the client's output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

// The text shown as progress for one output line, none for lines that report no progress.
std::optional<std::string> progress_message(std::string_view line);
// The largest "uploaded <number> <unit>" amount in bytes; 0 when none.
uint64_t parse_uploaded_bytes(std::string_view text);
// The last YYYY-MM-DDTHH:MM:SS[Z] word on a line naming the backup id, with "Z" ensured.
std::optional<std::string> extract_snapshot_time(std::string_view text, std::string_view backup_id);
bool is_cancelled_outcome(std::string_view text, int exit_code);
bool is_lock_contention(std::string_view text);
// The text after "Error:" of the first such line with something after it.
std::optional<std::string> first_error_line(std::string_view text);
// The short error text stored for a failed backup; none for lock contention and for output
// that is only the client's ordinary progress.
std::optional<std::string> summarize_stderr(std::string_view text);

}  // namespace korvane
