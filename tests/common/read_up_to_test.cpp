// Bounded whole reads: read_up_to stops at its limit wherever that falls in its chunks.
#include "common/fd_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace {

TEST(FdIo, ReadUpToHoldsAtMostItsLimitWhereverItFallsInAChunk) {
    test_support::TempDir dir;
    // Numbered lines, so a piece read twice or skipped shows in the comparison.
    std::string content;
    for (int i = 0; content.size() < 100 * 1024; ++i) content += std::to_string(i) + "\n";
    const std::string path = dir.write("source", content);
    const std::size_t limits[] = {0, 1, 16383, 16384, 16385, 40000, 3 * 16384, content.size() - 1,
                                  content.size(), content.size() + 1, 4 * content.size()};
    for (const std::size_t limit : limits) {
        SCOPED_TRACE(limit);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const auto read = common::read_up_to(fd, limit);
        ::close(fd);
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(read->size(), std::min(limit, content.size()));
        EXPECT_TRUE(*read == content.substr(0, limit)) << "not the start of the file";
    }
}

}  // namespace
