/*
 * Reads the installer's waiting result from the data directory, deletes the file and only then
 * judges the text, using the field table at the end to read the JSON.
 */
#include "core/pbs_install_result.h"

#include <unistd.h>

#include <system_error>

#include "core/paths.h"
#include "core/support/files.h"
#include "core/support/text.h"

namespace korvane {

std::optional<PbsInstallResult> take_pbs_install_result() {
    const std::filesystem::path file = data_dir() / kPbsInstallResultFile;
    std::error_code ignored;
    // A path that cannot be examined counts as no result; the error_code overload does not throw.
    if (!std::filesystem::exists(file, ignored)) return std::nullopt;
    auto text = read_text_file(file);
    ::unlink(file.c_str());  // a failure to delete changes nothing for the caller
    if (!text) return std::nullopt;
    auto result = json::read<PbsInstallResult>(*text);
    if (!result) return std::nullopt;
    return *result;
}

}  // namespace korvane

namespace korvane::json {

const Fields<PbsInstallResult>& Record<PbsInstallResult>::fields() {
    // Built on the first call and kept until the process ends, so the returned reference stays
    // valid.
    static const auto f = Fields<PbsInstallResult>("PbsInstallResult")
                              .positional_needed(1)
                              .required("status", &PbsInstallResult::status)
                              .optional("message", &PbsInstallResult::message, Omit::when_none);
    return f;
}

}  // namespace korvane::json
