/*
 * Turns events into single text lines and writes them to one process-wide destination. A filter is
 * parsed from comma-separated directives and installed together with the stream and colour choice
 * in a shared writer. Each write then takes the writer's lock, asks the filter, formats the line
 * and flushes it. Until something is installed, events are dropped.
 */
#include "core/support/log.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <optional>

#include "core/support/text.h"

namespace korvane::log {
namespace {

int verbosity(Level level) {
    switch (level) {
        case Level::Error: return 1;
        case Level::Warn: return 2;
        case Level::Info: return 3;
        case Level::Debug: return 4;
        case Level::Trace: return 5;
    }
    return 5;
}

// The index in kWords is the verbosity, so the words must stay in the order verbosity() uses.
// "warn" gives 2 and so does "2"; "10" gives nothing, and add() then reads it as a target.
std::optional<int> parse_verbosity(std::string_view word) {
    static constexpr std::string_view kWords[] = {"off", "error", "warn", "info", "debug", "trace"};
    for (int i = 0; i < 6; ++i) {
        if (equals_ignore_ascii_case(word, kWords[i])) return i;
    }
    if (word.size() == 1 && word[0] >= '0' && word[0] <= '5') return word[0] - '0';
    return std::nullopt;
}

bool is_target_char(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':' || c == '-';
}

const char* level_text(Level level) {
    switch (level) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        // The leading space pads the level to five columns, so targets line up.
        case Level::Info: return " INFO";
        case Level::Warn: return " WARN";
        case Level::Error: return "ERROR";
    }
    return "";
}

const char* level_colour(Level level) {
    switch (level) {
        case Level::Trace: return "\x1b[35m";
        case Level::Debug: return "\x1b[34m";
        case Level::Info: return "\x1b[32m";
        case Level::Warn: return "\x1b[33m";
        case Level::Error: return "\x1b[31m";
    }
    return "";
}

bool is_control(char c) {
    // Compared as unsigned: where char is signed, UTF-8 bytes from 0x80 up would be negative and
    // count as control characters.
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
}

// Control characters never reach the output raw: a line stays one line, and text from
// other programs cannot drive the terminal.
void append_escaped_control(std::string& out, char c) {
    switch (c) {
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        default: break;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    const auto b = static_cast<unsigned char>(c);
    out += "\\u{";
    if (b >= 0x10) out += kHex[b >> 4];
    out += kHex[b & 0xF];
    out += '}';
}

void append_message(std::string& out, std::string_view message) {
    for (char c : message) {
        if (is_control(c)) {
            append_escaped_control(out, c);
        } else {
            out += c;
        }
    }
}

void append_value(std::string& out, std::string_view value) {
    // An empty value is written as "" so that it stays visible after the equals sign.
    bool quote = value.empty();
    for (char c : value) quote = quote || c == ' ' || c == '"' || is_control(c);
    if (!quote) {
        out += value;
        return;
    }
    out += '"';
    for (char c : value) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (is_control(c)) {
            append_escaped_control(out, c);
        } else {
            out += c;
        }
    }
    out += '"';
}

// The mutex guards all the other fields; every reader and writer of them locks it first.
struct Writer {
    std::mutex mutex;
    bool installed = false;
    Filter filter;
    std::FILE* out = nullptr;
    bool colour = false;
};

Writer& writer() {
    static Writer* instance = new Writer;  // never destroyed: threads may log during exit
    return *instance;
}

bool colour_wanted(std::FILE* out) {
    const char* no_color = std::getenv("NO_COLOR");
    // An empty NO_COLOR counts as unset.
    if (no_color != nullptr && no_color[0] != '\0') return false;
    return isatty(fileno(out)) == 1;
}

}  // namespace

Filter Filter::parse(std::string_view directives) {
    Filter filter;
    filter.add(directives);
    return filter;
}

void Filter::add(std::string_view directives) {
    while (!directives.empty()) {
        const size_t comma = directives.find(',');
        std::string_view item = directives.substr(0, comma);
        // The last item needs its own case: npos + 1 wraps to 0, so substr would return the same
        // text again and the loop would not end.
        directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
        if (item.empty()) continue;

        Directive directive;
        if (auto global = parse_verbosity(item)) {
            directive = {std::string(), *global};
        } else {
            const size_t eq = item.find('=');
            const std::string_view target = item.substr(0, eq);
            std::optional<int> level = 5;  // a target alone, or "target=", enables everything
            // "db=debug" gives 4, "db=" keeps 5, and "db=loud" gives no level, so the directive is
            // skipped below.
            if (eq != std::string_view::npos && eq + 1 < item.size()) level = parse_verbosity(item.substr(eq + 1));
            bool valid_target = !target.empty();
            for (char c : target) valid_target = valid_target && is_target_char(c);
            if (!level || !valid_target) continue;
            directive = {std::string(target), *level};
        }

        bool replaced = false;
        for (auto& existing : directives_) {
            // A later directive for the same target replaces the earlier one, so targets stay
            // unique and enabled() never has to break a tie.
            if (existing.target == directive.target) {
                existing.verbosity = directive.verbosity;
                replaced = true;
            }
        }
        if (!replaced) directives_.push_back(std::move(directive));
    }
}

bool Filter::enabled(Level level, std::string_view target) const {
    const Directive* best = nullptr;
    for (const auto& directive : directives_) {
        // The default's empty target is a prefix of everything but loses to any longer match. With
        // "warn,korvane=debug", a debug event of "korvane::store" passes (4 <= 4), while an info
        // event of "other" does not (3 > 2).
        if (!target.starts_with(directive.target)) continue;
        if (best == nullptr || directive.target.size() > best->target.size()) best = &directive;
    }
    return best != nullptr && verbosity(level) <= best->verbosity;
}

std::string format_line(Timestamp time, Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool colour) {
    std::string line;
    line.reserve(64 + message.size());
    if (colour) line += "\x1b[2m";
    line += format_micros_time(time);
    if (colour) line += "\x1b[0m";
    line += ' ';
    if (colour) line += level_colour(level);
    line += level_text(level);
    if (colour) line += "\x1b[0m";
    line += ' ';
    append_message(line, target);
    line += ": ";
    append_message(line, message);
    for (const Field& field : fields) {
        line += ' ';
        append_message(line, field.name);
        line += '=';
        append_value(line, field.value);
    }
    return line;
}

void install(Filter filter, std::FILE* out, bool colour) {
    Writer& w = writer();
    std::lock_guard lock(w.mutex);
    w.filter = std::move(filter);
    w.out = out;
    w.colour = colour;
    // A null stream counts as not installed, so write() never passes one to fwrite.
    w.installed = out != nullptr;
}

void uninstall() {
    Writer& w = writer();
    // Waits for a line being written to finish, so the caller may close its stream once this
    // returns.
    std::lock_guard lock(w.mutex);
    w.installed = false;
    w.out = nullptr;
}

void init(std::string_view extra_directives) {
    const char* env = std::getenv("KORVANE_LOG");
    Filter filter = Filter::parse(env != nullptr ? env : "");
    // Tested before the extra directives are added; otherwise they would make the filter non-empty
    // and the error default would be lost.
    if (filter.empty()) filter.add("error");
    // Added last, so an extra directive overrides one from the environment with the same target.
    filter.add(extra_directives);
    install(std::move(filter), stdout, colour_wanted(stdout));
}

bool enabled(Level level, std::string_view target) {
    Writer& w = writer();
    std::lock_guard lock(w.mutex);
    // Only a snapshot, useful for skipping costly preparation; write() checks again under its own
    // lock.
    return w.installed && w.filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    Writer& w = writer();
    std::lock_guard lock(w.mutex);
    if (!w.installed || !w.filter.enabled(level, target)) return;
    // The time is read under the lock, so lines are stamped in the order they are written.
    std::string line = format_line(system_now(), level, target, message, fields, w.colour);
    line += '\n';
    // One call per line, flushed at once, so that lines of different threads never mix and
    // stay in order with the program's other output on the same stream.
    std::fwrite(line.data(), 1, line.size(), w.out);
    std::fflush(w.out);
}

}  // namespace korvane::log
