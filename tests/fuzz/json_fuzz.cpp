// The JSON reader on arbitrary text, as each record that korvane reads from outside: the
// daemon's requests (a profile, the key inputs, a trial login, catalogue, restore and mount
// requests), the store's profile columns, the settings file, the stored repository, and any
// value (as a key file is read). Whatever reads must write back and read
// again as the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/app_settings.h"
#include "core/encryption.h"
#include "core/pbs_repository.h"
#include "core/profile.h"
#include "core/support/json.h"
#include "daemon/requests.h"
#include "tests/fuzz/check.h"

namespace {

using namespace korvane;

template <typename T>
void read_and_round_trip(std::string_view text) {
    auto value = json::read_detailed<T>(text);
    if (!value) {
        // Every error is placed, as serde_json places it.
        FUZZ_CHECK(value.error().placed());
        (void)json::json_error_text(value.error());
        return;
    }
    const std::string compact = json::to_compact(*value);
    auto again = json::read_detailed<T>(compact);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(json::to_compact(*again) == compact);
    auto from_pretty = json::read_detailed<T>(json::to_pretty(*value));
    FUZZ_CHECK(from_pretty.has_value());
    FUZZ_CHECK(json::to_compact(*from_pretty) == compact);
}

// (Iterating a scalar visits the scalar itself.)
bool holds_float(const json::Value& v) {
    if (v.is_number_float()) return true;
    for (const auto& item : v) {
        if (&item != &v && holds_float(item)) return true;
    }
    return false;
}

// Any value. What is JSON is what nlohmann's parser accepts, but for the two limits of ours
// (nesting deeper than 128, numbers past the double range) and its own end at a NUL byte.
// Floats are read as serde_json reads them (not always the nearest double), so only documents
// without one must come back the same.
void read_any(std::string_view text) {
    auto value = json::read_detailed<json::Value>(text);
    if (text.find('\0') == std::string_view::npos) {
        const bool accepted = json::Value::accept(text);
        if (!value) {
            const std::string& reason = value.error().message;
            FUZZ_CHECK(!accepted || reason == "recursion limit exceeded" || reason == "number out of range");
        } else {
            FUZZ_CHECK(accepted);
        }
    }
    if (!value) return;
    (void)key_json_needs_password(*value);
    const std::string compact = json::dump_compact(*value);
    FUZZ_CHECK(!json::dump_pretty(*value).empty());
    if (holds_float(*value)) return;
    auto again = json::read_detailed<json::Value>(compact);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(json::dump_compact(*again) == compact);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    read_and_round_trip<NewProfile>(text);
    read_and_round_trip<Schedule>(text);
    read_and_round_trip<BackupConditions>(text);
    read_and_round_trip<HealthCheck>(text);
    read_and_round_trip<PreBackupConfig>(text);
    read_and_round_trip<PostBackupConfig>(text);
    read_and_round_trip<AppSettings>(text);
    read_and_round_trip<PbsCredentialsJson>(text);
    read_and_round_trip<CreateEncryptionKeyInput>(text);
    read_and_round_trip<ImportEncryptionKeyInput>(text);
    read_and_round_trip<daemon::CredentialVerifyInput>(text);
    read_and_round_trip<daemon::ListCatalogRequest>(text);
    read_and_round_trip<daemon::RestoreArchiveRequest>(text);
    read_and_round_trip<daemon::MountSnapshotRequest>(text);
    read_any(text);
    return 0;
}
