// A profile for tests that only need one to exist: daily, one path, a repository without a
// token on host pbs.lan.
#pragma once

#include <string>

#include "core/profile.h"

namespace korvane::testing {

NewProfile sample_profile(const std::string& name);

}  // namespace korvane::testing
