/*
 * Fills a NewProfile with fixed settings and returns it by value, so a test can change fields
 * without affecting others.
 */
#include "tests/helpers/sample_profile.h"

namespace korvane::testing {

NewProfile sample_profile(const std::string& name) {
    NewProfile p;
    p.name = name;
    p.enabled = true;
    p.repository = R"({"user":"backup@pbs","host":"pbs.lan","token":"","datastore":"store1"})";
    p.backup_id = "pc1";
    p.paths = {"/srv"};
    p.schedule.type = ScheduleType::daily;
    return p;
}

}  // namespace korvane::testing
