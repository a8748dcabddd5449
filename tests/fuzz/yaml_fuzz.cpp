// The YAML reader on arbitrary text, as a profile document (what `profile create --file` and
// `profile import` read) and as any value. Whatever reads must write back as YAML and read again
// as the same value: the writer's quoting must keep every text as it is.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/profile_yaml.h"
#include "core/support/json.h"
#include "core/support/yaml.h"
#include "tests/fuzz/check.h"

namespace {

using namespace korvane;

void read_profile(std::string_view text) {
    auto document = parse_profile_yaml(text);
    if (!document) return;
    (void)validate_profile_yaml(*document);
    const std::string written = yaml::to_yaml(*document);
    auto again = parse_profile_yaml(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(json::to_compact(*again) == json::to_compact(*document));
}

void read_any(std::string_view text) {
    auto value = yaml::read<json::Value>(text);
    if (!value) return;
    const std::string written = yaml::write(*value);
    auto again = yaml::read<json::Value>(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(json::dump_compact(*again) == json::dump_compact(*value));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    read_profile(text);
    read_any(text);
    return 0;
}
