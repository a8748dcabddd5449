/*
 * Checks the file and descriptor helpers against real kernel objects: files in a throwaway
 * directory, /dev/null and a pipe. Reads are compared with the bytes just written, and failures
 * with their full displayed text, so both the wording and the errno number are fixed here. Whether
 * a descriptor was closed is settled by asking the kernel about its number.
 */
#include "core/support/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/support/fd.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the pattern must be a writable array, and
        // it is copied to dir_ after the call has filled it in.
        char pattern[] = "/tmp/korvane-files-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path write(const std::string& name, const std::string& bytes) {
        const fs::path path = dir_ / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    fs::path dir_;
};

TEST_F(FilesTest, WholeFileReadsKeepEveryByteAndNameTheFailure) {
    std::string large(100'000, 'x');
    // A C string anywhere on the way would cut the content to 12,345 bytes at this NUL.
    large[12'345] = '\0';
    EXPECT_EQ(read_whole_file(write("large", large)).value(), large);
    EXPECT_EQ(read_whole_file(write("empty", "")).value(), "");
    EXPECT_EQ(read_whole_file(dir_ / "missing").error().display(), "io error: No such file or directory (os error 2)");
    EXPECT_EQ(read_whole_file(dir_).error().display(), "io error: Is a directory (os error 21)");
}

TEST_F(FilesTest, TextReadsRefuseBytesThatAreNotUtf8) {
    EXPECT_EQ(read_text_file(write("text", "gr\xC3\xBC\xC3\x9F")).value(), "gr\xC3\xBC\xC3\x9F");
    EXPECT_EQ(read_text_file(write("latin1", "gr\xFC\xDF")).error().display(),
              "io error: stream did not contain valid UTF-8");
}

TEST(UniqueFdTest, ClosesOnceAndHandsOver) {
    int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    {
        UniqueFd first(raw);
        UniqueFd second(std::move(first));
        EXPECT_FALSE(first);
        EXPECT_EQ(second.get(), raw);
        EXPECT_TRUE(second.close());
        EXPECT_FALSE(second);
        EXPECT_TRUE(second.close()) << "closing nothing is no failure";
    }
    EXPECT_EQ(::fcntl(raw, F_GETFD), -1) << "the descriptor is closed";

    raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // The temporary dies at the end of this statement, but release() has already given up the
    // descriptor, so the test must close it.
    int kept = UniqueFd(raw).release();
    EXPECT_NE(::fcntl(kept, F_GETFD), -1) << "a released descriptor stays open";
    ::close(kept);
}

TEST(WriteAllTest, WritesEverythingThroughAPipeAndReportsAClosedReader) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd read_end(fds[0]), write_end(fds[1]);
    ASSERT_TRUE(write_all(write_end.get(), "hello"));
    // Eight zeroed bytes leave a terminator after the five that are read, which the string
    // comparison needs.
    char buffer[8] = {};
    ASSERT_EQ(::read(read_end.get(), buffer, sizeof buffer), 5);
    EXPECT_STREQ(buffer, "hello");
    read_end.reset();
    // SIGPIPE is ignored in our processes; the write reports EPIPE instead.
    auto previous = ::signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(write_all(write_end.get(), "x").error().display(), "io error: Broken pipe (os error 32)");
    ::signal(SIGPIPE, previous);
}

}  // namespace
}  // namespace korvane
