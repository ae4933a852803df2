// The file stream against the file on disk: when bytes reach it, what Open
// does to an existing file, files it refuses, and its buffers checked
// against the memory stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "files_support.h"
#include "hostkit/files/byte_stream.h"
#include "hostkit/files/file_stream.h"
#include "hostkit/host.h"

namespace zorb::test {
namespace {

using hostkit::ByteStream;
using hostkit::FileStream;

class FileStreamTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(host_.LeakReport(), ""); }

  tav::Ref<FileStream> NewStream(const std::string& path) {
    return tav::Ref<FileStream>(FileStream::New(host_.accounting(), host_.faults(), path));
  }

  hostkit::Host host_;
  TempDir dir_;
  const std::string path_ = dir_.Path("out.bin");
};

TEST_F(FileStreamTest, BytesReachTheFileOnCloseAndOnLastRelease) {
  tav::Ref<FileStream> stream = NewStream(path_);
  ASSERT_EQ(stream->Open(tav::kStreamModeWrite, tav::kOpenOptionNone), tav::kOk);
  ASSERT_EQ(stream->Write("abc", 3, nullptr), tav::kOk);
  ASSERT_EQ(stream->Close(), tav::kOk);
  EXPECT_EQ(ReadFile(path_), Bytes("abc"));

  ASSERT_EQ(stream->Open(tav::kStreamModeWrite, tav::kOpenOptionNone), tav::kOk);
  ASSERT_EQ(stream->Write("def", 3, nullptr), tav::kOk);
  // Small writes wait in the buffer.
  EXPECT_EQ(ReadFile(path_), Bytes("abc"));
  EXPECT_EQ(stream->Flush(), tav::kOk);
  EXPECT_EQ(ReadFile(path_), Bytes("abcdef"));
  ASSERT_EQ(stream->Write("ghi", 3, nullptr), tav::kOk);
  stream.Reset();  // released while still open
  EXPECT_EQ(ReadFile(path_), Bytes("abcdefghi"));
}

// Held writes survive Close and Flush in the buffer, where reads and the
// size see them; ending the hold, or the last release, puts them in the file.
TEST_F(FileStreamTest, HeldWritesWaitUntilTheHoldEnds) {
  for (const bool endHold : {true, false}) {
    SCOPED_TRACE(endHold ? "hold ended" : "released while held");
    std::filesystem::remove(path_);
    tav::Ref<FileStream> stream = NewStream(path_);
    ASSERT_EQ(stream->HoldWrites(true), tav::kOk);
    for (const char* piece : {"abc", "def"}) {
      ASSERT_EQ(stream->Open(tav::kStreamModeReadWrite, tav::kOpenOptionNone), tav::kOk);
      ASSERT_EQ(stream->Write(piece, 3, nullptr), tav::kOk);
      ASSERT_EQ(stream->Flush(), tav::kOk);
      ASSERT_EQ(stream->Close(), tav::kOk);
    }
    EXPECT_EQ(stream->writes(), 0u);
    EXPECT_EQ(ReadFile(path_), Bytes(""));
    uint32_t size = 0;
    ASSERT_EQ(stream->GetSize(&size), tav::kOk);
    EXPECT_EQ(size, 6u);
    ASSERT_EQ(stream->Open(tav::kStreamModeRead, tav::kOpenOptionNone), tav::kOk);
    ASSERT_EQ(stream->SetPosition(2), tav::kOk);
    char read[4] = {};
    ASSERT_EQ(stream->Read(read, 3, nullptr), tav::kOk);
    EXPECT_STREQ(read, "cde");
    if (endHold) {
      ASSERT_EQ(stream->HoldWrites(false), tav::kOk);
      EXPECT_EQ(stream->writes(), 1u);
      EXPECT_EQ(ReadFile(path_), Bytes("abcdef"));
    }
    stream.Reset();
    EXPECT_EQ(ReadFile(path_), Bytes("abcdef"));
  }
}

TEST_F(FileStreamTest, OpenKeepsAnExistingFile) {
  WriteFile(path_, Bytes("abcdef"));
  tav::Ref<FileStream> stream = NewStream(path_);
  uint32_t size = 0;
  ASSERT_EQ(stream->GetSize(&size), tav::kOk);
  EXPECT_EQ(size, 6u);
  ASSERT_EQ(stream->Open(tav::kStreamModeWrite, tav::kOpenOptionStream), tav::kOk);
  ASSERT_EQ(stream->GetSize(&size), tav::kOk);
  EXPECT_EQ(size, 6u);
  ASSERT_EQ(stream->Write("XY", 2, nullptr), tav::kOk);
  ASSERT_EQ(stream->Close(), tav::kOk);
  EXPECT_EQ(ReadFile(path_), Bytes("XYcdef"));
}

TEST_F(FileStreamTest, OpeningForReadingNeedsTheFileWritingCreatesIt) {
  tav::Ref<FileStream> stream = NewStream(path_);
  uint32_t size = 99;
  EXPECT_EQ(stream->GetSize(&size), tav::kOk);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(stream->Open(tav::kStreamModeRead, tav::kOpenOptionNone), tav::kErrFileIo);
  EXPECT_NE(stream->lastError().find(path_), std::string::npos) << stream->lastError();
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_EQ(stream->Open(tav::kStreamModeReadWrite, tav::kOpenOptionNone), tav::kOk);
  EXPECT_TRUE(std::filesystem::is_regular_file(path_));
  EXPECT_EQ(stream->Close(), tav::kOk);
}

TEST_F(FileStreamTest, RefusesAFolder) {
  const std::string folder = dir_.Path("folder");
  std::filesystem::create_directory(folder);
  tav::Ref<FileStream> stream = NewStream(folder);
  EXPECT_EQ(stream->Open(tav::kStreamModeRead, tav::kOpenOptionNone), tav::kErrFileIo);
  EXPECT_EQ(stream->Open(tav::kStreamModeReadWrite, tav::kOpenOptionNone), tav::kErrFileIo);
  EXPECT_NE(stream->lastError().find(folder), std::string::npos) << stream->lastError();
}

TEST_F(FileStreamTest, RefusesAFileBeyond32BitPositions) {
  { std::ofstream create(path_, std::ios::binary); }
  std::error_code error;
  std::filesystem::resize_file(path_, uint64_t{1} << 32, error);  // sparse: takes no space
  if (error) GTEST_SKIP() << "this file system cannot hold a sparse 4 GiB file: " << error.message();
  tav::Ref<FileStream> stream = NewStream(path_);
  uint32_t size = 0;
  EXPECT_EQ(stream->GetSize(&size), tav::kErrFileIo);
  EXPECT_EQ(stream->Open(tav::kStreamModeRead, tav::kOpenOptionNone), tav::kErrFileIo);
  EXPECT_NE(stream->lastError().find("larger than 4294967295 bytes"), std::string::npos) << stream->lastError();
}

TEST_F(FileStreamTest, ReadsAnExistingFileAcrossBufferBoundaries) {
  const std::vector<uint8_t> data = Pattern(3 * FileStream::kBufferSize + 123);
  WriteFile(path_, data);
  tav::Ref<FileStream> stream = NewStream(path_);
  ASSERT_EQ(stream->Open(tav::kStreamModeRead, tav::kOpenOptionNone), tav::kOk);
  std::vector<uint8_t> back(data.size());
  uint32_t at = 0;
  while (at < back.size()) {
    uint8_t peeked[1000];
    uint32_t peekedCount = 0;
    ASSERT_EQ(stream->Peek(peeked, sizeof peeked, &peekedCount), tav::kOk);
    uint32_t got = 0;
    ASSERT_EQ(stream->Read(back.data() + at, 1000, &got), tav::kOk);
    ASSERT_EQ(got, peekedCount);
    ASSERT_TRUE(std::equal(peeked, peeked + got, back.data() + at));
    at += got;
  }
  EXPECT_TRUE(back == data);
  ASSERT_EQ(stream->Close(), tav::kOk);
}

// The writer's way of closing the gap behind a header: read a block ahead,
// write it further down, over and over, then cut the end.
TEST_F(FileStreamTest, MovesDataDownInPlace) {
  const std::vector<uint8_t> data = Pattern(200000);
  WriteFile(path_, data);
  const uint32_t from = 8192;
  const uint32_t to = 1000;
  const uint32_t block = 16384;
  tav::Ref<FileStream> stream = NewStream(path_);
  ASSERT_EQ(stream->Open(tav::kStreamModeReadWrite, tav::kOpenOptionStream), tav::kOk);
  std::vector<uint8_t> buffer(block);
  for (uint32_t r = from, w = to; r < data.size(); r += block, w += block) {
    uint32_t got = 0;
    ASSERT_EQ(stream->SetPosition(r), tav::kOk);
    ASSERT_EQ(stream->Read(buffer.data(), block, &got), tav::kOk);
    ASSERT_EQ(stream->SetPosition(w), tav::kOk);
    ASSERT_EQ(stream->Write(buffer.data(), got, nullptr), tav::kOk);
  }
  ASSERT_EQ(stream->SetSize(static_cast<uint32_t>(data.size()) - (from - to)), tav::kOk);
  stream.Reset();

  std::vector<uint8_t> expected(data.begin(), data.begin() + to);
  expected.insert(expected.end(), data.begin() + from, data.end());
  EXPECT_TRUE(ReadFile(path_) == expected);
}

// Random reads, writes, resizes and reopenings, the same on a file stream
// and on a memory stream; every answer and the final bytes must agree.
TEST_F(FileStreamTest, AgreesWithTheMemoryStreamUnderRandomCalls) {
  tav::Ref<FileStream> file = NewStream(path_);
  tav::Ref<ByteStream> memory(ByteStream::New(host_.accounting(), host_.faults()));
  ASSERT_TRUE(file && memory);
  tav::HostOutputStream* streams[] = {file.get(), memory.get()};
  for (tav::HostOutputStream* s : streams)
    ASSERT_EQ(s->Open(tav::kStreamModeReadWrite, tav::kOpenOptionNone), tav::kOk);

  std::mt19937 random(20240611);
  const auto below = [&random](uint32_t n) { return static_cast<uint32_t>(random() % n); };
  const auto length = [&] {
    switch (below(4)) {
      case 0:
        return below(16);
      case 1:
        return below(5000);
      case 2:
        return FileStream::kBufferSize - 8 + below(16);
      default:
        return below(3 * FileStream::kBufferSize);
    }
  };
  const std::vector<uint8_t> source = Pattern(3 * FileStream::kBufferSize, 7);
  for (int step = 0; step < 3000; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    uint32_t size = 0;
    ASSERT_EQ(memory->GetSize(&size), tav::kOk);
    const uint32_t position = below(size + 2000);
    const uint32_t count = length();
    const uint32_t op = below(20);
    tav::Result results[2];
    if (op < 8) {
      const uint32_t offset = below(FileStream::kBufferSize);
      for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(streams[i]->SetPosition(position), tav::kOk);
        results[i] =
            streams[i]->Write(source.data() + offset, std::min<uint32_t>(count, source.size() - offset), nullptr);
      }
    } else if (op < 16) {
      std::vector<uint8_t> read[2];
      uint32_t got[2] = {};
      const bool peek = op >= 14;
      for (int i = 0; i < 2; ++i) {
        read[i].assign(count, 0xAB);
        ASSERT_EQ(streams[i]->SetPosition(position), tav::kOk);
        results[i] =
            peek ? streams[i]->Peek(read[i].data(), count, &got[i]) : streams[i]->Read(read[i].data(), count, &got[i]);
      }
      ASSERT_EQ(got[0], got[1]);
      ASSERT_TRUE(read[0] == read[1]);
    } else if (op < 18) {
      for (int i = 0; i < 2; ++i) results[i] = streams[i]->SetSize(position);
    } else {
      for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(streams[i]->Close(), tav::kOk);
        results[i] = streams[i]->Open(tav::kStreamModeReadWrite, tav::kOpenOptionNone);
      }
    }
    ASSERT_EQ(results[0], results[1]);
    uint32_t positions[2] = {};
    for (int i = 0; i < 2; ++i) ASSERT_EQ(streams[i]->GetPosition(&positions[i]), tav::kOk);
    ASSERT_EQ(positions[0], positions[1]);
  }
  const std::vector<uint8_t> expected = memory->data();
  file.Reset();
  memory.Reset();
  EXPECT_TRUE(ReadFile(path_) == expected);
}

}  // namespace
}  // namespace zorb::test
