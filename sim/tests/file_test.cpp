// Input files read once, with a size cap, every error naming the file: a pipe reads as a file does.
#include "util/file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "test_support.h"

namespace {

TEST(InputFile, ReadsOnceWithACapAndNamesTheFile)
{
    const ktest::TempDir tmp;
    const std::string small = tmp.write("small.txt", "0 1000\n1 3000\n");
    const std::string big = tmp.write("big.txt", "");
    ASSERT_EQ(truncate(big.c_str(), 1000), 0);
    const auto quoted = [](const std::string& path) { return std::string(1, '\'').append(path).append(1, '\''); };
    struct Case { std::string path; std::string says; };   // says: empty when it reads
    const Case cases[] = {
        {small, ""},
        {big, quoted(big) + ": is 1000 bytes, more than a test file may be (100)"},
        {tmp.path(), quoted(tmp.path()) + ": is a directory, not a test file"},
        {tmp.file("none"), quoted(tmp.file("none")) + ": cannot open test file: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string said, text;
        try {
            text = ksim::read_input_file(c.path, "test file", 100);
        } catch (const std::invalid_argument& e) {
            said = e.what();
        }
        EXPECT_EQ(said, c.says);
        if (c.says.empty()) {
            EXPECT_EQ(text, "0 1000\n1 3000\n");
        }
    }
}

// A pipe has no size to look at: the cap holds as it is read.
TEST(InputFile, APipePastTheCapIsRefusedAsItIsRead)
{
    for (const size_t bytes : {size_t{50}, size_t{5000}}) {
        SCOPED_TRACE(bytes);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        std::thread writer([&] {
            const std::string data(bytes, 'x');
            (void)!write(fds[1], data.data(), data.size());
            close(fds[1]);
        });
        std::string said, text;
        try {
            text = ksim::read_input_file("/dev/fd/" + std::to_string(fds[0]), "test file", 100);
        } catch (const std::invalid_argument& e) {
            said = e.what();
        }
        writer.join();
        close(fds[0]);
        if (bytes <= 100) {
            EXPECT_EQ(text.size(), bytes);
            EXPECT_EQ(said, "");
        } else {
            EXPECT_NE(said.find("the file is larger than 100 bytes"), std::string::npos) << said;
        }
    }
}

}  // namespace
