// The key methods end to end: the built daemon on a private bus making and checking key files
// with the stand-in client and the real `script`, the store, the key directory and the secret
// store read back by the test, and everything that left the processes searched for passwords.
#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/db.h"
#include "core/encryption.h"
#include "core/paths.h"
#include "core/profile.h"
#include "core/secrets.h"
#include "core/support/json.h"
#include "tests/helpers/cli_run.h"
#include "tests/helpers/daemon_bus.h"
#include "tests/helpers/key_world.h"
#include "tests/helpers/sample_profile.h"
#include "tests/helpers/test_env.h"

namespace fs = std::filesystem;

namespace korvane {
namespace {

using testing::BusClient;
using testing::DaemonOnBus;
using testing::eventually;
using testing::KeyWorld;
using testing::PrivateBus;
using testing::run_in_child;
using testing::write_file;

constexpr const char* kPassword = "correct horse battery";
constexpr const char* kImportPassword = "imported staple 42";

// g_variant_new returns a floating reference, so an argument is built anew for each call and not
// kept for a second one.
GVariant* text_arg(const std::string& text) { return g_variant_new("(s)", text.c_str()); }
// g_variant_new is variadic and reads a 64-bit value for "x", so the argument must be passed in
// exactly that type.
GVariant* id_arg(int64_t id) { return g_variant_new("(x)", static_cast<gint64>(id)); }

// Text that cannot be read as JSON gives a default value instead of an exception, and the checks
// on its fields then fail in the test that asked.
json::Value parsed(const std::string& text) { return json::read_or<json::Value>(text, json::Value()); }

// Returns the message of a call that is expected to fail. A call that succeeds gives "(no error)",
// so the caller's comparison fails with readable text, and the D-Bus error name is checked here
// once for all callers.
std::string failure(BusClient& client, const std::string& method, GVariant* args) {
    auto error = client.call_error(method, args);
    if (!error) return "(no error)";
    EXPECT_EQ(error->name, "org.freedesktop.DBus.Error.Failed") << method;
    return error->message;
}

// Written out by hand so that the order of the fields and the length of the text are fixed: the
// parse errors expected below name a column. Both values go through the JSON writer, which quotes
// and escapes them.
std::string create_input(const std::string& name, const std::string& password) {
    return R"({"name":)" + json::dump_compact(json::Value(name)) + R"(,"password":)" +
           json::dump_compact(json::Value(password)) + "}";
}

// Writes to the store directly, not through the daemon, so a test can set up assignments without
// depending on the profile methods.
int64_t insert_profile(const std::string& name, std::optional<int64_t> key_id) {
    NewProfile p = testing::sample_profile(name);
    p.encryption_key_id = key_id;
    return Store::open().value().insert_profile(p).value().id;
}

// The keys' names and files as the store and the key directory hold them.
std::vector<std::string> stored_keys() {
    std::vector<std::string> names;
    auto store = Store::open().value();
    const std::vector<EncryptionKeyInfo> keys = store.list_encryption_keys().value();
    for (const EncryptionKeyInfo& key : keys) {
        names.push_back(key.name + " " + key.key_file);
    }
    return names;
}

std::vector<std::string> key_directory() {
    std::vector<std::string> files;
    const fs::path dir = data_dir() / "encryption-keys";
    // Before the first key is made the directory may not exist, which counts as holding no files.
    if (!fs::exists(dir)) return files;
    for (const auto& entry : fs::directory_iterator(dir)) files.push_back(entry.path().filename());
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    std::sort(files.begin(), files.end());
    return files;
}

// Runs a test body against a daemon of its own in a child process, so that the environment set
// here does not reach other tests. After the body, the texts that left the processes are searched
// for both passwords, which makes every test using this helper a leak test too. The child's status
// is what the parent judges it by.
void with_daemon(const std::function<void(KeyWorld&, DaemonOnBus&)>& body) {
    const int status = run_in_child([&] {
        KeyWorld world;
        // Only pbs.lan answers; it keeps its datastore in the world.
        setenv("KORVANE_STANDIN_SERVER", "pbs.lan", 1);
        // The environment is set before the bus and the daemon are started, since a running
        // process does not see later changes made here.
        setenv("KORVANE_STANDIN_DATASTORE", (world.root() / "datastore").c_str(), 1);
        setenv("LANGUAGE", "en", 1);
        // Declared after the world and before the daemon: destruction runs in reverse, so the
        // daemon goes first, then its bus, then the files both worked on.
        PrivateBus bus;
        // Key commands wait while this file exists.
        DaemonOnBus daemon(bus,
                           {{"KORVANE_LOG", "trace"}, {"KORVANE_STANDIN_KEY_HOLD", (world.root() / "hold").string()}});
        body(world, daemon);
        // Gathered while the daemon object still exists, as its output is read through it. The
        // daemon logs at trace level, so the search covers its most detailed log.
        const std::string outside = world.outside_texts() + daemon.process().output() + daemon.process().errors();
        for (const char* password : {kPassword, kImportPassword}) {
            EXPECT_EQ(outside.find(password), std::string::npos) << password;
        }
    });
    EXPECT_EQ(status, 0);
}

TEST(KeyMethodsTest, CreateAndImportAnswerTheStoredRecordAndFailuresStoreNothing) {
    with_daemon([](KeyWorld& world, DaemonOnBus& daemon) {
        BusClient& client = daemon.client();
        // The name is sent with a space on each side and is expected back without them.
        const json::Value made = parsed(client.call_text(
            "CreateEncryptionKey", text_arg(R"({"name":" Main ","password":")" + std::string(kPassword) +
                                            R"(","password_hint":"the usual"})")));
        ASSERT_TRUE(made.is_object());
        EXPECT_EQ(made.value("name", std::string()), "Main");
        EXPECT_EQ(made.value("key_file", std::string()), "encryption-keys/1.json");
        EXPECT_EQ(made.value("password_hint", std::string()), "the usual");
        // The fallback here and on the next line is the opposite of what is expected, so a field
        // left out of the answer fails the check instead of passing by default.
        EXPECT_TRUE(made.value("password_configured", false));
        EXPECT_FALSE(made.value("in_use", true));
        EXPECT_TRUE(made.contains("fingerprint"));
        // Fields without a value are left out of the answer, not sent as null.
        for (const char* absent : {"last_exported_at", "profiles_using", "profile_usage"}) {
            EXPECT_FALSE(made.contains(absent)) << absent;
        }
        // The secret store files the password under the key's id, and the test reads it back from
        // its own process.
        EXPECT_EQ(lookup_encryption_password(1).value(), kPassword);

        const fs::path source = world.make_key("old", kImportPassword);
        // The input ends in two spaces after the closing brace. Trailing blanks are accepted,
        // unlike the trailing "x" in the failing cases below.
        const std::string import = R"({"name":"Old","source_path":)" +
                                   json::dump_compact(json::Value(source.string())) + R"(,"password":")" +
                                   kImportPassword + R"("}  )";
        const json::Value imported = parsed(client.call_text("ImportEncryptionKey", text_arg(import)));
        EXPECT_EQ(imported.value("id", int64_t{0}), 2);
        EXPECT_FALSE(imported.contains("password_hint"));
        EXPECT_EQ(lookup_encryption_password(2).value(), kImportPassword);

        // The same key file that was just imported with success, so the password is the one thing
        // that can make this import fail.
        const std::string wrong_import = R"({"name":"Other","source_path":)" +
                                         json::dump_compact(json::Value(source.string())) +
                                         R"(,"password":"not the password"})";
        struct Case {
            const char* method;
            std::string input;
            std::string message;
        };
        // The columns follow from the length of the input. {"name":"X"} has 12 characters, and the
        // missing field is reported at the last of them. With the password the object has 47, so
        // the missing source_path is reported at column 47 and an appended "x" is the 48th. "mAIN"
        // clashes with the stored "Main" because names are compared without regard to case, and
        // the message repeats the name as it was sent. "seven77" has 7 characters, one under the
        // minimum.
        const std::vector<Case> cases = {
            {"CreateEncryptionKey", R"({"name":"X"})", "missing field `password` at line 1 column 12"},
            {"CreateEncryptionKey", create_input("X", kPassword) + "x", "trailing characters at line 1 column 48"},
            {"ImportEncryptionKey", create_input("X", kPassword), "missing field `source_path` at line 1 column 47"},
            {"CreateEncryptionKey", create_input("mAIN", kPassword),
             "pbs command failed: an encryption key named «mAIN» already exists — choose another name or delete the "
             "existing key"},
            {"CreateEncryptionKey", create_input("Short", "seven77"),
             "pbs command failed: encryption password must be at least 8 characters"},
            {"ImportEncryptionKey", wrong_import, "pbs command failed: encryption password is incorrect"},
        };
        for (const Case& c : cases) {
            EXPECT_EQ(failure(client, c.method, text_arg(c.input)), c.message) << c.input;
        }
        // The two keys made before the failing cases are still the only ones, in the store and on
        // disk, so no failure left a record or a file behind.
        EXPECT_EQ(stored_keys(),
                  (std::vector<std::string>{"Main encryption-keys/1.json", "Old encryption-keys/2.json"}));
        EXPECT_EQ(key_directory(), (std::vector<std::string>{"1.json", "2.json"}));
    });
}

TEST(KeyMethodsTest, DeleteRefusesAnAssignedKeyAndRemovesAnUnusedOneWhole) {
    with_daemon([](KeyWorld&, DaemonOnBus& daemon) {
        BusClient& client = daemon.client();
        const int64_t used = parsed(client.call_text("CreateEncryptionKey", text_arg(create_input("Used", kPassword))))
                                 .value("id", int64_t{0});
        const int64_t spare =
            parsed(client.call_text("CreateEncryptionKey", text_arg(create_input("Spare", kPassword))))
                .value("id", int64_t{0});
        // A reply without an id reads as 0, so a spare key that was not created stops the test
        // here.
        ASSERT_GT(spare, used);

        EXPECT_FALSE(client.call_error("MarkEncryptionKeyExported", id_arg(spare)));
        // Marking an export answers with no data, so its effect is read from the store.
        EXPECT_TRUE(Store::open().value().get_encryption_key(spare).value().last_exported_at);
        EXPECT_EQ(failure(client, "MarkEncryptionKeyExported", id_arg(99)),
                  "pbs command failed: encryption key not found: 99");

        // A key lives in three places: its record, its file and its password. The checks below
        // look at each of them, and at the other key, which must stay as it was.
        EXPECT_FALSE(client.call_error("DeleteEncryptionKey", id_arg(spare)));
        EXPECT_EQ(stored_keys(), (std::vector<std::string>{"Used encryption-keys/1.json"}));
        EXPECT_EQ(key_directory(), (std::vector<std::string>{"1.json"}));
        EXPECT_FALSE(lookup_encryption_password(spare).value());

        // Inserted as beta, then Alpha, but expected as Alpha, beta: the answer is sorted by name,
        // not by insertion. The profile without a key must not appear.
        insert_profile("beta", used);
        insert_profile("Alpha", used);
        insert_profile("Plain", std::nullopt);
        EXPECT_EQ(client.call_text("ProfilesUsingEncryptionKey", id_arg(used)), R"(["Alpha","beta"])");
        // An unknown key is not an error for this query, while marking or deleting one is.
        EXPECT_EQ(client.call_text("ProfilesUsingEncryptionKey", id_arg(99)), "[]");
        EXPECT_EQ(failure(client, "DeleteEncryptionKey", id_arg(used)),
                  "pbs command failed: encryption key is still used by encrypted backups or assigned to a profile");
        EXPECT_EQ(failure(client, "DeleteEncryptionKey", id_arg(99)),
                  "pbs command failed: encryption key not found: 99");
        // The refused deletion must come before any removal: record, file and password are all
        // still there.
        EXPECT_EQ(stored_keys(), (std::vector<std::string>{"Used encryption-keys/1.json"}));
        EXPECT_TRUE(lookup_encryption_password(used).value());
    });
}

// A profile on `host` backing up the world's documents, with its token in the secret store.
int64_t server_profile(const KeyWorld& world, const std::string& name, const std::string& host,
                       std::optional<int64_t> key_id) {
    write_file(world.root() / "Documents/report.txt", "quarterly");
    NewProfile p = testing::sample_profile(name);
    p.repository = "backup@pbs@" + host + "!korvane=token-secret@store1";
    // Every profile gets a backup id of its own on the one datastore, so its snapshots can be told
    // from those of the other profiles.
    p.backup_id = name + "-pc";
    p.paths = {(world.root() / "Documents").string()};
    p.encryption_key_id = key_id;
    return Store::open().value().insert_profile(p).value().id;
}

// Changes the assignment alone, by SQL. Snapshots already made stay encrypted with the earlier
// key, which is how a profile comes to count for two keys.
void set_key(int64_t profile_id, std::optional<int64_t> key_id) {
    auto store = Store::open().value();
    ASSERT_TRUE(
        store.connection().execute("UPDATE profiles SET encryption_key_id = ?1 WHERE id = ?2", {key_id, profile_id}));
}

// Runs a real backup through the command line, so the snapshot carries the fingerprint of the key
// assigned at that moment. The assertion ends this function only; the calling test goes on.
void back_up(const std::string& name) {
    const testing::Ran ran = testing::korvane_cli({"backup", name});
    ASSERT_EQ(ran.status, 0) << ran.err;
}

// Each key's name with its usage, "profile:assigned/count" entries, and its in_use flag.
std::vector<std::string> usage_of(const std::string& listing) {
    std::vector<std::string> rows;
    for (const json::Value& key : parsed(listing)) {
        std::string row = key.value("name", std::string()) + " [";
        // A key without usage has neither list in the listing, so both default to empty arrays and
        // the row reads "spare [] [] free". In an entry "a" stands for assigned and "-" for not
        // assigned: "Mixed:-1" is one snapshot without an assignment.
        for (const json::Value& entry : key.value("profile_usage", json::Value::array())) {
            row += entry.value("profile_name", std::string()) + ":" + (entry.value("assigned", false) ? "a" : "-") +
                   std::to_string(entry.value("encrypted_snapshots", 0)) + " ";
        }
        const json::Value names = key.value("profiles_using", json::Value::array());
        row += "] " + json::dump_compact(names) + (key.value("in_use", false) ? " in use" : " free");
        rows.push_back(row);
    }
    return rows;
}

TEST(KeyMethodsTest, UsageComesFromAssignmentsAndTheEncryptedSnapshotsOnTheServers) {
    with_daemon([](KeyWorld& world, DaemonOnBus& daemon) {
        BusClient& client = daemon.client();
        auto make = [&](const std::string& name) {
            return parsed(client.call_text("CreateEncryptionKey", text_arg(create_input(name, kPassword))))
                .value("id", int64_t{0});
        };
        // The keys are listed in this order whatever the case of their names; by bytes, Other and
        // Twin B would come first.
        const int64_t main = make("main");
        const int64_t other = make("Other");
        const int64_t spare = make("spare");
        // One key file is imported under two names, which gives two records with the same
        // fingerprint. A snapshot made with either then counts for both.
        const fs::path twin_file = world.make_key("twin", kImportPassword);
        std::vector<int64_t> twins;
        for (const char* name : {"twin a", "Twin B"}) {
            const std::string input = R"({"name":")" + std::string(name) + R"(","source_path":)" +
                                      json::dump_compact(json::Value(twin_file.string())) + R"(,"password":")" +
                                      kImportPassword + R"("})";
            twins.push_back(parsed(client.call_text("ImportEncryptionKey", text_arg(input))).value("id", int64_t{0}));
        }
        // No profiles: nothing in use, and no client asked.
        const std::string bare = client.call_text("ListEncryptionKeys");
        EXPECT_EQ(usage_of(bare), (std::vector<std::string>{"main [] [] free", "Other [] [] free", "spare [] [] free",
                                                            "twin a [] [] free", "Twin B [] [] free"}));
        EXPECT_EQ(world.client_log_text().find(R"("snapshot")"), std::string::npos);
        const json::Value first = parsed(bare)[0];
        for (const char* absent : {"password_hint", "last_exported_at", "profiles_using", "profile_usage"}) {
            EXPECT_FALSE(first.contains(absent)) << absent;
        }
        EXPECT_TRUE(first.value("password_configured", false));

        // Two backups with main assigned give the entry "laptop:a2".
        server_profile(world, "laptop", "pbs.lan", main);
        back_up("laptop");
        back_up("laptop");
        // Made with one key, then assigned the other.
        const int64_t mixed = server_profile(world, "Mixed", "pbs.lan", other);
        back_up("Mixed");
        // From here main has Mixed assigned but none of its snapshots (Mixed:a0), while Other has
        // lost the assignment and keeps the one snapshot made before (Mixed:-1).
        set_key(mixed, main);
        server_profile(world, "twins", "pbs.lan", twins[0]);
        back_up("twins");
        // Its server cannot be reached: the assignment counts, its snapshots cannot.
        const int64_t far = server_profile(world, "Far", "far.lan", other);

        // Within a key the profiles are in byte order, so "Mixed" precedes "laptop". Both twins
        // show the one snapshot, but only the first has the assignment.
        EXPECT_EQ(usage_of(client.call_text("ListEncryptionKeys")),
                  (std::vector<std::string>{
                      R"(main [Mixed:a0 laptop:a2 ] ["Mixed","laptop"] in use)",
                      R"(Other [Far:a0 Mixed:-1 ] ["Far","Mixed"] in use)",
                      R"(spare [] [] free)",
                      R"(twin a [twins:a1 ] ["twins"] in use)",
                      R"(Twin B [twins:-1 ] ["twins"] in use)",
                  }));
        // This query looks at assignments alone. Twin B is in use by a snapshot, yet no profile is
        // assigned to it, so the answer is empty.
        EXPECT_EQ(client.call_text("ProfilesUsingEncryptionKey", id_arg(twins[1])), "[]");

        const std::string in_use =
            "pbs command failed: encryption key is still used by encrypted backups or assigned to a profile";
        // Refused for the snapshot alone, as no profile has this key. The next key is held both by
        // Far's assignment and by the snapshot of Mixed.
        EXPECT_EQ(failure(client, "DeleteEncryptionKey", id_arg(twins[1])), in_use);
        EXPECT_EQ(failure(client, "DeleteEncryptionKey", id_arg(other)), in_use);
        // Far's snapshots may be spare's: it stays until they can be listed.
        EXPECT_EQ(failure(client, "DeleteEncryptionKey", id_arg(spare)),
                  "pbs command failed: encryption key may still be needed by encrypted backups: the snapshots of "
                  "«Far» could not be listed");
        EXPECT_TRUE(lookup_encryption_password(spare).value());
        // With Far gone, the snapshots of every remaining profile can be listed and none was made
        // with spare, so the same deletion now succeeds.
        ASSERT_TRUE(Store::open().value().delete_profile(far));
        EXPECT_FALSE(client.call_error("DeleteEncryptionKey", id_arg(spare)));
        EXPECT_FALSE(lookup_encryption_password(spare).value());
    });
}

TEST(KeyMethodsTest, AKeyCreationHoldsTheStoreUntilItsKeyCommandEnds) {
    with_daemon([](KeyWorld& world, DaemonOnBus& daemon) {
        BusClient& client = daemon.client();
        const fs::path hold = world.root() / "hold";
        // The hold must exist before the creation is sent, or the key command could finish before
        // the test looks.
        write_file(hold, "");
        // Atomic because the test thread reads the flags while the other threads may be setting
        // them. The two strings need no such care: they are read only after the joins.
        std::atomic<bool> created = false;
        std::atomic<bool> listed = false;
        std::string key;
        std::string profiles;
        std::thread creator([&] {
            key = client.call_text("CreateEncryptionKey", text_arg(create_input("Slow", kPassword)));
            created = true;
        });
        // Waits until the key command shows in the client's log. Only then is the creation known
        // to be under way; a listing sent earlier could be answered first and prove nothing.
        ASSERT_TRUE(eventually([&] { return world.client_log_text().find(R"("create")") != std::string::npos; }));
        std::thread lister([&] {
            profiles = client.call_text("ListProfiles");
            listed = true;
        });
        // Time enough for the listing to answer if it could.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // The listing is still waiting, and the creation too, which shows that the hold and not a
        // finished command explains the silence.
        EXPECT_FALSE(listed);
        EXPECT_FALSE(created);
        // Must come before the joins, since both calls wait on this file and the threads would not
        // end.
        fs::remove(hold);
        creator.join();
        lister.join();
        EXPECT_EQ(parsed(key).value("name", std::string()), "Slow");
        EXPECT_EQ(profiles, "[]");
    });
}

}  // namespace
}  // namespace korvane
