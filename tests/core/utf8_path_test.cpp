// Paths shown in messages: UTF-8 whatever the system keeps them in.
#include "core/utf8_path.h"

#include <gtest/gtest.h>

namespace quorril {
namespace {

TEST(PathToDisplay, ReplacesInvalidSequences) {
#ifdef _WIN32
  // Windows paths are UTF-16, which holds no invalid sequence of UTF-8: a
  // name in any script comes out as its UTF-8.
  EXPECT_EQ(path_to_display(std::filesystem::path(L"/a/\u00e9\u97f3")), "/a/\xC3\xA9\xE9\x9F\xB3");
#else
  EXPECT_EQ(path_to_display(std::filesystem::path("/a/\xC3\xA9")), "/a/\xC3\xA9");
  EXPECT_EQ(path_to_display(std::filesystem::path("/a/\xFF"
                                        "b")),
            "/a/\xEF\xBF\xBD"
            "b");
#endif
}

}  // namespace
}  // namespace quorril
