// The host's file object over a path.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "files_support.h"
#include "hostkit/files/host_file.h"
#include "hostkit/host.h"

namespace zorb::test {
namespace {

using hostkit::PathFile;

// Checks that a PathFile reports, creates, empties and deletes whatever lies at its path, and that
// it hands out a stream over that path. The tests change the disk directly through the support
// helpers or through the object, then look from the other side, so both views must agree. Objects
// are held by references local to each test, which are gone before TearDown asks the host for its
// leak report.
class HostFileTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(host_.LeakReport(), ""); }

  tav::Ref<PathFile> NewFile(const std::string& path) {
    return tav::Ref<PathFile>(PathFile::New(host_.accounting(), host_.faults(), path));
  }

  hostkit::Host host_;
  TempDir dir_;
};

TEST_F(HostFileTest, TellsWhatIsAtThePath) {
  const std::string file = dir_.Path("file");
  const std::string folder = dir_.Path("folder");
  WriteFile(file, Bytes("x"));
  std::filesystem::create_directory(folder);
  struct Case {
    std::string path;
    int32_t exists;
    int32_t isFolder;
  };
  const Case cases[] = {{file, 1, 0}, {folder, 1, 1}, {dir_.Path("missing"), 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    tav::Ref<PathFile> object = NewFile(c.path);
    EXPECT_EQ(object->Exists(), c.exists);
    EXPECT_EQ(object->IsFolder(), c.isFolder);
  }
}

TEST_F(HostFileTest, CreateTruncateDelete) {
  const std::string path = dir_.Path("file");
  tav::Ref<PathFile> object = NewFile(path);
  EXPECT_EQ(object->Truncate(0), tav::kErrFileIo) << "no file to empty yet";
  EXPECT_EQ(object->Delete(), tav::kErrFileIo);
  ASSERT_EQ(object->Create(), tav::kOk);
  EXPECT_EQ(ReadFile(path), Bytes(""));

  WriteFile(path, Bytes("content"));
  // The file was filled without going through the object, so Create meets content it did not make.
  EXPECT_EQ(object->Create(), tav::kOk);
  EXPECT_EQ(ReadFile(path), Bytes("content")) << "Create leaves an existing file alone";
  EXPECT_EQ(object->Truncate(-1), tav::kErrBadParameter);
  ASSERT_EQ(object->Truncate(0), tav::kOk);
  EXPECT_EQ(ReadFile(path), Bytes(""));

  ASSERT_EQ(object->Delete(), tav::kOk);
  EXPECT_EQ(object->Exists(), 0);
}

TEST_F(HostFileTest, StreamOutlivesTheFileObject) {
  const std::string path = dir_.Path("file");
  tav::Ref<PathFile> object = NewFile(path);
  // The pointer starts as a non-null address that is never dereferenced, so finding null
  // afterwards proves that a refused GetStream clears its output.
  int somewhere = 0;
  auto* bad = reinterpret_cast<tav::ITavStream*>(&somewhere);
  EXPECT_EQ(object->GetStream(1, &bad), tav::kErrBadParameter);
  EXPECT_EQ(bad, nullptr);
  EXPECT_EQ(object->GetStream(0, nullptr), tav::kErrBadParameter);

  tav::Ref<tav::ITavStream> stream;
  ASSERT_EQ(object->GetStream(0, stream.put()), tav::kOk);
  EXPECT_EQ(object->Exists(), 0) << "the file is opened on the stream's first Open";
  object.Reset();

  tav::Ref<tav::HostOutputStream> output;
  ASSERT_EQ(tav::QueryInterfaceOf(stream, output.put()), tav::kOk);
  ASSERT_EQ(output->Open(tav::kStreamModeReadWrite, tav::kOpenOptionStream), tav::kOk);
  // Growing the empty file to 4 and writing "data" at position 4 gives four zero bytes and then
  // the text, 8 bytes in all.
  ASSERT_EQ(output->SetSize(4), tav::kOk);
  ASSERT_EQ(output->Seek(4, tav::HostOutputStream::kSeekFromStart), tav::kOk);
  ASSERT_EQ(output->Write("data", 4, nullptr), tav::kOk);
  // Both references go before the file is read, because the stream was never closed and small
  // writes may still wait in its buffer until the last release.
  output.Reset();
  stream.Reset();
  EXPECT_EQ(ReadFile(path), Bytes(std::string("\0\0\0\0data", 8)));
}

}  // namespace
}  // namespace zorb::test
