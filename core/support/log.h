// Log: structured events (level, target, message, named fields) written as one line each to
// standard output. Which events are written is decided by a filter in the usual
// "target=level,..." form read from KORVANE_LOG: a directive's target matches an event's target
// by prefix, the longest matching directive wins, a bare level sets the default, and with
// KORVANE_LOG unset (or empty, or without one valid directive) only errors are written.
// Colours only on a terminal; NO_COLOR turns them off.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/support/time.h"

namespace korvane::log {

enum class Level { Trace, Debug, Info, Warn, Error };

struct Field {
    std::string name;
    std::string value;
};

// Installs the writer. `extra_directives` are added after those of KORVANE_LOG (the daemon
// passes "korvane=info"). Calling it again replaces the filter. Without a call, nothing is
// written.
void init(std::string_view extra_directives = {});

// Filter decisions, usable without init (tests).
class Filter {
public:
    // Parses "target=level,level,target2=level"; malformed directives are skipped.
    static Filter parse(std::string_view directives);
    bool enabled(Level level, std::string_view target) const;
    void add(std::string_view directives);
    // True when no directive was read; init() then lets errors through.
    bool empty() const { return directives_.empty(); }

private:
    struct Directive {
        std::string target;  // empty: the default
        int verbosity;       // 0 off, 1 error, 2 warn, 3 info, 4 debug, 5 trace
    };
    std::vector<Directive> directives_;
};

// The writer that init() installs, with the destination and the colour choice given by the
// caller (tests write to a file or a pipe). `out` must outlive the installation.
void install(Filter filter, std::FILE* out, bool colour);
// Drops every event until the next init() or install().
void uninstall();

// One event as it is written, without the line end.
std::string format_line(Timestamp time, Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool colour);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    write(Level::Trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    write(Level::Debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    write(Level::Info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    write(Level::Warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    write(Level::Error, target, message, fields);
}

}  // namespace korvane::log
