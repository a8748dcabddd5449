// The daemon's interface as callers on a private bus meet it: its introspection, the dispatch
// of calls and their errors, a call that wants no reply, and the JSON arguments.
#include <gio/gio.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/app_settings.h"
#include "core/support/process.h"
#include "tests/helpers/cli_run.h"
#include "tests/helpers/daemon_bus.h"
#include "tests/helpers/sandbox.h"
#include "tests/helpers/test_env.h"

namespace korvane {
namespace {

using testing::BusClient;
using testing::DaemonOnBus;
using testing::PrivateBus;
using testing::run_in_child;
using testing::TempDir;

// The published interface, in order: name(in-args) out, "*" where this build has the body.
const std::vector<std::string> kInterface = {
    "*Version() s",
    "*PbsClientAvailable() b",
    "*HostCliAvailable() b",
    "*ListProfiles() s",
    "*GetProfile(profile_id x) s",
    "*CreateProfile(profile_json s) s",
    "*UpdateProfile(profile_id x, profile_json s) s",
    "*SetProfileEnabled(profile_id x, enabled b) s",
    "*CloneProfile(profile_id x, name s) s",
    "*DeleteProfile(profile_id x)",
    "*ListStatuses() s",
    "*ListRecentActivity(limit u) s",
    "*RunBackup(profile_id x) s",
    "*CancelBackup(profile_id x) b",
    "*CancelAllRunningBackups() u",
    "*VerifyProfileCredentials(input_json s) s",
    "*ListSnapshots(profile_id x) s",
    "*ListCatalog(request_json s) s",
    "*RestoreArchive(request_json s) s",
    "*RunPreflight(profile_id x) s",
    "*RunPreBackup(profile_id x) s",
    "*RunPostBackup(profile_id x) s",
    "*ListRunsForProfile(profile_id x, limit u) s",
    "*ApplyGlobalDefaultsToProfiles() u",
    "*ListEncryptionKeys() s",
    "*CreateEncryptionKey(input_json s) s",
    "*ImportEncryptionKey(input_json s) s",
    "*DeleteEncryptionKey(key_id x)",
    "*MarkEncryptionKeyExported(key_id x)",
    "*ProfilesUsingEncryptionKey(key_id x) s",
    "*ResetAllData()",
    "*GetUpdateState() s",
    "*CheckForUpdates(channel s) s",
    "*DismissAvailableUpdate()",
    "*TogglePauseAllBackups() b",
    "*PauseAllBackups() b",
    "*CompleteOnboarding()",
    "*IsOnboardingCompleted() b",
    "*ListActiveMounts() s",
    "*MountSnapshot(request_json s) s",
    "*UnmountSnapshot(mount_id s) s",
};

// A method reduced to what both the table above and the introspection XML can supply, so the two
// compare field by field. out is empty for a method that returns nothing. built holds the table's
// star and stays false for entries read from XML, so it must not be part of that comparison.
struct Signature {
    std::string name;
    std::vector<std::pair<std::string, std::string>> in;  // name, type
    std::string out;
    bool built = false;
};

Signature parse_signature(const std::string& line) {
    // "*CloneProfile(profile_id x, name s) s" gives the groups "*", "CloneProfile", "profile_id x,
    // name s" and "s".
    static const std::regex form(R"((\*?)(\w+)\(([^)]*)\)(?: (\w))?)");
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, form)) << line;
    // Without an out type, as in DeleteProfile, the fourth group does not take part in the match
    // and converts to an empty string.
    Signature s{m[2], {}, m[4], m[1] == "*"};
    std::stringstream args(m[3]);
    std::string arg;
    // An empty argument list gives no rounds at all. The space after a comma does no harm, because
    // >> skips it before reading the name.
    while (std::getline(args, arg, ',')) {
        std::stringstream words(arg);
        std::string name, type;
        words >> name >> type;
        s.in.emplace_back(name, type);
    }
    return s;
}

// Zero values of the method's in-arguments.
GVariant* zero_args(const Signature& s) {
    // The tuple is returned as a floating reference, so it is meant to be passed straight to a
    // call that takes it over.
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_TUPLE);
    for (const auto& [name, type] : s.in) {
        // The builder call is variadic, so "x" needs a true 64-bit argument; a plain 0 would be
        // passed as an int. These four types cover the table's in-arguments. One with a new type
        // would be left out, and the tuple would no longer fit its method.
        if (type == "x") g_variant_builder_add(&builder, "x", static_cast<gint64>(0));
        if (type == "u") g_variant_builder_add(&builder, "u", 0u);
        if (type == "b") g_variant_builder_add(&builder, "b", FALSE);
        if (type == "s") g_variant_builder_add(&builder, "s", "");
    }
    return g_variant_builder_end(&builder);
}

// Returns standard output followed by standard error, so a caller can look for a reply or an error
// message in one text. The exit code is not looked at, since some of the calls are expected to
// fail.
std::string run_tool(const std::vector<std::string>& argv) {
    ProcessOptions options;
    options.argv = argv;
    options.deadline = std::chrono::seconds(60);
    auto ran = run_process(options);
    EXPECT_TRUE(ran) << argv[0];
    return ran ? ran->stdout_text + ran->stderr_text : std::string();
}

class InterfaceTest : public ::testing::Test {
protected:
    // Gives each call a new bus and daemon in a child process. The sandbox home is entered first,
    // so that both start inside it. The daemon is declared after the bus and is therefore
    // destroyed before it, while its bus still exists.
    void with_daemon(const std::function<void(const PrivateBus&, DaemonOnBus&)>& body) {
        const int status = run_in_child([&] {
            testing::enter_sandbox_home(dir_.path());
            PrivateBus bus;
            DaemonOnBus daemon(bus);
            body(bus, daemon);
        });
        EXPECT_EQ(status, 0);
    }
    TempDir dir_;
};

// Strips leading spaces only; tabs and trailing spaces stay and would make the match below fail. A
// line of nothing but spaces becomes empty, which the caller skips.
std::string trimmed(const std::string& line) {
    const size_t from = line.find_first_not_of(' ');
    return from == std::string::npos ? std::string() : line.substr(from);
}

// Our interface's part of the raw introspection document, read back line by line.
std::vector<Signature> interface_in_xml(const std::string& xml) {
    const std::string open = "<interface name=\"qz.brumewick.korvane.daemon\">";
    const size_t begin = xml.find(open);
    EXPECT_NE(begin, std::string::npos) << xml;
    const size_t end = xml.find("</interface>", begin);
    std::stringstream lines(xml.substr(begin + open.size(), end - begin - open.size()));
    // The patterns fix the attribute order and expect one element to a line, so the raw form of
    // the document is tested along with its content. The longer delimiter re is needed because the
    // patterns contain a parenthesis followed by a quote, which would end a plain raw string.
    static const std::regex method(R"re(<method name="(\w+)">)re");
    static const std::regex in_arg(R"re(<arg type="(\w)" name="(\w+)" direction="in"/>)re");
    static const std::regex out_arg(R"re(<arg type="(\w)" direction="out"/>)re");
    std::vector<Signature> found;
    std::string line;
    std::smatch m;
    while (std::getline(lines, line)) {
        line = trimmed(line);
        if (line.empty()) continue;
        if (std::regex_match(line, m, method)) {
            // Opens a new entry; the argument lines that follow are added to the last one.
            found.push_back(Signature{m[1], {}, "", false});
        } else if (std::regex_match(line, m, in_arg) && !found.empty() && found.back().out.empty()) {
            // The XML has the type before the name, so the groups are swapped here to match the
            // table. An in-argument is accepted only while the method has no out type, so one that
            // follows the out-argument ends up as a failure.
            found.back().in.emplace_back(m[2], m[1]);
        } else if (std::regex_match(line, m, out_arg) && !found.empty() && found.back().out.empty()) {
            found.back().out = m[1];
        } else if (line != "</method>") {
            // Whatever is not a method, an argument in its place or a closing method tag lands
            // here, so a signal, property or annotation in the interface fails the test.
            ADD_FAILURE() << "unexpected line in the interface: " << line;
        }
    }
    return found;
}

TEST_F(InterfaceTest, IntrospectionListsTheTableAndNothingElse) {
    with_daemon([](const PrivateBus&, DaemonOnBus& daemon) {
        auto [reply, error] =
            daemon.client().call("Introspect", nullptr, "org.freedesktop.DBus.Introspectable");
        ASSERT_FALSE(error) << error->message;
        const gchar* xml = nullptr;
        // "&s" borrows the string: xml points into reply, which is therefore released only after
        // the last use of xml below.
        g_variant_get(reply, "(&s)", &xml);

        const std::vector<Signature> found = interface_in_xml(xml);
        // Stops the test on a difference, because the loop indexes both lists with the same i. The
        // comparison goes by position, so the order of the methods counts too.
        ASSERT_EQ(found.size(), kInterface.size());
        for (size_t i = 0; i < kInterface.size(); ++i) {
            const Signature expected = parse_signature(kInterface[i]);
            EXPECT_EQ(found[i].name, expected.name) << "method " << i + 1;
            EXPECT_EQ(found[i].in, expected.in) << expected.name;
            EXPECT_EQ(found[i].out, expected.out) << expected.name;
        }

        // Parsed, the interface has exactly its methods and nothing besides.
        GError* parse_error = nullptr;
        // The line reader above checked the raw text; GLib's own parser now shows that the
        // document is also valid introspection data.
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, &parse_error);
        ASSERT_NE(node, nullptr) << parse_error->message;
        GDBusInterfaceInfo* iface = g_dbus_node_info_lookup_interface(node, "qz.brumewick.korvane.daemon");
        ASSERT_NE(iface, nullptr);
        // methods is an array of pointers that ends in null, which is the layout g_strv_length
        // counts. The literal is the number of lines in kInterface and has to change with the
        // table.
        EXPECT_EQ(g_strv_length(reinterpret_cast<gchar**>(iface->methods)), 41u);
        // GLib may represent an absent list as null or as an array holding only the closing null,
        // so both are accepted here and for signals and annotations.
        EXPECT_TRUE(iface->properties == nullptr || iface->properties[0] == nullptr);
        EXPECT_TRUE(iface->signals == nullptr || iface->signals[0] == nullptr);
        EXPECT_TRUE(iface->annotations == nullptr || iface->annotations[0] == nullptr);
        g_dbus_node_info_unref(node);
        g_variant_unref(reply);

        auto [all, all_error] = daemon.client().call(
            "GetAll", g_variant_new("(s)", "qz.brumewick.korvane.daemon"), "org.freedesktop.DBus.Properties");
        ASSERT_FALSE(all_error) << all_error->message;
        // The reply is a tuple whose first child is the property dictionary. Its entries are
        // counted, because an empty dictionary is the right answer for an interface without
        // properties.
        GVariant* properties = g_variant_get_child_value(all, 0);
        EXPECT_EQ(g_variant_n_children(properties), 0u);
        g_variant_unref(properties);
        g_variant_unref(all);
        // The interface has no property, so a Get for a single name has to end in an error.
        EXPECT_TRUE(daemon.client()
                        .call("Get", g_variant_new("(ss)", "qz.brumewick.korvane.daemon", "Paused"),
                              "org.freedesktop.DBus.Properties")
                        .second);
    });
}

TEST_F(InterfaceTest, CallsReachTheirBodyOrTheLibrarysError) {
    with_daemon([](const PrivateBus& bus, DaemonOnBus& daemon) {
        BusClient& client = daemon.client();
        const std::string address = "--address=" + bus.address();

        // Names match exactly.
        const std::string lower = run_tool({"/usr/bin/busctl", address, "call", "qz.brumewick.korvane.daemon",
                                            "/qz/brumewick/korvane/daemon", "qz.brumewick.korvane.daemon",
                                            "listprofiles"});
        // Only the method's name is looked for, since busctl words its message itself. The exact
        // D-Bus error name is checked through the client in the next step.
        EXPECT_NE(lower.find("listprofiles"), std::string::npos) << lower;
        auto unknown = client.call_error("listprofiles");
        ASSERT_TRUE(unknown);
        EXPECT_EQ(unknown->name, "org.freedesktop.DBus.Error.UnknownMethod");

        // A string where the method takes a 64-bit integer is refused for its type, before any
        // profile is looked up.
        auto mistyped = client.call_error("GetProfile", g_variant_new("(s)", "1"));
        ASSERT_TRUE(mistyped);
        EXPECT_EQ(mistyped->name, "org.freedesktop.DBus.Error.InvalidArgs");

        // 99 has the right type, so this call gets through to the lookup. Its failure comes back
        // as the general Failed error with the message as text.
        const std::string missing = run_tool({"/usr/bin/gdbus", "call", "--address", bus.address(), "--dest",
                                              "qz.brumewick.korvane.daemon", "--object-path",
                                              "/qz/brumewick/korvane/daemon", "--method",
                                              "qz.brumewick.korvane.daemon.GetProfile", "99"});
        EXPECT_NE(missing.find("org.freedesktop.DBus.Error.Failed: profile not found: 99"), std::string::npos)
            << missing;

        // The three tools bring their own D-Bus implementations: busctl uses sd-bus, gdbus uses
        // GLib and dbus-send uses libdbus.
        const std::string listed = run_tool({"/usr/bin/dbus-send", "--bus=" + bus.address(), "--print-reply",
                                             "--type=method_call", "--dest=qz.brumewick.korvane.daemon",
                                             "/qz/brumewick/korvane/daemon",
                                             "qz.brumewick.korvane.daemon.ListProfiles"});
        EXPECT_NE(listed.find("string \"[]\""), std::string::npos) << listed;

        for (const std::string& line : kInterface) {
            const Signature s = parse_signature(line);
            // A starred method has a body that would really run, and ResetAllData is among them,
            // so it is not called here. One without a star gets arguments of the right types, so
            // that a type error cannot take the place of the NotSupported answer.
            if (s.built) continue;
            auto answer = client.call_error(s.name, zero_args(s));
            ASSERT_TRUE(answer) << s.name;
            EXPECT_EQ(answer->name, "org.freedesktop.DBus.Error.NotSupported");
            EXPECT_EQ(answer->message, "the method '" + s.name + "' is not available in this build of korvane-daemon");
        }
        EXPECT_TRUE(client.wait_for_owner("qz.brumewick.korvane.daemon")) << "still serving";
    });
}

TEST_F(InterfaceTest, ACallThatWantsNoReplyRunsAndGetsNone) {
    with_daemon([](const PrivateBus& bus, DaemonOnBus& daemon) {
        ProcessOptions monitor_options;
        // The match rule keeps only messages the daemon sends, so the calls themselves do not
        // appear in the monitor's output.
        monitor_options.argv = {"/usr/bin/dbus-monitor", "--address", bus.address(),
                                "sender='qz.brumewick.korvane.daemon'"};
        testing::WatchedProcess monitor(monitor_options);
        // The monitor has to be on the bus before the call goes out, or an answer could pass
        // unseen and the test would prove nothing.
        ASSERT_TRUE(monitor.wait_for_output("NameAcquired")) << monitor.output();

        const std::string sent = run_tool({"/usr/bin/busctl", "--address=" + bus.address(), "--expect-reply=no",
                                           "call", "qz.brumewick.korvane.daemon", "/qz/brumewick/korvane/daemon",
                                           "qz.brumewick.korvane.daemon", "TogglePauseAllBackups"});
        EXPECT_EQ(sent, "");
        // Without a reply there is nothing to wait on, so the effect is polled for in the settings
        // file, for up to 20 seconds. The test process shares the daemon's sandbox home and reads
        // the same file.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!load_app_settings().tray.pause_all_backups && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(load_app_settings().tray.pause_all_backups);

        // The one answer the daemon sends is this call's.
        EXPECT_TRUE(daemon.client().call_bool("PauseAllBackups"));
        ASSERT_TRUE(monitor.wait_for_output("method return")) << monitor.output();
        const std::string seen = monitor.output();
        // Both searches find the same place only if there is one method return. A second one would
        // be an answer to the toggle.
        EXPECT_EQ(seen.find("method return"), seen.rfind("method return")) << seen;
        EXPECT_EQ(seen.find("error "), std::string::npos) << seen;
    });
}

TEST_F(InterfaceTest, AJsonArgumentThatDoesNotReadStoresNothing) {
    with_daemon([](const PrivateBus&, DaemonOnBus& daemon) {
        BusClient& client = daemon.client();
        // The column is where reading stopped: {} closes at column 2, and {"name":"a"} is 12
        // characters long. Only the first missing field is named, so {} reports name although
        // enabled is missing as well.
        const std::vector<std::pair<std::string, std::string>> cases = {
            {"{}", "missing field `name` at line 1 column 2"},
            {R"({"name":"a"})", "missing field `enabled` at line 1 column 12"},
            {"", "EOF while parsing a value at line 1 column 0"},
        };
        for (const auto& [document, message] : cases) {
            auto answer = client.call_error("CreateProfile", g_variant_new("(s)", document.c_str()));
            ASSERT_TRUE(answer) << document;
            EXPECT_EQ(answer->name, "org.freedesktop.DBus.Error.Failed");
            EXPECT_EQ(answer->message, message);
        }
        // All the documents were refused, so the list must still be empty.
        EXPECT_EQ(client.call_text("ListProfiles"), "[]");
    });
}

// The version as plain text, and whether the two programs answer, as the machine has them.
TEST_F(InterfaceTest, EnvironmentMethodsAnswerWhatTheMachineHas) {
    const std::string client = (testing::standins_dir() / "proxmox-backup-client").string();
    const std::string cli = testing::cli_program_path().string();
    struct Case {
        std::string pbs_client;
        std::string korvane_cli;
        bool answers;
    };
    // In the second case one path is an existing directory and the other does not exist, so a path
    // that exists but is not a program must also count as unavailable.
    for (const Case& c : {Case{client, cli, true}, Case{dir_.path().string(), "/nonexistent/korvane-cli", false}}) {
        const int status = run_in_child([&] {
            testing::enter_sandbox_home(dir_.path());
            // Flatpak sets this variable inside its sandbox, so it is removed to keep the answers
            // the same wherever the tests run.
            unsetenv("FLATPAK_ID");
            PrivateBus bus;
            // The two programs are given in the daemon's environment, which is fixed when it
            // starts. Each case therefore needs a daemon of its own, and with_daemon, which passes
            // no environment, does not fit.
            DaemonOnBus daemon(bus, {{"KORVANE_PBS_CLIENT", c.pbs_client}, {"KORVANE_CLI", c.korvane_cli}});
            EXPECT_EQ(daemon.client().call_text("Version"), "1.0.2");
            EXPECT_EQ(daemon.client().call_bool("PbsClientAvailable"), c.answers) << c.pbs_client;
            EXPECT_EQ(daemon.client().call_bool("HostCliAvailable"), c.answers) << c.korvane_cli;
        });
        EXPECT_EQ(status, 0);
    }
}

TEST_F(InterfaceTest, SettingsSwitchesFollowTheFile) {
    with_daemon([](const PrivateBus&, DaemonOnBus& daemon) {
        BusClient& client = daemon.client();
        EXPECT_FALSE(client.call_bool("PauseAllBackups"));
        // The toggle returns the new value, and PauseAllBackups only reads it. The calls alternate
        // to show that each answer agrees with what was stored before.
        EXPECT_TRUE(client.call_bool("TogglePauseAllBackups"));
        EXPECT_TRUE(std::filesystem::is_regular_file(app_settings_path()));
        EXPECT_TRUE(client.call_bool("PauseAllBackups"));
        EXPECT_FALSE(client.call_bool("TogglePauseAllBackups"));
        EXPECT_FALSE(client.call_bool("PauseAllBackups"));

        EXPECT_FALSE(client.call_bool("IsOnboardingCompleted"));
        // Completing twice is allowed: the second call must succeed as well and leave the value
        // set.
        for (int i = 0; i < 2; ++i) EXPECT_FALSE(client.call_error("CompleteOnboarding"));
        EXPECT_TRUE(client.call_bool("IsOnboardingCompleted"));

        // A settings file that cannot be replaced: the toggle reports the save's error and the
        // switch keeps its value.
        std::filesystem::remove(app_settings_path());
        // A directory now stands where the file was, so a save cannot put a file in its place. The
        // file has to be removed first, because a directory cannot be created over it.
        std::filesystem::create_directories(app_settings_path());
        // The same save is made to fail in this process to get the expected message, so the
        // system's wording need not be written into the test.
        const std::string save_error = save_app_settings(AppSettings{}).error().display();
        auto refused = client.call_error("TogglePauseAllBackups");
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->name, "org.freedesktop.DBus.Error.Failed");
        EXPECT_EQ(refused->message, save_error);
        // The switch was last turned off, so false is the value it had before. A toggle that
        // changed its state in memory before the save failed would answer true here.
        EXPECT_FALSE(client.call_bool("PauseAllBackups"));
    });
}

}  // namespace
}  // namespace korvane
