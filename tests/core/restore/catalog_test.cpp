/*
 * Checks how the text of a catalog dump becomes sorted records, how records become folder listings
 * and a suggested archive, and how whole dumps are cached. The parser and listing tests need no
 * client: they feed in literals and reduce the results to short strings, where a trailing slash
 * marks a folder. The later tests script a fake client's answers before asking for a dump and then
 * count its calls, so an unchanged count shows that the cache answered. Order matters inside those
 * bodies, because each step builds on the cache entries and call count left by the one before.
 */
#include "core/restore/catalog.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/helpers/fake_pbs_client.h"
#include "tests/helpers/test_env.h"

namespace korvane {
namespace {

using testing::FakeOutcome;
using testing::FakePbsClient;
using testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// "archive:path" per record, "/" after a folder's path.
std::vector<std::string> summary(const CatalogDump& dump) {
    // Copies archive and path into strings of their own, because parsed passes a temporary dump
    // that is gone once its return statement ends.
    std::vector<std::string> out;
    for (const CatalogRecord& r : dump) out.push_back(std::string(r.archive) + ":" + std::string(r.path) + (r.is_dir ? "/" : ""));
    return out;
}

// The fallback names the archive for lines whose path does not. It differs from the root.pxar used
// in most of the quoted lines, so the expected text shows where the archive name came from.
std::vector<std::string> parsed(const std::string& text, const std::string& fallback = "data.pxar") {
    return summary(parse_catalog_dump(text, fallback));
}

// Traces a path through the parser: './root.pxar.didx/etc/hosts' loses "./", the first part
// without .didx becomes the archive root.pxar, and the rest yields etc/hosts plus its parent etc.
// Size and time after the path are ignored. An unquoted path ends at the first space, so "./a/b c"
// gives a/b, while quotes keep spaces in the name.
TEST(CatalogParser, LinesOfEveryFormGiveTheirRecords) {
    struct Case {
        const char* text;
        std::vector<std::string> records;
    } cases[] = {
        {"d './root.pxar.didx/etc'", {"root.pxar:etc/"}},
        {"f './root.pxar.didx/etc/hosts' 12 1700000000", {"root.pxar:etc/", "root.pxar:etc/hosts"}},
        {"d \"./root.pxar.didx/etc\"\r\nf \"./root.pxar.didx/etc/hosts\"\r\n", {"root.pxar:etc/", "root.pxar:etc/hosts"}},
        {"INFO: d './root.pxar.didx/home/anna'", {"root.pxar:home/", "root.pxar:home/anna/"}},
        {"  WARN f './root.pxar.didx/a'  ", {"root.pxar:a"}},
        {"f ./etc/hostname", {"data.pxar:etc/", "data.pxar:etc/hostname"}},
        {"l ./a/b c", {"data.pxar:a/", "data.pxar:a/b"}},
        {"F 'x' 1\nD 'y'\n- 'z'\nL 'w'", {"data.pxar:w", "data.pxar:x", "data.pxar:y/", "data.pxar:z"}},
        {"f 'a'\nd 'a'\nf 'a'", {"data.pxar:a/"}},
        // a file's own record keeps its flag, though something lies below it
        {"f 'a'\nf 'a/b'", {"data.pxar:a", "data.pxar:a/b"}},
        // the type letter opens the line; a " d " inside the name is not one
        {"f \"./root.pxar.didx/notes d 2024.txt\" 5 1", {"root.pxar:notes d 2024.txt"}},
        {"l './root.pxar.didx/x f y'", {"root.pxar:x f y"}},
        // a letter elsewhere is searched for: " d " before " f " whatever the position
        {"12:00 f 'a' d 'b'", {"data.pxar:b/"}},
        {"[stamp] d './root.pxar.didx/etc'", {"root.pxar:etc/"}},
        {"f '\"./root.pxar.didx/q\"'", {"root.pxar:q"}},
        // skipped or unreadable
        {"d './root.pxar.didx/'", {}},
        {"d './.didx/a'", {}},
        {"f 'unterminated\n/etc/hostname\nd\nf ''\nx 'a'\n\n   \n", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(parsed(c.text), c.records) << c.text;
    // An empty fallback is replaced by root.pxar, so a record does not end up with an empty
    // archive name.
    EXPECT_THAT(parsed("f ./etc/hostname", ""), ElementsAre("root.pxar:etc/", "root.pxar:etc/hostname"));
}

TEST(CatalogParser, RecordsAreSortedByArchiveAndPathWithEveryAncestor) {
    // c.txt appears twice and out of order, and a and a/b have no lines of their own. The result
    // holds c.txt once and both folders.
    const std::string text =
        "f './root.pxar.didx/a/b/c.txt'\n"
        "f './root.pxar.didx/a.txt'\n"
        "d './data.pxar.didx/z'\n"
        "f './root.pxar.didx/a/b-c'\n"
        "f './root.pxar.didx/a/b/c.txt'\n";
    // Paths compare as plain bytes, where '-' and '.' come before '/'. So a.txt falls between a
    // and a/b, and a/b-c between a/b and a/b/c.txt: a folder's contents need not follow it
    // directly.
    EXPECT_THAT(parsed(text), ElementsAre("data.pxar:z/", "root.pxar:a/", "root.pxar:a.txt", "root.pxar:a/b/",
                                          "root.pxar:a/b-c", "root.pxar:a/b/c.txt"));
    // Late records that repeat earlier ones, or each other, merge their flags.
    EXPECT_THAT(parsed("f 'b'\nf 'c/x'\nd 'b'\nf 'a'\nd 'a'"), ElementsAre("data.pxar:a/", "data.pxar:b/", "data.pxar:c/",
                                                                        "data.pxar:c/x"));
    // Ancestors are identified by full path, not by name: z/y is added as a folder while the
    // top-level y stays a file, and likewise w and x/w are separate records.
    EXPECT_THAT(parsed("f 'z/y/x'\nf 'y'\nf 'x/w'\nf 'w'"),
                ElementsAre("data.pxar:w", "data.pxar:x/", "data.pxar:x/w", "data.pxar:y", "data.pxar:z/", "data.pxar:z/y/",
                            "data.pxar:z/y/x"));
}

// Puts hand-made records into the archive and path order that parsed dumps have, so tests may
// write them in any order. The flag takes no part in the comparison.
CatalogDump dump_of(std::vector<CatalogRecord> records) {
    std::sort(records.begin(), records.end(), [](const CatalogRecord& a, const CatalogRecord& b) {
        return std::tie(a.archive, a.path) < std::tie(b.archive, b.path);
    });
    return CatalogDump(std::move(records));
}

// Shows full paths rather than names, so a child attached to the wrong parent would be visible,
// and checks that no entry leaks in from another archive.
std::vector<std::string> listed(const CatalogDump& dump, const std::string& archive, const std::string& parent) {
    std::vector<std::string> out;
    for (const CatalogEntry& e : catalog_list_dir(dump, archive, parent)) {
        EXPECT_EQ(e.archive, archive);
        out.push_back(e.path + (e.is_dir ? "/" : ""));
    }
    return out;
}

TEST(CatalogListing, ChildrenOfOneFolderFoldersFirstByLowerCaseName) {
    // Several rows are there for what the listing derives. Nothing records home itself, yet
    // home/anna makes it appear; file is flagged as a file but is listed as a folder because
    // file/inner lies below it. Names ending in .fidx or .didx are left out, at the top level and
    // inside etc.
    const CatalogDump dump = dump_of({{"root.pxar", "etc", true},
                                      {"root.pxar", "etc/hosts", false},
                                      {"root.pxar", "Home", true},
                                      {"root.pxar", "home/anna", true},
                                      {"root.pxar", "b.txt", false},
                                      {"root.pxar", "A.txt", false},
                                      {"root.pxar", "c.txt", false},
                                      {"root.pxar", "z", true},
                                      {"root.pxar", "file", false},
                                      {"root.pxar", "file/inner", false},
                                      {"root.pxar", "drive-scsi0.img.fidx", false},
                                      {"root.pxar", "data.didx/x", false},
                                      {"root.pxar", "etc/sub.didx", true},
                                      {"data.pxar", "etc/other", false}});
    // Lower-casing puts Home after etc and file, where plain byte order would put it first. Home
    // and home differ in case and remain two entries.
    EXPECT_THAT(listed(dump, "root.pxar", ""),
                ElementsAre("etc/", "file/", "Home/", "home/", "z/", "A.txt", "b.txt", "c.txt"));
    // Slashes and blanks around the parent are trimmed, so all three spellings reach the same
    // folder. The result is etc/hosts alone, since etc/sub.didx is hidden.
    for (const char* parent : {"etc", "/etc/", "  etc \t"}) {
        EXPECT_THAT(listed(dump, "root.pxar", parent), ElementsAre("etc/hosts")) << parent;
    }
    EXPECT_THAT(listed(dump, "root.pxar", "home"), ElementsAre("home/anna/"));
    // An unknown folder or archive gives an empty list, not an error. Asking for data.didx
    // directly is also empty, though a record lies below it.
    EXPECT_THAT(listed(dump, "root.pxar", "missing"), IsEmpty());
    EXPECT_THAT(listed(dump, "root.pxar", "data.didx"), IsEmpty());
    EXPECT_THAT(listed(dump, "other.pxar", ""), IsEmpty());
    EXPECT_THAT(listed(dump, "data.pxar", ""), ElementsAre("etc/"));
}

TEST(CatalogListing, ArchivesAndTheSuggestedOne) {
    std::vector<CatalogRecord> records = {{"data.pxar", "a", false}, {"data.pxar", "b", false}, {"data.pxar", "c", false},
                                          {"root.pxar", "a", false}, {"root.pxar", "b", false}, {"root.pxar", "c", false}};
    // With three records each the tie goes to root.pxar, although data.pxar sorts first. The
    // fourth data.pxar record added below then outweighs it.
    EXPECT_EQ(most_common_archive(dump_of(records)), "root.pxar");
    EXPECT_THAT(catalog_archive_names(dump_of(records)), ElementsAre("data.pxar", "root.pxar"));
    records.push_back({"data.pxar", "d", false});
    EXPECT_EQ(most_common_archive(dump_of(records)), "data.pxar");
    EXPECT_EQ(most_common_archive(CatalogDump()), std::nullopt);
    EXPECT_THAT(catalog_archive_names(CatalogDump()), IsEmpty());
}

TEST(CatalogListing, JsonForms) {
    // The values are matched to fields by position: parent, entries, archives, suggestion, and
    // within an entry name, path, folder flag, archive. Reordering the fields would break this
    // line or change its meaning.
    CatalogListing listing{"etc", {{"hosts", "etc/hosts", false, "root.pxar"}}, {"root.pxar"}, "root.pxar"};
    EXPECT_EQ(json::to_compact(listing),
              R"({"parent_path":"etc","entries":[{"name":"hosts","path":"etc/hosts","is_dir":false,"archive":"root.pxar"}],)"
              R"("archives":["root.pxar"],"suggested_archive":"root.pxar"})");
}

TEST(CatalogCacheKey, NamesProfileSnapshotArchiveAndKey) {
    // A missing key is spelled out as "none", so a dump made without a key cannot share an entry
    // with one made under a numbered key.
    EXPECT_EQ(catalog_cache_key(7, "host/a/t", "root.pxar", std::nullopt), "7:host/a/t:root.pxar:key=none");
    EXPECT_EQ(catalog_cache_key(7, "host/a/t", "root.pxar", 3), "7:host/a/t:root.pxar:key=3");
}

// ---- dumps through a scripted client ------------------------------------------------------

class CatalogDumpTest : public ::testing::Test {
protected:
    // Runs the body with the fake client set up in the fixture's directory and requires a result
    // of 0. An ASSERT in a body leaves just that lambda, which must therefore return void.
    void in_client(const std::function<void(FakePbsClient&)>& body) {
        EXPECT_EQ(testing::run_with_fake_client(dir_.path(), body), 0);
    }
    // A successful exit, code 0, with the given text on stdout and stderr. Failures are spelled
    // out as a FakeOutcome with code 1 instead.
    static FakeOutcome prints(std::string out, std::string err = "") {
        return FakeOutcome{std::move(out), std::move(err), 0, {}, {}};
    }
    TempDir dir_;
};

TEST_F(CatalogDumpTest, RepeatedDumpsAreServedFromTheCacheUntilARefresh) {
    in_client([](FakePbsClient& client) {
        const Profile profile = FakePbsClient::profile();
        // One answer is scripted for two identical requests; the second must be a hit, so the
        // count stays at 1.
        client.answer(prints("d './root.pxar.didx/etc'\n"));
        auto first = dump_catalog(profile, "host/laptop/t", "root.pxar", std::nullopt, false);
        ASSERT_TRUE(first) << first.error().display();
        auto again = dump_catalog(profile, "host/laptop/t", "root.pxar", std::nullopt, false);
        ASSERT_TRUE(again);
        EXPECT_TRUE(again->shares_records_with(*first)) << "a hit shares the stored records";
        EXPECT_EQ(client.calls().size(), 1u);

        // A key override is an entry of its own; the client prints the catalog on stderr here.
        FakePbsClient::store_key(4, "pw");
        client.answer(prints("", "f './root.pxar.didx/keyed'\n"));
        auto keyed = dump_catalog(profile, "host/laptop/t", "root.pxar", 4, false);
        ASSERT_TRUE(keyed) << keyed.error().display();
        EXPECT_THAT(summary(*keyed), ElementsAre("root.pxar:keyed"));

        // A failed refresh leaves the entry; a good one replaces it.
        client.answer(FakeOutcome{"", "Error: gone", 1, {}, {}});
        // The last argument asks for a refresh, which skips the stored entry and runs the client.
        // The plain request that follows still gets etc, so the old entry must survive until a new
        // dump has parsed.
        auto failed = dump_catalog(profile, "host/laptop/t", "root.pxar", std::nullopt, true);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().display(), "pbs command failed: Error: gone");
        EXPECT_THAT(summary(*dump_catalog(profile, "host/laptop/t", "root.pxar", std::nullopt, false)),
                    ElementsAre("root.pxar:etc/"));
        client.answer(prints("d './root.pxar.didx/new'\n"));
        ASSERT_TRUE(dump_catalog(profile, "host/laptop/t", "root.pxar", std::nullopt, true));
        EXPECT_THAT(summary(*dump_catalog(profile, "host/laptop/t", "root.pxar", std::nullopt, false)),
                    ElementsAre("root.pxar:new/"));
        // The four calls are the first dump, the keyed one, the failed refresh and the good
        // refresh. The plain reads after the refreshes add none.
        EXPECT_EQ(client.calls().size(), 4u);

        clear_catalog_cache();
        EXPECT_EQ(catalog_cache().size(), 0u);
        // No new answer is scripted here, so this relies on the client answering again after its
        // last script. The fifth call proves that clearing dropped the entry.
        ASSERT_TRUE(dump_catalog(profile, "host/laptop/t", "root.pxar", std::nullopt, false));
        EXPECT_EQ(client.calls().size(), 5u);
    });
}

TEST_F(CatalogDumpTest, BlankAndUnreadableOutputAreErrorsThatCacheNothing) {
    in_client([](FakePbsClient& client) {
        const Profile profile = FakePbsClient::profile();
        // Whitespace on both streams counts as no data, which has its own message, distinct from
        // text that cannot be parsed.
        client.answer(prints(" \n\n", "\t\n"));
        auto blank = dump_catalog(profile, "s", "root.pxar", std::nullopt, false);
        ASSERT_FALSE(blank);
        EXPECT_EQ(blank.error().message(), "catalog dump returned no data (snapshot may have no file catalog)");

        std::string garbage;
        // Each round adds one two-byte character, 600 bytes in all. The message is expected to
        // quote the first 240 characters, 480 bytes, so the cut counts characters and does not
        // split one.
        for (int i = 0; i < 300; ++i) garbage += "\xC3\xA4";  // "ä"
        client.answer(prints(garbage));
        auto unreadable = dump_catalog(profile, "s", "root.pxar", std::nullopt, false);
        ASSERT_FALSE(unreadable);
        std::string shown;
        for (int i = 0; i < 240; ++i) shown += "\xC3\xA4";
        EXPECT_EQ(unreadable.error().message(), "could not parse catalog dump (output starts with: " + shown + ")");
        // Needs a cache that was empty when the body began, since it checks the total size and not
        // just these two requests.
        EXPECT_EQ(catalog_cache().size(), 0u);
    });
}

TEST_F(CatalogDumpTest, AListingUsesTheProfilesKeyAsTheCacheKeyAndTrimsItsParent) {
    in_client([](FakePbsClient& client) {
        // The entry stored below is keyed under profile 7, so the hits depend on this profile
        // having that id.
        Profile profile = FakePbsClient::profile();
        profile.encryption_key_id = 5;
        // Key 5 has no password: a dump that ran the client would fail, so both are cache hits.
        catalog_cache().store(catalog_cache_key(7, "s", "root.pxar", 5),
                              parse_catalog_dump("d './root.pxar.didx/etc'\nf './root.pxar.didx/etc/hosts'\n"
                                                 "f './data.pxar.didx/a'\nf './data.pxar.didx/b'\nf './data.pxar.didx/c'",
                                                 "root.pxar"));
        // The blanks around the archive become part of the cache key, so this misses the stored
        // entry and fails for want of a password. The parent, in contrast, is trimmed in the next
        // request.
        auto listing = list_archive_entries(profile, CatalogListRequest{"s", " root.pxar ", "/etc/", std::nullopt, false});
        ASSERT_FALSE(listing) << "the archive names the cache entry unchanged";
        listing = list_archive_entries(profile, CatalogListRequest{"s", "root.pxar", "/etc/ ", std::nullopt, false});
        ASSERT_TRUE(listing) << listing.error().display();
        EXPECT_EQ(listing->parent_path, "etc");
        ASSERT_EQ(listing->entries.size(), 1u);
        EXPECT_EQ(listing->entries[0], (CatalogEntry{"hosts", "etc/hosts", false, "root.pxar"}));
        // Archives and suggestion come from the records in the dump, not from the request.
        // data.pxar has three records against two for root.pxar, etc and etc/hosts, so it is
        // suggested though root.pxar was asked for.
        EXPECT_THAT(listing->archives, ElementsAre("data.pxar", "root.pxar"));
        EXPECT_EQ(listing->suggested_archive, "data.pxar");
        // Passing key 5 explicitly gives the same cache key as taking it from the profile, so this
        // is a hit as well.
        EXPECT_TRUE(list_archive_entries(profile, CatalogListRequest{"s", "root.pxar", "", 5, false}));
        // Also covers the failed request: it stopped before the client was run.
        EXPECT_TRUE(client.calls().empty());
    });
}

}  // namespace
}  // namespace korvane
