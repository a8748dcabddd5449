// PbsOutput: the interpreters of what proxmox-backup-client writes to its standard error
// during a backup: the progress text of a line, the uploaded amount, the snapshot written,
// the signs of a cancel or of lock contention, and the short error text of a failed run.
// ClientOutput reads the stream once, line by line as the backup run receives it, and keeps
// only what the interpreters need, so a client that writes millions of lines costs no more
// memory than one that writes ten. The free functions give the same answers for a whole
// text at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

// The last part of the error text that logs show: at most this many bytes, from a line start
// where there is one.
inline constexpr size_t kClientOutputTailBytes = 16 * 1024;

class ClientOutput {
public:
    // `backup_id` names the snapshot to look for; none is found for a blank one.
    explicit ClientOutput(std::string_view backup_id = {});

    // One line of the stream, without its line feed. Returns the line's progress text
    // (progress_message), a part of `line`.
    std::optional<std::string_view> read_line(std::string_view line);

    // No line has been read: the error text is empty.
    bool empty() const { return lines_ == 0; }
    uint64_t uploaded_bytes() const { return uploaded_; }
    std::optional<std::string> snapshot_time() const;
    // The text contains "cancelled by user".
    bool says_cancelled() const { return says_cancelled_; }
    bool lock_contention() const { return lock_contention_; }
    std::optional<std::string> first_error_line() const { return first_error_; }
    // summarize_stderr of the text read.
    std::optional<std::string> summary() const;
    // The end of the text, each line followed by a line feed; cut at the front to
    // kClientOutputTailBytes with a leading "…" line when longer.
    std::string tail() const;

private:
    void keep_tail(std::string_view line);
    void find_snapshot(std::string_view trimmed_line);

    std::string backup_id_;
    uint64_t lines_ = 0;
    uint64_t uploaded_ = 0;
    std::string snapshot_;
    bool says_cancelled_ = false;
    bool lock_contention_ = false;
    bool ordinary_progress_ = false;  // "Starting backup:" and the like
    std::optional<std::string> first_error_;
    // The text trimmed: its start and the end of its last non-blank byte in the whole text,
    // its first bytes, the first non-blank line (trimmed) and whether there is another.
    uint64_t offset_ = 0;
    uint64_t trimmed_begin_ = 0;
    uint64_t trimmed_end_ = 0;
    std::string head_;
    std::optional<std::string> first_non_blank_;
    bool several_non_blank_ = false;
    std::string tail_;
    bool tail_cut_ = false;
};

// The text shown as progress for one output line, none for lines that report no progress.
std::optional<std::string> progress_message(std::string_view line);
// The largest "uploaded <number> <unit>" amount in bytes; 0 when none.
uint64_t parse_uploaded_bytes(std::string_view text);
// The last YYYY-MM-DDTHH:MM:SS[Z] word on a line naming the backup id, with "Z" ensured.
std::optional<std::string> extract_snapshot_time(std::string_view text, std::string_view backup_id);
bool is_cancelled_outcome(std::string_view text, int exit_code);
// The same judgement from a stream already read.
bool is_cancelled_outcome(const ClientOutput& output, int exit_code);
bool is_lock_contention(std::string_view text);
// The text after "Error:" of the first such line with something after it.
std::optional<std::string> first_error_line(std::string_view text);
// The short error text stored for a failed backup; none for lock contention and for output
// that is only the client's ordinary progress.
std::optional<std::string> summarize_stderr(std::string_view text);

}  // namespace korvane
