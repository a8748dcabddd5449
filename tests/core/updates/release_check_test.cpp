#include "core/updates/release_check.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "core/updates/update_http_client.h"
#include "tests/helpers/releases_api.h"
#include "tests/helpers/sandbox.h"
#include "tests/helpers/test_env.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::ReleasesApi;
using testing::run_in_child;
using testing::TempDir;
using testing::write_file;

// 64 lowercase hex digits, the length of a SHA-256 in hex. The letters matter as well: the
// upper-case copies made from it must come back in this lowercase form.
const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

GitLabAssetLink link(std::string name, std::string url = "", std::optional<std::string> direct = std::nullopt) {
    if (url.empty()) url = "https://h/" + name;
    return {std::move(name), std::move(url), std::move(direct)};
}

// The tag is fixed at v1.1.0, so callers pass "1.1.0" as the version that goes with it.
GitLabRelease with_links(std::vector<GitLabAssetLink> links, std::optional<std::string> notes = std::nullopt) {
    return {"v1.1.0", std::move(notes), {std::move(links)}};
}

// ---------------------------------------------------------------------------------------------
// The steps on their own

TEST(ReleaseCheckSteps, ChannelMarks) {
    // Marks are found in any letter case and inside longer words: "-arch" and "-source" both
    // contain "rc" and so count as marked. "-pre" alone is no mark, while "-Preview" is. An empty
    // tag is unmarked and falls to the stable side.
    const std::vector<std::pair<const char*, bool>> marked = {
        {"v1.1.0", false},     {"v1.2.0-beta.1", true}, {"v1.2.0-ALPHA", true},
        {"v1.2.0-rc.1", true}, {"v1.1.0-arch", true},   {"v2-Preview", true},
        {"release-1", false},  {"v1.0.0-pre", false},   {"v1.0.0-source", true},
        {"", false},
    };
    // The two channels are exact opposites for each tag here, so no tag is offered on both or lost
    // from both.
    for (const auto& [tag, is_marked] : marked) {
        EXPECT_EQ(tag_matches_channel(true, tag), is_marked) << tag;
        EXPECT_EQ(tag_matches_channel(false, tag), !is_marked) << tag;
    }
}

TEST(ReleaseCheckSteps, TagPrefixes) {
    // Outer whitespace goes first, then lowercase v's, then uppercase ones. "vvV1.2.0" therefore
    // parses, while "Vv1.2.0" in the bad list keeps a v in front of the number and fails. A
    // leading zero as in "v01.2.0" is refused too, as semantic versioning demands.
    const std::vector<std::pair<const char*, const char*>> good = {{"v1.2.0", "1.2.0"},
                                                                   {"vV1.2.0", "1.2.0"},
                                                                   {"  vvV1.2.0-rc.1+b \n", "1.2.0-rc.1+b"},
                                                                   {"1.2.0", "1.2.0"},
                                                                   {"VV1.2.0", "1.2.0"}};
    for (const auto& [tag, version] : good) EXPECT_EQ(parse_release_version(tag).value(), version) << tag;
    for (const char* bad : {"Vv1.2.0", "v1.2", "bogus", "v 1.2.0", "v01.2.0", ""}) {
        auto parsed = parse_release_version(bad);
        // This has to be an ASSERT: the lines below read error(), which exists only if parsing
        // failed.
        ASSERT_FALSE(parsed) << bad;
        EXPECT_EQ(parsed.error().kind(), UpdateError::Kind::VersionParse);
        EXPECT_TRUE(parsed.error().message().starts_with("version parse error: ")) << parsed.error().message();
    }
}

TEST(ReleaseCheckSteps, AssetScoresAndTheStableChoice) {
    const std::string deb = "korvane_1.1.0_amd64.deb";
    // Scores rank a link against the expected file name: 100 for the same text, 95 if only letter
    // case differs, 50 for a name that shares the korvane start and the extension, 0 if either of
    // those is off. Case plays no part in the 50 either, as "KORVANE-nightly.DEB" shows.
    EXPECT_EQ(asset_match_score(deb, deb), 100);
    EXPECT_EQ(asset_match_score("Korvane_1.1.0_AMD64.DEB", deb), 95);
    EXPECT_EQ(asset_match_score("KORVANE-nightly.DEB", deb), 50);
    EXPECT_EQ(asset_match_score("korvane-1.1.0-1.x86_64.rpm", deb), 0);
    EXPECT_EQ(asset_match_score("other_1.1.0_amd64.deb", deb), 0);
    EXPECT_EQ(asset_match_score("korvane-x.rpm", "korvane-1.1.0-1.x86_64.rpm"), 50);

    struct Case {
        std::vector<GitLabAssetLink> links;
        PackageFormat format;
        std::optional<std::string> chosen;
    };
    // The highest score wins wherever it stands, so the exact name beats the 95 listed before it.
    // Equal scores go to the earlier link, here korvane-a.deb. If no link fits the format, a
    // .flatpak is still taken, and only the empty list gives no asset.
    const std::vector<Case> cases = {
        {{link("Korvane_1.1.0_AMD64.DEB"), link("korvane_1.1.0_amd64.deb")},
         PackageFormat::deb,
         "korvane_1.1.0_amd64.deb"},
        {{link("korvane-a.deb"), link("korvane-b.deb")}, PackageFormat::deb, "korvane-a.deb"},
        {{link("notes.txt"), link("korvane-a.deb"), link("korvane-1.1.0-1.x86_64.rpm")},
         PackageFormat::rpm,
         "korvane-1.1.0-1.x86_64.rpm"},
        {{link("korvane-1.1.0.flatpak"), link("notes.txt")}, PackageFormat::deb, "korvane-1.1.0.flatpak"},
        {{}, PackageFormat::deb, std::nullopt},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        auto asset = select_package_asset(with_links(cases[i].links), cases[i].format, "1.1.0");
        EXPECT_EQ(asset ? std::optional(asset->package_filename) : std::nullopt, cases[i].chosen) << "case " << i;
    }
    // With both addresses present the direct one is used, and the digest is taken from the release
    // notes.
    auto direct = select_package_asset(
        with_links({link("korvane_1.1.0_amd64.deb", "https://h/u", "https://h/d")}, "sha256: " + kDigest),
        PackageFormat::deb, "1.1.0");
    EXPECT_EQ(direct->download_url, "https://h/d");
    EXPECT_EQ(direct->sha256, kDigest);
    // An empty direct address counts as none, so the choice falls back to the plain url instead of
    // yielding an empty download address.
    auto empty_direct = select_package_asset(with_links({link("korvane_1.1.0_amd64.deb", "https://h/u", "")}),
                                             PackageFormat::deb, "1.1.0");
    EXPECT_EQ(empty_direct->download_url, "https://h/u");
}

TEST(ReleaseCheckSteps, FlatpakPasses) {
    struct Case {
        std::vector<GitLabAssetLink> links;
        std::string filename;
        std::string url;
    };
    // A .flatpak ending in any letter case comes first, in list order, so app.FLATPAK beats the
    // expected name behind it. Without one, Korvane-bundle.zip is taken ahead of korvane.deb. If
    // just notes.txt or nothing is left, the result still names the expected file but has an empty
    // download address.
    const std::vector<Case> cases = {
        {{link("notes.txt"), link("app.FLATPAK"), link("korvane-1.1.0.flatpak")},
         "app.FLATPAK",
         "https://h/app.FLATPAK"},
        {{link("KORVANE-1.1.0.FLATPAK")}, "KORVANE-1.1.0.FLATPAK", "https://h/KORVANE-1.1.0.FLATPAK"},
        {{link("notes.txt"), link("Korvane-bundle.zip"), link("korvane.deb")},
         "Korvane-bundle.zip",
         "https://h/Korvane-bundle.zip"},
        {{link("notes.txt")}, "korvane-1.1.0.flatpak", ""},
        {{}, "korvane-1.1.0.flatpak", ""},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        // The notes passed here are only whitespace, which has to come out as no notes at all.
        const UpdateAvailability a = flatpak_availability(with_links(cases[i].links, "  \n"), "1.1.0");
        EXPECT_EQ(a.package_filename, cases[i].filename) << "case " << i;
        EXPECT_EQ(a.download_url, cases[i].url) << "case " << i;
        EXPECT_EQ(a.version, "1.1.0");
        EXPECT_EQ(a.tag, "v1.1.0");
        EXPECT_EQ(a.release_url, project_page_url() + "/-/releases/v1.1.0");
        EXPECT_FALSE(a.notes);
    }
    // Notes with real text are kept byte for byte, with the CRLF and the last newline, even though
    // the digest is read from them.
    const UpdateAvailability noted =
        flatpak_availability(with_links({}, "Bundle\r\nSHA256: " + kDigest + "\n"), "1.1.0");
    EXPECT_EQ(noted.sha256, kDigest);
    EXPECT_EQ(noted.notes, "Bundle\r\nSHA256: " + kDigest + "\n");
}

TEST(ReleaseCheckSteps, DigestsFromNotesAndChecksumFiles) {
    // Digests are compared as lowercase, so upper-case input has to be converted on the way. The
    // cast to unsigned char is needed because toupper is undefined for negative char values.
    std::string upper = kDigest;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A line counts if it has a sha256 label, a colon and then nothing but the 64 digits up to the
    // line end or a further colon. A file name behind the digest spoils that line, but the search
    // goes on: in the fourth entry the second line supplies the value. 63 digits, or a "g" among
    // them, give nothing.
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> notes = {
        {std::nullopt, std::nullopt},
        {"SHA256 checksum: " + upper, kDigest},
        {"sha256: " + kDigest + " korvane_1.1.0_amd64.deb", std::nullopt},
        {"sha256: " + kDigest + " file\nSha256:\t" + kDigest + "\t\r\n", kDigest},
        {"sha256: " + kDigest + ": trailing", kDigest},
        {"digest: " + kDigest, std::nullopt},
        {"sha256 " + kDigest, std::nullopt},
        {"sha256: " + kDigest.substr(1), std::nullopt},
        {"sha256: " + kDigest.substr(1) + "g", std::nullopt},
    };
    for (const auto& [text, digest] : notes) EXPECT_EQ(sha256_from_notes(text), digest) << text.value_or("(none)");

    // Here the digest must be the first word of a line, without a label. The heading line is
    // skipped, and the file name behind the digest is not compared, so "*other-name.deb" still
    // yields it. The "x" stuck to the digits makes a word of 65 characters, which is refused.
    const std::vector<std::pair<std::string, std::optional<std::string>>> files = {
        {upper + "  korvane_1.1.0_amd64.deb\n", kDigest},
        {"# SHA-256\n" + kDigest + " *other-name.deb\n", kDigest},
        {"\t " + kDigest, kDigest},
        {kDigest + "x  file", std::nullopt},
        {"sha256:" + kDigest, std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, digest] : files) EXPECT_EQ(parse_checksum_file(text), digest) << text;
}

TEST(ReleaseCheckSteps, TheReplyDecodesWholeOrNotAtAll) {
    EXPECT_TRUE(parse_releases("[]"));
    // Unknown fields such as "count" and "id" are ignored, null is accepted for optional fields,
    // and a release without "assets" decodes to an empty link list.
    auto parsed = parse_releases(R"([{"tag_name":"v1","name":"x","assets":{"count":1,"links":[
        {"name":"a","url":"u","direct_asset_url":null,"id":3}]}},{"tag_name":"v2","description":null}])");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->size(), 2u);
    EXPECT_EQ((*parsed)[0].assets.links.at(0).name, "a");
    EXPECT_TRUE((*parsed)[1].assets.links.empty());
    // One bad part rejects the whole reply: a top level that is no array, a missing or numeric
    // tag_name, the same key given twice, or text after the closing bracket. An empty body is an
    // error too, unlike "[]".
    for (const char* bad :
         {"{}", R"([{"description":"x"}])", R"([{"tag_name":1}])", R"([{"tag_name":"v","tag_name":"w"}])",
          R"([{"tag_name":"v","assets":{"links":[{"name":"a"}]}}]) x)", "[] x", ""}) {
        EXPECT_FALSE(parse_releases(bad)) << bad;
    }
}

// ---------------------------------------------------------------------------------------------
// Against the stand-in of the releases API

nlohmann::json release_json(const std::string& tag, const std::vector<std::pair<std::string, std::string>>& links = {},
                            std::optional<std::string> notes = std::nullopt) {
    // The links start as an explicit empty array; a default json value would be written as null.
    // The description key is left out when there are no notes, rather than set to null.
    nlohmann::json r = {{"tag_name", tag}, {"name", tag}, {"assets", {{"links", nlohmann::json::array()}}}};
    if (notes) r["description"] = *notes;
    for (const auto& [name, url] : links) r["assets"]["links"].push_back({{"name", name}, {"url", url}});
    return r;
}

UpdateAvailability old_available() {
    return {"1.0.9",     "v1.0.9", "https://h/old.deb", "old.deb", std::nullopt, "https://h/-/releases/v1.0.9",
            std::nullopt};
}

class ReleaseCheckTest : public ::testing::Test {
protected:
    // In a child with a private home; `body` gets the running stand-in with /releases as the
    // API address.
    void with_api(const std::function<void(ReleasesApi&)>& body) {
        // The body changes environment variables with setenv, and those changes end with the
        // child. A result other than 0 fails the test here in the parent.
        EXPECT_EQ(run_in_child([&] {
                      testing::enter_sandbox_home(dir_.path());
                      // Even an empty FLATPAK_ID switches the check to its Flatpak path, so the
                      // variable has to be removed, not blanked. A token left over from the
                      // caller's environment would likewise add an authorization header.
                      unsetenv("FLATPAK_ID");
                      unsetenv("KORVANE_GITLAB_TOKEN");
                      // This file is what makes the root count as a deb system. With a bare root
                      // the stable check ends in "no suitable release package found for this
                      // system".
                      write_file(deb_root_ / "etc/debian_version", "12");
                      ReleasesApi api;
                      testing::use_releases_api(api.url("/releases"));
                      body(api);
                  }),
                  0);
    }
    // A vector, not a json: braces around one json would copy it rather than make an array.
    void releases(ReleasesApi& api, const std::vector<nlohmann::json>& list) {
        api.serve("/releases", nlohmann::json(list).dump());
    }

    // Without a deadline the check has to end in an outcome, so an empty result here would be a
    // failure of the test.
    ReleaseCheckResult check(UpdateChannel channel = UpdateChannel::stable) {
        return run_release_check(channel, std::nullopt, deb_root_.path());
    }

    // The pointer leads into r, so it is valid only as long as r is. Using it on a temporary works
    // within the same full expression, as in available(check())->tag; beyond that the result needs
    // a variable of its own. A timeout and the other outcomes give nullptr.
    static const UpdateAvailability* available(const ReleaseCheckResult& r) {
        if (!r) return nullptr;
        auto* a = std::get_if<update_outcome::UpdateAvailable>(&*r);
        return a ? &a->availability : nullptr;
    }
    // Gives a text for each case, so it can be compared with a message and also be streamed as the
    // explanation of a failed expectation.
    static std::string error(const ReleaseCheckResult& r) {
        if (!r) return "(timed out)";
        auto* e = std::get_if<update_outcome::Error>(&*r);
        return e ? e->message : "(no error)";
    }
    static bool up_to_date(const ReleaseCheckResult& r) {
        return r && std::holds_alternative<update_outcome::UpToDate>(*r);
    }

    TempDir dir_;
    TempDir deb_root_;
};

TEST_F(ReleaseCheckTest, AnEmptyListIsUpToDateAndRecordsTheCheck) {
    with_api([&](ReleasesApi& api) {
        releases(api, {});
        // All three fields are filled beforehand, so the check has something to clear and
        // something to keep.
        UpdateState before;
        before.available = old_available();
        before.last_error = "network error: old";
        before.dismissed_tag = "v1.0.9";
        ASSERT_TRUE(save_update_state(before));
        const Timestamp at = *parse_rfc3339("2026-12-26T12:00:00.5Z");
        // Freezes the time that the check records, which lets last_check_at be compared exactly.
        ScopedFixedClock clock(at);
        EXPECT_TRUE(up_to_date(check()));
        // A successful check without a find clears both the old find and the old error. The
        // dismissed tag is the user's choice and survives.
        UpdateState after;
        after.last_check_at = at;
        after.dismissed_tag = "v1.0.9";
        EXPECT_EQ(load_update_state(), after);
        // Empty fields are left out of the file instead of being written as null, and half a
        // second is written with three digits, .500.
        EXPECT_EQ(read_file(update_state_path()),
                  "{\n  \"last_check_at\": \"2026-12-26T12:00:00.500Z\",\n  \"dismissed_tag\": \"v1.0.9\"\n}");
    });
}

TEST_F(ReleaseCheckTest, TheFirstReleaseOfTheChannelDecides) {
    with_api([&](ReleasesApi& api) {
        const std::string deb = "korvane_1.1.0_amd64.deb";
        // The beta stands first, so the stable check has to step over it to reach v1.1.0, while
        // the beta check stops at once.
        releases(api, {release_json("v1.2.0-beta.1", {{"korvane_1.2.0-beta.1_amd64.deb", "https://h/b"}}),
                       release_json("v1.1.0", {{deb, "https://h/s"}}, "Fixes.\n")});
        auto stable = check(UpdateChannel::stable);
        ASSERT_TRUE(available(stable)) << error(stable);
        EXPECT_EQ(*available(stable), (UpdateAvailability{"1.1.0", "v1.1.0", "https://h/s", deb, std::nullopt,
                                                          project_page_url() + "/-/releases/v1.1.0", "Fixes.\n"}));
        EXPECT_EQ(load_update_state().available, *available(stable));
        EXPECT_FALSE(load_update_state().last_error);
        auto beta = check(UpdateChannel::beta);
        ASSERT_TRUE(available(beta));
        EXPECT_EQ(available(beta)->tag, "v1.2.0-beta.1");

        // The beta channel passes over v1.2.0 although it is listed first and is the higher
        // version: unmarked tags do not belong to it.
        releases(api, {release_json("v1.2.0", {{"korvane_1.2.0_amd64.deb", "https://h/a"}}),
                       release_json("v1.2.0-rc.1", {{"korvane_1.2.0-rc.1_amd64.deb", "https://h/rc"}})});
        EXPECT_EQ(available(check(UpdateChannel::beta))->version, "1.2.0-rc.1");

        // The first release of the channel is this version: up to date, the old find removed.
        releases(api, {release_json("v1.0.2", {{"korvane_1.0.2_amd64.deb", "https://h/2"}}),
                       release_json("v1.1.0", {{deb, "https://h/s"}})});
        EXPECT_TRUE(up_to_date(check()));
        EXPECT_FALSE(load_update_state().available);

        // A later bogus tag is never looked at; an earlier one fails the check.
        releases(api, {release_json("v1.1.0", {{deb, "https://h/s"}}), release_json("bogus")});
        EXPECT_TRUE(available(check()));
        releases(api, {release_json("bogus"), release_json("v1.1.0", {{deb, "https://h/s"}})});
        // The failure is stored as last_error, but the find saved by the check before it stays. A
        // failed check therefore does not take back an update already offered.
        const auto bogus = check();
        EXPECT_TRUE(error(bogus).starts_with("version parse error: ")) << error(bogus);
        EXPECT_EQ(load_update_state().last_error, error(bogus));
        EXPECT_EQ(load_update_state().available->tag, "v1.1.0");

        // A release without links is passed over.
        releases(api, {release_json("v1.3.0"), release_json("v1.1.0", {{deb, "https://h/s"}})});
        EXPECT_EQ(available(check())->tag, "v1.1.0");
        // 100 over 95; a Flatpak-only release still gives its one link.
        releases(api, {release_json("v1.1.0", {{"Korvane_1.1.0_AMD64.DEB", "https://h/95"}, {deb, "https://h/100"}})});
        EXPECT_EQ(available(check())->download_url, "https://h/100");
        releases(api, {release_json("v1.1.0", {{"korvane-1.1.0.flatpak", "https://h/f"}})});
        EXPECT_EQ(available(check())->package_filename, "korvane-1.1.0.flatpak");
    });
}

TEST_F(ReleaseCheckTest, WithoutAPackageFormatOrInsideFlatpak) {
    with_api([&](ReleasesApi& api) {
        // An empty directory as the system root, so no package format can be recognised from it.
        TempDir bare;
        releases(api, {release_json("v1.1.0", {{"korvane-1.1.0.flatpak", "https://h/f"},
                                               {"korvane_1.1.0_amd64.deb", "https://h/d"}})});
        EXPECT_EQ(error(run_release_check(UpdateChannel::stable, std::nullopt, bare.path())),
                  "no suitable release package found for this system");
        // The beta channel has no release in this list, so the check ends as up to date before the
        // missing format matters.
        EXPECT_TRUE(up_to_date(run_release_check(UpdateChannel::beta, std::nullopt, bare.path())));

        // The value is empty on purpose: being set is enough. The same bare root now gives an
        // update, because the Flatpak path needs no package format.
        setenv("FLATPAK_ID", "", 1);
        auto flatpak = run_release_check(UpdateChannel::stable, std::nullopt, bare.path());
        ASSERT_TRUE(available(flatpak)) << error(flatpak);
        EXPECT_EQ(available(flatpak)->download_url, "https://h/f");
        // One request for each of the three checks, the failed one included.
        EXPECT_EQ(api.requests().size(), 3u);
    });
}

TEST_F(ReleaseCheckTest, DigestFromNotesOrTheCompanionFile) {
    with_api([&](ReleasesApi& api) {
        const std::string deb = "korvane_1.1.0_amd64.deb";
        const auto with_companion = [&](std::optional<std::string> notes) {
            return std::vector{
                release_json("v1.1.0", {{deb, "https://h/d"}, {deb + ".sha256", api.url("/sum")}}, std::move(notes))};
        };
        releases(api, with_companion(std::nullopt));
        // A companion that cannot be fetched costs only the digest: the update is still offered
        // and no error is saved.
        api.route("/sum", R"({"status": 404})");
        auto missing = check();
        ASSERT_TRUE(available(missing)) << error(missing);
        EXPECT_FALSE(available(missing)->sha256);
        EXPECT_FALSE(load_update_state().last_error);

        api.serve("/sum", "# sums\n" + kDigest + "  " + deb + "\n");
        // Lifts the 404 set above, so that the served text is returned.
        api.route("/sum", "null");
        EXPECT_EQ(available(check())->sha256, kDigest);

        // The notes' digest wins, and then nothing more is fetched.
        const size_t before = api.requests().size();
        // Still a valid digest, but different from the one in the companion file, so the result
        // shows which source was used.
        std::string other = kDigest;
        other[0] = 'f';
        releases(api, with_companion("SHA256 checksum: " + other));
        EXPECT_EQ(available(check())->sha256, other);
        // The single extra request is the release list itself.
        EXPECT_EQ(api.requests().size(), before + 1);

        // A link to a local file yields no digest.
        write_file(dir_ / "local.sha256", kDigest + "\n");
        releases(api, {release_json("v1.1.0", {{deb, "https://h/d"},
                                               {deb + ".sha256", "file://" + (dir_ / "local.sha256").string()}})});
        auto local = check();
        ASSERT_TRUE(available(local)) << error(local);
        EXPECT_FALSE(available(local)->sha256);
    });
}

TEST_F(ReleaseCheckTest, FailuresWithTheirTexts) {
    with_api([&](ReleasesApi& api) {
        // Saved once before the loop; every case must leave it as it is.
        UpdateState before;
        before.available = old_available();
        ASSERT_TRUE(save_update_state(before));
        struct Case {
            std::string address;
            std::string route;  // for /releases, "" for none
            std::string message;
        };
        const std::string releases_url = api.url("/releases");
        // Bad statuses and broken bodies are "release API error"; trouble before a final reply,
        // redirects included, is "network error". 499 has no standard reason phrase, so only its
        // number appears. The first redirect points back to itself and the second leaves HTTP, and
        // both name the address first asked for. Texts that are no absolute URL give a builder
        // error without an address.
        const std::vector<Case> cases = {
            {releases_url, R"({"status": 404})",
             "release API error: HTTP status client error (404 Not Found) for url (" + releases_url + ")"},
            {releases_url, R"({"status": 500})",
             "release API error: HTTP status server error (500 Internal Server Error) for url (" + releases_url + ")"},
            {releases_url, R"({"status": 499})",
             "release API error: HTTP status client error (499) for url (" + releases_url + ")"},
            {releases_url, R"({"cut": true})",
             "release API error: request or response body error for url (" + releases_url + ")"},
            {releases_url, R"({"status": 200})", "release API error: error decoding response body"},
            {releases_url, R"({"status": 302, "location": "/releases"})",
             "network error: error following redirect for url (" + releases_url + ")"},
            {releases_url, R"({"status": 302, "location": "file:///etc/passwd"})",
             "network error: error following redirect for url (" + releases_url + ")"},
            {"", "", "network error: builder error"},
            {"releases", "", "network error: builder error"},
            {"ftp://127.0.0.1/releases", "", "network error: builder error for url (ftp://127.0.0.1/releases)"},
            {"file:///etc/passwd", "", "network error: builder error for url (file:///etc/passwd)"},
            {"http://127.0.0.1:9/releases", "",
             "network error: error sending request for url (http://127.0.0.1:9/releases)"},
        };
        for (const auto& c : cases) {
            setenv("KORVANE_RELEASES_API_URL", c.address.c_str(), 1);
            if (!c.route.empty()) api.route("/releases", c.route);
            const auto outcome = check();
            EXPECT_EQ(error(outcome), c.message) << c.address << " " << c.route;
            const UpdateState after = load_update_state();
            EXPECT_EQ(after.last_error, c.message);
            EXPECT_EQ(after.available, old_available());
        }
    });
}

TEST_F(ReleaseCheckTest, TheTokenGoesOnlyToTheApisOrigin) {
    with_api([&](ReleasesApi& api) {
        // Two servers running side by side cannot share a port, so this one is a different origin
        // from the API.
        ReleasesApi other;
        const std::string deb = "korvane_1.1.0_amd64.deb";
        other.serve("/sum", kDigest + "\n");
        api.serve("/sum", kDigest + "\n");
        releases(api, {release_json("v1.1.0", {{deb, "https://h/d"}, {deb + ".sha256", other.url("/sum")}})});

        // The token is sent untrimmed. The header has two blanks after "Bearer", one as the
        // separator and one from the token, and the tab stays at its end.
        setenv("KORVANE_GITLAB_TOKEN", " glpat-a b\t", 1);
        // The digest proves that the companion was really fetched from the other server, so the
        // missing header there is not just a missing request.
        ASSERT_EQ(available(check())->sha256, kDigest);
        auto seen = api.requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].method, "GET");
        EXPECT_EQ(seen[0].path, "/releases");
        EXPECT_EQ(seen[0].header("user-agent"), "Korvane/1.0.2");
        EXPECT_EQ(seen[0].header("authorization"), "Bearer  glpat-a b\t");
        ASSERT_EQ(other.requests().size(), 1u);
        EXPECT_EQ(other.requests()[0].header("authorization"), std::nullopt);

        // Same origin: the companion file gets it too; after a redirect elsewhere it does not.
        api.route("/moved", R"({"status": 302, "location": ")" + other.url("/sum") + "\"}");
        releases(api, {release_json("v1.1.0", {{deb, "https://h/d"}, {deb + ".sha256", api.url("/moved")}})});
        ASSERT_EQ(available(check())->sha256, kDigest);
        seen = api.requests();
        // One request from the first check, then the list and /moved from this one, which puts
        // /moved at index 2.
        ASSERT_EQ(seen.size(), 3u);
        EXPECT_EQ(seen[2].path, "/moved");
        EXPECT_EQ(seen[2].header("authorization"), "Bearer  glpat-a b\t");
        ASSERT_EQ(other.requests().size(), 2u);
        EXPECT_EQ(other.requests()[1].header("authorization"), std::nullopt);
        EXPECT_EQ(other.requests()[1].header("user-agent"), "Korvane/1.0.2");

        // An empty token counts as none: no authorization header is sent, rather than a bare
        // "Bearer ".
        setenv("KORVANE_GITLAB_TOKEN", "", 1);
        check();
        EXPECT_EQ(api.requests().back().header("authorization"), std::nullopt);

        // A token that would break the header line: no request at all.
        for (const char* broken : {"abc\r\nX-Injected: 1", "abc\x01", "abc\x7f"}) {
            setenv("KORVANE_GITLAB_TOKEN", broken, 1);
            const size_t before = api.requests().size();
            EXPECT_EQ(error(check()), "network error: builder error");
            EXPECT_EQ(api.requests().size(), before);
        }
    });
}

TEST_F(ReleaseCheckTest, PastTheDeadlineNothingIsSaved) {
    with_api([&](ReleasesApi& api) {
        UpdateState before;
        before.available = old_available();
        before.dismissed_tag = "v1.0.9";
        ASSERT_TRUE(save_update_state(before));
        // The raw text is kept, so that any change to the file shows, a new last_check_at
        // included.
        const std::string file = read_file(update_state_path());

        for (const char* stall : {R"({"stall": "accept"})", R"({"stall": "body"})"}) {
            api.route("/releases", stall);
            const auto started = std::chrono::steady_clock::now();
            const auto outcome = run_release_check(UpdateChannel::stable, started + 1500ms, deb_root_.path());
            const auto took = std::chrono::steady_clock::now() - started;
            EXPECT_FALSE(outcome) << error(outcome);
            // The lower bound leaves 100 ms of slack below the 1500 ms deadline. The upper one is
            // far under the 120 s limit, so it shows that the deadline ended the wait.
            EXPECT_GE(took, 1400ms);
            EXPECT_LT(took, 5s);
            EXPECT_EQ(read_file(update_state_path()), file);
        }

        // A stalled companion file abandons the whole check as well.
        const std::string deb = "korvane_1.1.0_amd64.deb";
        api.route("/sum", R"({"stall": "accept"})");
        // Lifts the stall left by the loop; otherwise the list itself would time out and /sum
        // would not be reached.
        api.route("/releases", "null");
        releases(api, {release_json("v1.1.0", {{deb, "https://h/d"}, {deb + ".sha256", api.url("/sum")}})});
        EXPECT_FALSE(
            run_release_check(UpdateChannel::stable, std::chrono::steady_clock::now() + 1500ms, deb_root_.path()));
        EXPECT_EQ(read_file(update_state_path()), file);
        // A deadline that has already passed gives the same empty result and saves nothing.
        EXPECT_FALSE(
            run_release_check(UpdateChannel::stable, std::chrono::steady_clock::now() - 1ms, deb_root_.path()));
        EXPECT_EQ(read_file(update_state_path()), file);

        EXPECT_EQ(transfer_time_limit(std::nullopt, std::chrono::steady_clock::now()), 120s);
        // One time point serves as both the base and now, which makes the differences exact. The
        // limit is the time left, capped at 120 s: 8 s stays 8 s and 500 s becomes 120 s. With no
        // time left the result is nullopt, not a limit of zero.
        const auto t = std::chrono::steady_clock::now();
        EXPECT_EQ(transfer_time_limit(t + 8s, t), 8s);
        EXPECT_EQ(transfer_time_limit(t + 500s, t), 120s);
        EXPECT_EQ(transfer_time_limit(t, t), std::nullopt);
    });
}

}  // namespace
}  // namespace korvane
