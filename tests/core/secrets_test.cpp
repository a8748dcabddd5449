#include "core/secrets.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/support/log.h"
#include "core/support/process.h"
#include "core/support/text.h"
#include "tests/helpers/test_env.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_in_child;
using testing::TempDir;
using testing::write_file;

// Long and distinctive, so finding it in a log or an argument list means it leaked and is no
// chance match.
const std::string kSecret = "9d4e1b7c-2a3f-4c5d-8e6f-0a1b2c3d4e5f";
// The exit status with which the keyring child tells its parent that the setup could not start. It
// has to differ from 0, which means the checks passed.
constexpr int kSkipStatus = 77;

enum class Service { standin, failing, absent };

// A test's private world, entered in a forked child: home and XDG directories in a temporary
// directory, secret-tool being the stand-in (recording its argument vectors), a stand-in that
// fails, or missing from PATH, and the log written to a file.
class Sandbox {
public:
    // The environment has to be complete before the body calls the code under test, since paths
    // and the tool lookup depend on it. Nothing is restored afterwards, because the changes end
    // with the forked child.
    explicit Sandbox(Service service) {
        setenv("HOME", (dir_ / "home").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
        setenv("KORVANE_TEST_SECRETS_DIR", keyring().c_str(), 1);
        setenv("KORVANE_TEST_SECRET_TOOL_LOG", argv_log().c_str(), 1);
        if (service == Service::failing) setenv("KORVANE_TEST_SECRET_TOOL_FAIL", "1", 1);
        fs::create_directories(dir_ / "empty");
        const std::string standins = std::string(KORVANE_SOURCE_DIR) + "/tests/standins:/usr/bin:/bin";
        setenv("PATH", service == Service::absent ? (dir_ / "empty").c_str() : standins.c_str(), 1);
        log_ = std::fopen((dir_ / "log").c_str(), "w");
        // The filter is the widest level, so the checks for leaked secrets also cover the most
        // detailed messages.
        log::install(log::Filter::parse("trace"), log_, false);
    }
    ~Sandbox() {
        // The logger must let go of the stream before it is closed, or a later message would be
        // written to a closed FILE.
        log::uninstall();
        std::fclose(log_);
    }

    fs::path keyring() const { return dir_ / "keyring"; }
    fs::path argv_log() const { return dir_ / "argv"; }
    fs::path config() const { return dir_ / "config" / "korvane"; }
    std::string argv_text() const { return read_file(argv_log()); }
    // Read while the log is still open, so a message shows up only once it has been flushed.
    std::string log_text() const { return read_file(dir_ / "log"); }
    // The stand-in's entry for a profile's token or a key's password.
    fs::path service_entry(std::string_view attribute, int64_t id) const {
        return keyring() / ("xdg:service=qz.brumewick.korvane," + std::string(attribute) + "=" + std::to_string(id));
    }

private:
    // The destructor body runs before members are destroyed, so the log is closed by the time this
    // directory goes away.
    TempDir dir_;
    std::FILE* log_ = nullptr;
};

// The body works on a copy of the parent's memory: it can read what it captured, but nothing it
// changes or records comes back. A failure inside therefore reaches the parent only as a nonzero
// status. An ASSERT in the body leaves just the body, and the Sandbox is still torn down.
void isolated(Service service, const std::function<void(Sandbox&)>& body) {
    const int status = run_in_child([&] {
        Sandbox sandbox(service);
        body(sandbox);
    });
    EXPECT_EQ(status, 0);
}

mode_t mode_of(const fs::path& path) {
    // lstat reports on a link itself, not on its target, so a link in place of a mirror file would
    // not pass for one. The mask drops the file type and keeps the permission and special bits.
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Only the token varies between tests. It may be "name=secret" or the bare secret.
PbsCredentials credentials(std::string token) { return {"backup@pbs", "server", std::move(token), "store"}; }

// Compared as exact text, so key order and the lack of spaces are part of what the tests fix.
const std::string kBareRepository = R"({"user":"backup@pbs","host":"server","token":"","datastore":"store"})";
// What stays once the secret has moved out: the token keeps its name in the user.
const std::string kStoredRepository = R"({"user":"backup@pbs!tok","host":"server","token":"","datastore":"store"})";

TEST(SecretsTest, MirrorPathsAreNamedAfterTheId) {
    isolated(Service::standin, [](Sandbox& s) {
        EXPECT_EQ(api_token_file_path(7), s.config() / "tokens" / "7.secret");
        // Ids are signed, and a negative one keeps its minus sign in the file name.
        EXPECT_EQ(encryption_password_file_path(-3), s.config() / "encryption-passwords" / "-3.secret");
    });
}

TEST(SecretsTest, TokenGoesToTheServiceAndThePrivateMirror) {
    isolated(Service::standin, [](Sandbox& s) {
        // The part before "=" is the token's name and moves into the user, giving
        // "backup@pbs!tok". Only the part after it is stored as the secret.
        auto stored = store_api_token(7, credentials("tok=" + kSecret));
        ASSERT_TRUE(stored.has_value()) << stored.error().display();
        EXPECT_EQ(*stored, kStoredRepository);

        EXPECT_EQ(read_file(s.service_entry("xdg:profile", 7)), kSecret);
        EXPECT_EQ(read_file(api_token_file_path(7)), kSecret);
        EXPECT_EQ(mode_of(api_token_file_path(7)), 0600);
        EXPECT_EQ(mode_of(s.config() / "tokens"), 0700);
        EXPECT_EQ(s.argv_text(),
                  "store --label qz.brumewick.korvane profile 7 xdg:service qz.brumewick.korvane xdg:profile 7\n");
        // An empty log also shows that the warning about the file fallback was not raised.
        EXPECT_EQ(s.log_text(), "");

        // The service is asked first: without the mirror the token is still there.
        fs::remove(api_token_file_path(7));
        // The result has two layers: value() unwraps the error layer, and what remains is an
        // optional that is empty when no token is stored.
        EXPECT_EQ(lookup_api_token(7).value(), kSecret);
        EXPECT_TRUE(has_api_token(7));
        EXPECT_EQ(get_api_token(7), kSecret);

        // Puts the mirror back so that the clear has something to remove in both places.
        ASSERT_TRUE(write_api_token_file(7, kSecret).has_value());
        ASSERT_TRUE(clear_api_token(7).has_value());
        EXPECT_FALSE(fs::exists(s.service_entry("xdg:profile", 7)));
        EXPECT_FALSE(fs::exists(api_token_file_path(7)));
        EXPECT_EQ(lookup_api_token(7).value(), std::nullopt);
        EXPECT_FALSE(has_api_token(7));
        EXPECT_NE(s.argv_text().find("clear xdg:service qz.brumewick.korvane xdg:profile 7\n"), std::string::npos);

        // Command lines can be read by other processes, so the secret must not be passed to the
        // tool as an argument.
        EXPECT_EQ(s.argv_text().find(kSecret), std::string::npos);
        EXPECT_EQ(s.log_text().find(kSecret), std::string::npos);
    });
}

TEST(SecretsTest, EncryptionPasswordsKeepTheirOwnEntries) {
    isolated(Service::standin, [](Sandbox& s) {
        ASSERT_TRUE(store_encryption_password(3, "pass phrase").has_value());
        EXPECT_EQ(s.argv_text(),
                  "store --label qz.brumewick.korvane encryption key 3 xdg:service qz.brumewick.korvane "
                  "xdg:encryption_key 3\n");
        EXPECT_EQ(read_file(s.service_entry("xdg:encryption_key", 3)), "pass phrase");
        EXPECT_EQ(mode_of(encryption_password_file_path(3)), 0600);
        EXPECT_EQ(mode_of(s.config() / "encryption-passwords"), 0700);
        EXPECT_EQ(lookup_encryption_password(3).value(), "pass phrase");
        // Id 3 now has a password but no token. The differing attribute names and directories keep
        // the two kinds apart even when their ids match.
        EXPECT_EQ(lookup_api_token(3).value(), std::nullopt);

        // An empty password is stored as it is, in both places, and reads back as none.
        ASSERT_TRUE(store_encryption_password(-4, "").has_value());
        EXPECT_TRUE(fs::exists(s.service_entry("xdg:encryption_key", -4)));
        EXPECT_EQ(read_file(encryption_password_file_path(-4)), "");
        EXPECT_EQ(lookup_encryption_password(-4).value(), std::nullopt);

        // Unlike a token, a password is used exactly as stored, from either place.
        ASSERT_TRUE(store_encryption_password(5, " spaced pw\n").has_value());
        EXPECT_EQ(lookup_encryption_password(5).value(), " spaced pw\n");
        // With the service entry gone, the same text can only come from the mirror, newline
        // included.
        fs::remove(s.service_entry("xdg:encryption_key", 5));
        EXPECT_EQ(lookup_encryption_password(5).value(), " spaced pw\n");

        ASSERT_TRUE(clear_encryption_password(3).has_value());
        EXPECT_FALSE(fs::exists(encryption_password_file_path(3)));
        EXPECT_EQ(lookup_encryption_password(3).value(), std::nullopt);
        EXPECT_EQ(s.log_text(), "");
    });
}

TEST(SecretsTest, WithoutSecretToolTheMirrorFileCarriesTheSecret) {
    // A tool that cannot be found and a tool that runs but fails must lead to the same result.
    for (Service service : {Service::absent, Service::failing}) {
        isolated(service, [](Sandbox& s) {
            auto stored = store_api_token(7, credentials("tok=" + kSecret));
            ASSERT_TRUE(stored.has_value()) << stored.error().display();
            EXPECT_EQ(*stored, kStoredRepository);
            EXPECT_EQ(read_file(api_token_file_path(7)), kSecret);
            EXPECT_EQ(mode_of(api_token_file_path(7)), 0600);
            // The store still succeeds, and this warning is the only sign that the secret went to
            // the file alone. The text and the id field are matched literally.
            EXPECT_NE(s.log_text().find("WARN korvane_core::secrets: using file fallback for API token (install "
                                        "libsecret for keyring storage) profile_id=7"),
                      std::string::npos)
                << s.log_text();
            EXPECT_EQ(lookup_api_token(7).value(), kSecret);

            ASSERT_TRUE(store_encryption_password(2, "pw").has_value());
            EXPECT_NE(s.log_text().find("using file fallback for encryption password key_id=2"), std::string::npos);
            EXPECT_EQ(lookup_encryption_password(2).value(), "pw");

            // Clearing succeeds although the service cannot be reached, as long as the mirror can
            // be removed.
            ASSERT_TRUE(clear_api_token(7).has_value());
            EXPECT_FALSE(fs::exists(api_token_file_path(7)));
            EXPECT_EQ(s.log_text().find(kSecret), std::string::npos);
        });
    }
}

TEST(SecretsTest, LookupFallsBackToTheMirrorAndTrimsIt) {
    struct Case {
        const char* what;
        std::optional<std::string> service;  // what the stand-in holds; none: no entry
        std::optional<std::string> mirror;   // none: no file
        std::optional<std::string> expected;
    };
    // Answers are trimmed before they are judged. " svc \n" becomes "svc" and the file is ignored,
    // while " \n\t" becomes empty, counts as no answer and sends the lookup on to the file. A
    // mirror that is blank after trimming means no token.
    const Case cases[] = {
        {"service wins", std::string(" svc \n"), std::string("file"), std::string("svc")},
        {"blank service answer", std::string(" \n\t"), std::string("  " + kSecret + " \n"), kSecret},
        {"no service entry", std::nullopt, std::string(kSecret + "\n"), kSecret},
        {"blank mirror", std::nullopt, std::string("  \n"), std::nullopt},
        {"nothing anywhere", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // A child for each case starts with an empty keyring and no mirror, so nothing carries
        // over from the case before.
        isolated(Service::standin, [&c](Sandbox& s) {
            if (c.service) write_file(s.service_entry("xdg:profile", 1), *c.service);
            if (c.mirror) write_file(api_token_file_path(1), *c.mirror);
            auto token = lookup_api_token(1);
            // Having no token is still a successful lookup, so this must hold even for the cases
            // that expect none.
            ASSERT_TRUE(token.has_value()) << c.what;
            EXPECT_EQ(*token, c.expected) << c.what;
            EXPECT_EQ(has_api_token(1), c.expected.has_value()) << c.what;
        });
    }
}

TEST(SecretsTest, MirrorIsPresentOnlyAsARegularFile) {
    isolated(Service::standin, [](Sandbox& s) {
        // Puts a directory where the mirror file belongs. Lookup and clear both treat it as no
        // mirror at all, and clear leaves it standing.
        fs::create_directories(api_token_file_path(1));
        EXPECT_EQ(lookup_api_token(1).value(), std::nullopt);
        EXPECT_TRUE(clear_api_token(1).has_value());
        EXPECT_TRUE(fs::is_directory(api_token_file_path(1)));
        // The mirror cannot be written there; the repository text is still complete.
        auto repository = repository_with_token(1, "backup@pbs@server!tok=" + kSecret + "@store");
        ASSERT_TRUE(repository.has_value());
        EXPECT_NE(repository->find(kSecret), std::string::npos);
        // A mirror that cannot be written is an error for these two calls, whereas
        // repository_with_token above carries on without it.
        EXPECT_FALSE(write_api_token_file(1, kSecret).has_value());
        EXPECT_FALSE(store_api_token(1, credentials(kSecret)).has_value());
        EXPECT_EQ(s.log_text().find(kSecret), std::string::npos);
    });
}

TEST(SecretsTest, MirrorThatIsNotUtf8IsAnIoError) {
    isolated(Service::failing, [](Sandbox&) {
        // The bytes 0xff and 0xfe occur nowhere in valid UTF-8, so the file cannot be read as
        // text.
        write_file(api_token_file_path(1), "bad \xff\xfe");
        auto token = lookup_api_token(1);
        ASSERT_FALSE(token.has_value());
        EXPECT_EQ(token.error().kind(), ErrorKind::Io);
        // These two calls have no way to report an error, so an unreadable mirror looks to them
        // like a missing token. Callers that need the difference use lookup_api_token. Building
        // the repository text passes the failure on.
        EXPECT_FALSE(has_api_token(1));
        EXPECT_EQ(get_api_token(1), std::nullopt);
        EXPECT_FALSE(repository_with_token(1, kBareRepository).has_value());
    });
}

TEST(SecretsTest, MirrorIsNeverWiderThanOwnerOnly) {
    // The body sets the umask to 0 so that the process masks no permission bits. The 0600 and 0700
    // found below must then come from the modes the code itself asks for.
    isolated(Service::standin, [](Sandbox& s) {
        ::umask(0);
        // An existing readable file, and its directory, are narrowed before the secret goes in.
        write_file(api_token_file_path(1), "old");
        fs::permissions(api_token_file_path(1), fs::perms(0644));
        fs::permissions(s.config() / "tokens", fs::perms(0755));
        ASSERT_TRUE(store_api_token(1, credentials(kSecret)).has_value());
        EXPECT_EQ(mode_of(api_token_file_path(1)), 0600);
        EXPECT_EQ(mode_of(s.config() / "tokens"), 0700);
        EXPECT_EQ(read_file(api_token_file_path(1)), kSecret);

        // This directory and file do not exist yet, so here the modes are those given at creation,
        // while the token case above narrowed existing ones.
        ASSERT_TRUE(store_encryption_password(1, kSecret).has_value());
        EXPECT_EQ(mode_of(s.config() / "encryption-passwords"), 0700);
        EXPECT_EQ(mode_of(encryption_password_file_path(1)), 0600);

        // A link at the mirror path is not followed.
        const fs::path elsewhere = s.config() / "elsewhere";
        write_file(elsewhere, "untouched");
        // Following the link would put the secret into a file whose place and mode someone else
        // chose. The write has to fail and leave the target's content alone.
        fs::create_symlink(elsewhere, api_token_file_path(2));
        auto written = write_api_token_file(2, kSecret);
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error().kind(), ErrorKind::Io);
        // The error text may end up in front of a user or in a log, so it must not carry the
        // secret either.
        EXPECT_EQ(written.error().display().find(kSecret), std::string::npos);
        EXPECT_EQ(read_file(elsewhere), "untouched");
    });
}

TEST(SecretsTest, StoreWithoutSecretRunsNothing) {
    isolated(Service::standin, [](Sandbox& s) {
        // The first token is empty, and the other two name a token but have no "=" with a secret
        // after it. A bare string without a name, such as kSecret in other tests, is taken as the
        // secret itself.
        for (const char* token : {"", "backup@pbs!tok@server:8007:store", "x!tok"}) {
            auto stored = store_api_token(5, credentials(token));
            ASSERT_FALSE(stored.has_value()) << token;
            EXPECT_EQ(stored.error().display(), "pbs command failed: API token secret is required");
        }
        // The tool's argument log was never created, so the refusal came before the service or the
        // mirror was touched.
        EXPECT_FALSE(fs::exists(s.argv_log()));
        EXPECT_FALSE(fs::exists(api_token_file_path(5)));
        // Clearing a profile that has nothing stored is a success, so callers need not check
        // first.
        EXPECT_TRUE(clear_api_token(5).has_value());
    });
}

TEST(SecretsTest, MigrateMovesADatabaseTokenIntoTheStore) {
    isolated(Service::standin, [](Sandbox& s) {
        // Without a token the text comes back byte for byte, whatever its form.
        for (const std::string& text : {kBareRepository, std::string(" {\"user\":\"u\", \"host\":\"h\", \"token\":\"x!tok\","
                                                                    " \"datastore\":\"ds\"} ")}) {
            // The second text has spaces at its ends and a token that is only a name. Getting it
            // back unchanged shows that it was not written out again from parsed fields.
            EXPECT_EQ(migrate_repository_token(4, text).value(), text);
        }
        EXPECT_EQ(s.log_text(), "");
        EXPECT_FALSE(fs::exists(s.argv_log()));

        // The text form reads user, host, "!" with the token's name and secret, then the
        // datastore: "backup@pbs", "server", "tok=" with the secret, and "store". The result is
        // the JSON form with the name moved into the user.
        auto migrated = migrate_repository_token(4, "backup@pbs@server!tok=" + kSecret + "@store");
        ASSERT_TRUE(migrated.has_value());
        EXPECT_EQ(*migrated, kStoredRepository);
        EXPECT_NE(s.log_text().find("migrating API token from database to credential store profile_id=4"),
                  std::string::npos);
        EXPECT_EQ(read_file(s.service_entry("xdg:profile", 4)), kSecret);
        EXPECT_EQ(read_file(api_token_file_path(4)), kSecret);

        // Each text lacks a required part. JSON whose user is a number ends in the same message as
        // a blank string.
        const std::pair<std::string, std::string> broken[] = {
            {"  ", "pbs command failed: repository string is empty"},
            {"{\"user\":1}", "pbs command failed: repository string is empty"},
            {"backup@pbs@server@store", "pbs command failed: missing datastore after '@'"},
            {"!tok@store", "pbs command failed: missing PBS hostname"},
        };
        for (const auto& [text, message] : broken) {
            auto result = migrate_repository_token(4, text);
            ASSERT_FALSE(result.has_value()) << text;
            EXPECT_EQ(result.error().display(), message);
            // Both calls must reject a broken text with the same message, so a user sees one
            // wording whichever path ran.
            auto with_token = repository_with_token(4, text);
            ASSERT_FALSE(with_token.has_value()) << text;
            EXPECT_EQ(with_token.error().display(), message);
        }
        EXPECT_EQ(s.log_text().find(kSecret), std::string::npos);
        EXPECT_EQ(s.argv_text().find(kSecret), std::string::npos);
    });
}

TEST(SecretsTest, RepositoryWithTokenFillsInAndRecreatesTheMirror) {
    const std::string filled =
        R"({"user":"backup@pbs","host":"server","token":")" + kSecret + R"(","datastore":"store"})";
    isolated(Service::standin, [&](Sandbox& s) {
        // Nothing stored: the repository comes back as it was, in its JSON form.
        EXPECT_EQ(repository_with_token(6, kBareRepository).value(), kBareRepository);

        // Written straight into the service, so no mirror exists yet and the one found below was
        // made by the call.
        write_file(s.service_entry("xdg:profile", 6), kSecret);
        EXPECT_EQ(repository_with_token(6, kBareRepository).value(), filled);
        EXPECT_EQ(read_file(api_token_file_path(6)), kSecret);
        EXPECT_EQ(mode_of(api_token_file_path(6)), 0600);

        // An existing mirror is left alone.
        write_file(api_token_file_path(6), "older");
        // The service still supplies the token although the mirror now disagrees. Only a missing
        // mirror is written here, so an outdated one stays.
        EXPECT_EQ(repository_with_token(6, kBareRepository).value(), filled);
        EXPECT_EQ(read_file(api_token_file_path(6)), "older");
    });
    // A second sandbox is needed because the lookups above already left an argument log, and this
    // part checks that none appears.
    isolated(Service::standin, [&](Sandbox& s) {
        // A token still in the text form is kept and mirrored, without asking the service.
        auto repository = repository_with_token(8, "backup@pbs@server!tok=" + kSecret + "@store");
        ASSERT_TRUE(repository.has_value());
        // Here the token field keeps "tok=" and the user stays plain, unlike the stored form,
        // where the name sits in the user. The mirror gets only the part after "=".
        EXPECT_EQ(*repository, R"({"user":"backup@pbs","host":"server","token":"tok=)" + kSecret +
                                   R"(","datastore":"store"})");
        EXPECT_EQ(read_file(api_token_file_path(8)), kSecret);
        EXPECT_FALSE(fs::exists(s.argv_log()));
        EXPECT_EQ(s.log_text(), "");
    });
}

// The real secret-tool against gnome-keyring on a session bus of our own.
class KeyringSession {
public:
    // False when the bus or the keyring cannot be started here.
    bool start() {
        // With --fork the command returns once the daemon runs in the background, after printing
        // the bus address on one line and the daemon's pid on the next.
        ProcessOptions bus;
        bus.argv = {"dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"};
        bus.stderr_mode = OutputMode::Null;
        auto started = run_process(bus);
        if (!started || !started->success()) return false;
        const std::string& out = started->stdout_text;
        const size_t line_end = out.find('\n');
        if (line_end == std::string::npos) return false;
        // The pid is the text after the first line break, trimmed of its own. Text that is not a
        // number becomes 0 and is refused just below.
        bus_pid_ = static_cast<pid_t>(parse_u32(trim(out.substr(line_end + 1))).value_or(0));
        if (bus_pid_ <= 0) return false;
        // Has to be set before the keyring daemon starts, since the daemon, dbus-send and
        // secret-tool find the private bus through this variable.
        setenv("DBUS_SESSION_BUS_ADDRESS", out.substr(0, line_end).c_str(), 1);

        // With --unlock the daemon reads the password from its standard input and creates the
        // login keyring if there is none, so no prompt is needed.
        ProcessOptions keyring;
        keyring.argv = {"gnome-keyring-daemon", "--unlock", "--components=secrets"};
        keyring.stdin_mode = StdinMode::Pipe;
        keyring.stdin_data = "korvane-test-password";
        keyring.stdout_mode = OutputMode::Null;
        keyring.stderr_mode = OutputMode::Null;
        auto unlocked = run_process(keyring);
        if (!unlocked || !unlocked->success()) return false;
        // The daemon claims its bus name shortly after it has forked.
        for (int attempt = 0; attempt < 200 && keyring_pid_ <= 0; ++attempt) {
            // The command that was run is not the process that stays, so its pid is asked from the
            // bus. There are up to 200 tries with 50 ms between them, about ten seconds plus the
            // time of the queries.
            keyring_pid_ = secrets_owner_pid();
            if (keyring_pid_ <= 0) ::usleep(50 * 1000);
        }
        return keyring_pid_ > 0;
    }

    // Stops the keyring before the bus it is connected to. The checks for a positive pid matter
    // because kill with pid 0 would signal the test's own process group.
    ~KeyringSession() {
        if (keyring_pid_ > 0) ::kill(keyring_pid_, SIGTERM);
        if (bus_pid_ > 0) ::kill(bus_pid_, SIGTERM);
    }

private:
    // Asks the bus which process owns the secrets name. Until the name is claimed the query fails
    // and this gives 0, which the caller takes as not ready yet.
    static pid_t secrets_owner_pid() {
        ProcessOptions ask;
        ask.argv = {"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                    "org.freedesktop.DBus.GetConnectionUnixProcessID", "string:org.freedesktop.secrets"};
        ask.stderr_mode = OutputMode::Null;
        auto reply = run_process(ask);
        if (!reply || !reply->success()) return 0;
        const size_t at = reply->stdout_text.find("uint32 ");
        if (at == std::string::npos) return 0;
        // Skips the seven characters of "uint32 ", so a reply ending in "uint32 4242" gives 4242.
        return static_cast<pid_t>(parse_u32(trim(reply->stdout_text.substr(at + 7))).value_or(0));
    }

    pid_t bus_pid_ = 0;
    pid_t keyring_pid_ = 0;
};

TEST(SecretsKeyringTest, RealSecretToolWithGnomeKeyring) {
    const int status = run_in_child([] {
        TempDir dir;
        fs::create_directories(dir / "run");
        // The runtime directory is expected to be accessible to its owner alone, and
        // create_directories leaves the mode to the umask.
        fs::permissions(dir / "run", fs::perms::owner_all);
        setenv("HOME", (dir / "home").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        // Drops the inherited session, so that neither the bus nor a prompt can involve the
        // desktop of whoever runs the tests.
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        unsetenv("DISPLAY");
        std::FILE* log_out = std::fopen((dir / "log").c_str(), "w");
        log::install(log::Filter::parse("trace"), log_out, false);
        {
            KeyringSession session;
            if (!session.start()) {
                // _exit skips the flushing of stdio buffers and also runs no destructors, so
                // pending output is written out first.
                std::fflush(nullptr);
                _exit(kSkipStatus);
            }
            auto stored = store_api_token(5, credentials("tok=" + kSecret));
            ASSERT_TRUE(stored.has_value()) << stored.error().display();
            EXPECT_EQ(*stored, kStoredRepository);
            EXPECT_EQ(mode_of(api_token_file_path(5)), 0600);
            EXPECT_EQ(read_file(api_token_file_path(5)), kSecret);

            // Without the mirror the secret can only come from the keyring, which proves that it
            // was really stored there.
            fs::remove(api_token_file_path(5));
            EXPECT_EQ(lookup_api_token(5).value(), kSecret);

            ASSERT_TRUE(clear_api_token(5).has_value());
            EXPECT_EQ(lookup_api_token(5).value(), std::nullopt);

            // A key password comes back from the keyring with its edge spaces.
            ASSERT_TRUE(store_encryption_password(9, " spaced pw ").has_value());
            // Removed for the same reason. The edge spaces must survive the trip through the real
            // tool and not just through the file.
            fs::remove(encryption_password_file_path(9));
            EXPECT_EQ(lookup_encryption_password(9).value(), " spaced pw ");
            ASSERT_TRUE(clear_encryption_password(9).has_value());
        }
        // The order matters: the logger is detached, the stream is closed, and only then is the
        // file read, when nothing can be left in a buffer.
        log::uninstall();
        std::fclose(log_out);
        // The keyring took the secret itself: no fallback warning.
        EXPECT_EQ(read_file(dir / "log"), "");
    });
    // The skip has to be declared in the parent, because a skip inside the child would be lost
    // with it. It leaves the test at once, so the check for 0 applies only when the session did
    // start.
    if (status == kSkipStatus) GTEST_SKIP() << "gnome-keyring-daemon could not start on a private session bus";
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace korvane
