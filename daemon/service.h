// Service: the daemon on the session bus. One table lists the 41 methods of the interface
// qz.brumewick.korvane.daemon in their published order, each with its in-arguments, its one
// out type and its body; the interface description that GDBus introspects and checks calls
// against is built from that table in code (out arguments carry no name). GDBus delivers each
// call on the bus thread, which hands it to a thread of its own; that thread runs the body and
// answers through the invocation, so a slow call never holds up another. GDBus itself answers
// unknown members, arguments of the wrong type and the standard interfaces (Peer,
// Introspectable, Properties).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "daemon/call.h"
#include "daemon/state.h"

typedef struct _GVariant GVariant;

namespace korvane::daemon {

inline constexpr const char* kBusName = "qz.brumewick.korvane.daemon";
inline constexpr const char* kInterfaceName = "qz.brumewick.korvane.daemon";
inline constexpr const char* kObjectPath = "/qz/brumewick/korvane/daemon";

// The arguments of one call, already checked by GDBus against the method's in-arguments.
class CallArgs {
public:
    explicit CallArgs(GVariant* parameters) : parameters_(parameters) {}
    int64_t i64(size_t index) const;
    uint32_t u32(size_t index) const;
    bool boolean(size_t index) const;
    std::string text(size_t index) const;

private:
    GVariant* parameters_;
};

using MethodBody = std::function<CallResult(DaemonService&, const CallArgs&)>;

struct InArg {
    const char* name;
    const char* type;  // one D-Bus type letter
};

struct Method {
    const char* name;
    std::vector<InArg> in;
    const char* out;  // one D-Bus type letter, or "" for an empty reply
    MethodBody body;  // empty: not part of this build, answered NotSupported
};

const std::vector<Method>& method_table();

// Runs a body as the bus thread's helper does: a body that throws answers Failed with its
// text, a method without a body NotSupported.
CallResult run_method(const Method& method, DaemonService& service, const CallArgs& args);

// Why the daemon could not come onto the bus. `context` is false when the session bus
// address itself was unusable: then the library's text stands alone.
struct BusStartError {
    bool context = true;
    std::string cause;
};

// Connects to the session bus, serves the interface at kObjectPath and requests kBusName
// (allow replacement, replace an owner that allows it, do not queue). Calls are served from
// the default main context once serve_forever runs.
tl::expected<void, BusStartError> start_bus_service(std::shared_ptr<DaemonService> service);
// Runs the bus thread's loop on the calling thread; never returns.
[[noreturn]] void serve_forever();

}  // namespace korvane::daemon
