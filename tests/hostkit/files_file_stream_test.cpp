// The file stream against the file on disk: when bytes reach it, what Open
// does to an existing file, files it refuses, and its buffers checked
// against the memory stream.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "files_support.h"
#include "hostkit/files/byte_stream.h"
#include "hostkit/files/file_stream.h"
#include "hostkit/host.h"
#include "hostkit/memory/accounting.h"
#include "hostkit/threads/pipeline.h"

namespace zorb::test {
namespace {

using hostkit::ByteStream;
using hostkit::FileStream;

// Where a stream writes its full buffers: on the caller's thread, on a
// pipeline without workers (the same), or behind the caller on workers.
enum class Behind { kNone, kInline, kWorkers };

const char* Name(Behind b) { return b == Behind::kNone ? "no pipeline" : b == Behind::kInline ? "inline" : "workers"; }

class FileStreamTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(host_.LeakReport(), ""); }

  tav::Ref<FileStream> NewStream(const std::string& path, Behind behind = Behind::kNone) {
    tav::Ref<FileStream> stream(FileStream::New(host_.accounting(), host_.faults(), path));
    stream->WriteBehindOn(behind == Behind::kNone ? nullptr : behind == Behind::kInline ? &inline_ : &workers_);
    return stream;
  }

  hostkit::Host host_;
  hostkit::Pipeline inline_{0};
  hostkit::Pipeline workers_{3};
  void AgreeUnderRandomCalls(Behind behind);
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
// write it further down, over and over, then cut the end. A long one goes
// behind the caller, whose reads see the buffers not yet written when the
// gap is shorter than a buffer.
TEST_F(FileStreamTest, MovesDataDownInPlace) {
  struct Case {
    uint32_t size, from, to;
  };
  for (const Behind behind : {Behind::kNone, Behind::kInline, Behind::kWorkers}) {
    for (const Case c : {Case{200000, 8192, 1000}, Case{9 * FileStream::kBufferSize + 4321, 8192, 1000},
                         Case{9 * FileStream::kBufferSize + 4321, FileStream::kBufferSize + 8192, 1000}}) {
      SCOPED_TRACE(std::string(Name(behind)) + ": " + std::to_string(c.size) + " bytes from " + std::to_string(c.from) +
                   " to " + std::to_string(c.to));
      const std::vector<uint8_t> data = Pattern(c.size);
      WriteFile(path_, data);
      const uint32_t block = 16384;
      tav::Ref<FileStream> stream = NewStream(path_, behind);
      ASSERT_EQ(stream->Open(tav::kStreamModeReadWrite, tav::kOpenOptionStream), tav::kOk);
      std::vector<uint8_t> buffer(block);
      for (uint32_t r = c.from, w = c.to; r < data.size(); r += block, w += block) {
        uint32_t got = 0;
        ASSERT_EQ(stream->SetPosition(r), tav::kOk);
        ASSERT_EQ(stream->Read(buffer.data(), block, &got), tav::kOk);
        ASSERT_EQ(stream->SetPosition(w), tav::kOk);
        ASSERT_EQ(stream->Write(buffer.data(), got, nullptr), tav::kOk);
      }
      ASSERT_EQ(stream->SetSize(static_cast<uint32_t>(data.size()) - (c.from - c.to)), tav::kOk);
      stream.Reset();

      std::vector<uint8_t> expected(data.begin(), data.begin() + c.to);
      expected.insert(expected.end(), data.begin() + c.from, data.end());
      EXPECT_TRUE(ReadFile(path_) == expected);
    }
  }
}

// A write that fails behind the caller (here past the process's file size
// limit) is reported, with the system's reason, by the call that waits for
// the writes, the end of the hold, just as a write on the caller's thread.
TEST_F(FileStreamTest, AWriteFailingBehindTheCallerIsReportedAsOnTheCallersThread) {
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  for (const Behind behind : {Behind::kNone, Behind::kWorkers}) {
    SCOPED_TRACE(Name(behind));
    std::filesystem::remove(path_);
    const rlimit limit{FileStream::kBufferSize * 2 + 100, old.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    tav::Result held = tav::kOk;
    std::string error;
    {
      tav::Ref<FileStream> stream = NewStream(path_, behind);
      ASSERT_EQ(stream->Open(tav::kStreamModeReadWrite, tav::kOpenOptionStream), tav::kOk);
      ASSERT_EQ(stream->HoldWrites(true), tav::kOk);
      const std::vector<uint8_t> data = Pattern(FileStream::kBufferSize / 2);
      for (int i = 0; i < 6 && held == tav::kOk; ++i) held = stream->Write(data.data(), data.size(), nullptr);
      if (held == tav::kOk) held = stream->HoldWrites(false);
      error = stream->lastError();
      // Every later wait fails the same way: nothing was dropped.
      EXPECT_EQ(stream->Flush(), tav::kErrFileIo);
    }
    ::setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_EQ(held, tav::kErrFileIo);
    EXPECT_NE(error.find(path_ + ": cannot write: File too large"), std::string::npos) << error;
    // What fitted under the limit is in the file, in order.
    const std::vector<uint8_t> data = Pattern(FileStream::kBufferSize / 2);
    const std::vector<uint8_t> file = ReadFile(path_);
    ASSERT_EQ(file.size(), limit.rlim_cur);
    for (size_t at = 0; at < file.size(); at += data.size()) {
      const size_t n = std::min(data.size(), file.size() - at);
      ASSERT_TRUE(std::equal(data.begin(), data.begin() + n, file.begin() + at)) << "at " << at;
    }
  }
  std::signal(SIGXFSZ, oldHandler);
}

// A write failing in a job (the fault plan's, by job number and call) is
// written again by the caller, in order, so later writes over the same
// bytes still win; nothing is left behind and nothing hangs.
TEST_F(FileStreamTest, AWriteFailingInAJobIsWrittenByTheCallerInOrder) {
  const uint32_t size = 12 * FileStream::kBufferSize;
  const std::vector<uint8_t> first = Pattern(size, 3);
  const std::vector<uint8_t> second = Pattern(size, 4);
  // Small writes, then long ones over the same bytes, then small ones again
  // over a part of them.
  const auto write = [&](FileStream& stream) {
    for (uint32_t at = 0; at < size; at += 10000) {
      ASSERT_EQ(stream.SetPosition(at), tav::kOk);
      ASSERT_EQ(stream.Write(first.data() + at, std::min<uint32_t>(10000, size - at), nullptr), tav::kOk);
    }
    const uint32_t half = size / 2;
    ASSERT_EQ(stream.SetPosition(1000), tav::kOk);
    ASSERT_EQ(stream.Write(second.data() + 1000, half, nullptr), tav::kOk);
    ASSERT_EQ(stream.Write(second.data() + 1000 + half, size - 1000 - half, nullptr), tav::kOk);
    for (uint32_t at = 5000; at < size / 3; at += 3000) {
      ASSERT_EQ(stream.SetPosition(at), tav::kOk);
      ASSERT_EQ(stream.Write(first.data() + at, 3000, nullptr), tav::kOk);
    }
  };
  std::vector<uint8_t> expected = second;
  std::copy_n(first.begin(), 1000, expected.begin());
  for (uint32_t at = 5000; at < size / 3; at += 3000) std::copy_n(first.begin() + at, 3000, expected.begin() + at);

  // A pipeline of its own each time numbers the jobs from 1 again.
  const auto run = [&] {
    hostkit::Pipeline pipeline(3);
    tav::Ref<FileStream> stream(FileStream::New(host_.accounting(), host_.faults(), path_));
    stream->WriteBehindOn(&pipeline);
    EXPECT_EQ(stream->Open(tav::kStreamModeReadWrite, tav::kOpenOptionStream), tav::kOk);
    write(*stream.get());
    EXPECT_EQ(stream->Close(), tav::kOk);
    stream.Reset();
    return ReadFile(path_) == expected;
  };
  hostkit::WorkerFaults::Clear();
  ASSERT_TRUE(run());
  const uint64_t jobs = hostkit::WorkerFaults::LastJob();
  ASSERT_GT(jobs, 0u);
  uint64_t injected = 0;
  for (uint64_t job = 1; job <= jobs + 2; ++job) {
    for (const uint64_t nth : {1u, 2u, 5u}) {
      SCOPED_TRACE("write " + std::to_string(nth) + " failing in job " + std::to_string(job));
      std::filesystem::remove(path_);
      hostkit::WorkerFaults::Clear();
      hostkit::WorkerFaults::FailAt(hostkit::FaultKind::kFileWrite, job, nth);
      EXPECT_TRUE(run());
      injected += hostkit::WorkerFaults::Injected();
    }
  }
  hostkit::WorkerFaults::Clear();
  EXPECT_GT(injected, 0u);
}

// Sequential reads have the next windows read ahead; a write into one of
// them, or a read that fails in the job reading them, still leaves every
// read the content, at every fault the plan can place there.
TEST_F(FileStreamTest, WindowsReadAheadAreTheContent) {
  const uint32_t size = 12 * FileStream::kBufferSize + 777;
  const std::vector<uint8_t> data = Pattern(size, 5);
  const std::vector<uint8_t> later = Pattern(5000, 6);
  const uint32_t writeAt = 4 * FileStream::kBufferSize - 100;  // across two windows ahead
  std::vector<uint8_t> expected = data;
  std::copy(later.begin(), later.end(), expected.begin() + writeAt);
  // Reads in the module's 16 KiB calls, with a write ahead of them after
  // the first two windows.
  const auto run = [&] {
    WriteFile(path_, data);
    hostkit::Pipeline pipeline(2);  // numbers the jobs from 1 again
    tav::Ref<FileStream> stream(FileStream::New(host_.accounting(), host_.faults(), path_));
    stream->WriteBehindOn(&pipeline);
    EXPECT_EQ(stream->Open(tav::kStreamModeReadWrite, tav::kOpenOptionStream), tav::kOk);
    std::vector<uint8_t> back(size);
    for (uint32_t at = 0; at < size; at += 16384) {
      if (at == 2 * FileStream::kBufferSize + 16384) {
        EXPECT_EQ(stream->SetPosition(writeAt), tav::kOk);
        EXPECT_EQ(stream->Write(later.data(), later.size(), nullptr), tav::kOk);
      }
      uint32_t got = 0;
      EXPECT_EQ(stream->SetPosition(at), tav::kOk);
      EXPECT_EQ(stream->Read(back.data() + at, std::min<uint32_t>(16384, size - at), &got), tav::kOk);
    }
    return back == expected;
  };
  hostkit::WorkerFaults::Clear();
  ASSERT_TRUE(run());
  const uint64_t jobs = hostkit::WorkerFaults::LastJob();
  ASSERT_GT(jobs, 0u) << "nothing was read ahead";
  uint64_t injected = 0;
  for (uint64_t job = 1; job <= jobs + 1; ++job) {
    for (const uint64_t nth : {1u, 3u}) {
      SCOPED_TRACE("read " + std::to_string(nth) + " failing in job " + std::to_string(job));
      hostkit::WorkerFaults::Clear();
      hostkit::WorkerFaults::FailAt(hostkit::FaultKind::kFileRead, job, nth);
      EXPECT_TRUE(run());
      injected += hostkit::WorkerFaults::Injected();
    }
  }
  hostkit::WorkerFaults::Clear();
  EXPECT_GT(injected, 0u);
}

// Random reads, writes, resizes and reopenings, the same on a file stream
// and on a memory stream; every answer and the final bytes must agree,
// whether full buffers are written on the caller's thread or behind it.
TEST_F(FileStreamTest, AgreesWithTheMemoryStreamUnderRandomCalls) {
  for (const Behind behind : {Behind::kNone, Behind::kWorkers}) {
    SCOPED_TRACE(Name(behind));
    std::filesystem::remove(path_);
    AgreeUnderRandomCalls(behind);
    if (HasFatalFailure()) return;
  }
}

void FileStreamTest::AgreeUnderRandomCalls(Behind behind) {
  tav::Ref<FileStream> file = NewStream(path_, behind);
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
