// Whole files read in one go: the bytes, and each way a read is refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "files_support.h"
#include "hostkit/files/whole_file.h"

namespace zorb::test {
namespace {

using hostkit::ReadWholeFile;
using hostkit::WholeFile;

// The success cases come first and share one folder with the refusals, so the same file is read
// both within its limit and over it.
TEST(WholeFileTest, ReadsEveryByteOrSaysWhyNot) {
  TempDir dir;
  const std::vector<uint8_t> content = Pattern(100000);
  WriteFile(dir.Path("file"), content);
  WriteFile(dir.Path("empty"), {});
  std::filesystem::create_directory(dir.Path("folder"));

  const WholeFile whole = ReadWholeFile(dir.Path("file"));
  ASSERT_TRUE(whole) << whole.Reason();
  EXPECT_TRUE(whole.bytes == content);
  EXPECT_EQ(whole.Reason(), "");
  // The limit is inclusive: 100000 bytes pass with a limit of 100000, and the table below refuses
  // the same file at 99999.
  const WholeFile atTheLimit = ReadWholeFile(dir.Path("file"), content.size());
  EXPECT_TRUE(atTheLimit && atTheLimit.bytes == content);
  // An empty file is a success without bytes, so only the conversion to bool tells it from a
  // refusal.
  const WholeFile empty = ReadWholeFile(dir.Path("empty"));
  EXPECT_TRUE(empty && empty.bytes.empty());

  struct Case {
    std::string path;
    uint64_t maxSize;
    WholeFile::Failure failure;
    std::string reason;
  };
  // The first two rows leave the size unlimited, so size cannot be what refuses them.
  const Case cases[] = {
      {dir.Path("missing"), UINT64_MAX, WholeFile::Failure::kCannotRead, "cannot be read (No such file or directory)"},
      {dir.Path("folder"), UINT64_MAX, WholeFile::Failure::kFolder, "is a folder"},
      {dir.Path("file"), content.size() - 1, WholeFile::Failure::kTooLarge, "is larger than 99999 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const WholeFile refused = ReadWholeFile(c.path, c.maxSize);
    EXPECT_FALSE(refused);
    EXPECT_EQ(refused.failure, c.failure);
    EXPECT_EQ(refused.Reason(), c.reason);
    // A refusal hands over no partial content.
    EXPECT_TRUE(refused.bytes.empty());
  }
}

}  // namespace
}  // namespace zorb::test
