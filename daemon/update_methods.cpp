/*
 * Answers the desktop's update calls from the release check and its state file. An outcome is a
 * variant, and update_check_outcome_json turns the alternative it holds into a JSON object whose
 * kind tells the reader which other key to expect. A failed check is therefore an ordinary reply
 * of kind error, not a D-Bus error.
 */
#include "daemon/update_methods.h"

#include <type_traits>
#include <variant>

#include "core/app_settings.h"
#include "core/support/json.h"
#include "core/updates/update_state.h"

namespace korvane::daemon {

std::string update_check_outcome_json(const UpdateCheckOutcome& outcome) {
    json::Value object = json::Value::object();
    std::visit(
        [&](const auto& variant) {
            using V = std::decay_t<decltype(variant)>;
            if constexpr (std::is_same_v<V, update_outcome::UpToDate>) {
                object["kind"] = "up_to_date";
            } else if constexpr (std::is_same_v<V, update_outcome::UpdateAvailable>) {
                object["kind"] = "update_available";
                object["availability"] = json::to_value(variant.availability);
            } else {
                // Takes the error alternative; a type without a message member would not compile
                // here.
                object["kind"] = "error";
                object["message"] = variant.message;
            }
        },
        outcome);
    return json::dump_compact(object);
}

CallResult check_for_updates_method(std::string_view channel) {
    // Exactly "beta": any other spelling is the stable channel.
    const UpdateChannel chosen = channel == "beta" ? UpdateChannel::beta : UpdateChannel::stable;
    // Without a deadline the check always ends with an outcome.
    const ReleaseCheckResult result = run_release_check(chosen);
    // The fallback covers the empty result that the return type allows.
    return update_check_outcome_json(result ? *result : UpdateCheckOutcome{update_outcome::Error{"timed out"}});
}

CallResult get_update_state_method() { return update_state_json(load_update_state()); }

CallResult dismiss_available_update_method() {
    UpdateState state = load_update_state();
    // Remembers the tag alone, so a later release with another tag does not match it.
    if (state.available) state.dismissed_tag = state.available->tag;
    (void)save_update_state(state);  // a lost dismissal only means one more notice
    return Reply{};
}

}  // namespace korvane::daemon
