// Files: whole-file reads and replacements that every file of the program shares. A
// replacement goes through a temporary file in the same directory and a rename, so a reader
// sees the old content or the new one, never a part.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace korvane {

// The whole file, or the io error that stopped the read (missing, a directory, unreadable).
Result<std::string> read_whole_file(const std::filesystem::path& path);
// The same for a file that must hold UTF-8 text; other bytes are the io error "stream did not
// contain valid UTF-8", never a half-read text.
Result<std::string> read_text_file(const std::filesystem::path& path);

// What replace_file does with a symbolic link at the path.
enum class LinkAtPath {
    follow,   // the file it names is replaced; the link keeps pointing there
    replace,  // the link itself gives way to the new file; what it named stays untouched
};

// Replaces the file's content. The replacement keeps the owner and mode of the file it replaces
// (root saving for --user must not take a file from its user).
Result<void> replace_file(const std::filesystem::path& path, std::string_view content,
                          LinkAtPath link = LinkAtPath::follow);

// Writes a file that is the owner's only from its first byte: created 0600, an existing one
// narrowed to 0600 before anything is written; a symbolic link or a non-regular entry at the
// path is refused. With `exclusive`, any existing entry is refused.
Result<void> write_private_file(const std::filesystem::path& path, std::string_view content, bool exclusive = false);

}  // namespace korvane
