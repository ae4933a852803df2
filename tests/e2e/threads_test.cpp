// The host's worker threads change nothing the module writes: the container
// of a movie is the same bytes for every thread count, with pieces split
// into stretches, stored as incompressible, compressed ahead or compressed
// as they come; and a fault at any point still fails the run cleanly.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>

#include "e2e_fixture.h"
#include "hostkit/codecs/compress_ahead.h"
#include "hostkit/codecs/piece_codec.h"
#include "hostkit/files/file_stream.h"
#include "hostkit/memory/accounting.h"
#include "support/files.h"
#include "support/module_host.h"

namespace zorb::e2e {
namespace {

using hostkit::ByteOrder;
using hostkit::MemberType;
using hostkit::MovieBuilder;
using hostkit::PropertyList;
using hostkit::Sym;

// Text-like bytes: compressible, and cheap to compress.
Bytes Words(size_t n, uint32_t seed) {
  static const char* words[] = {"cast ", "score ", "frame ", "member ", "sprite ", "\n"};
  std::mt19937 random(seed);
  Bytes out;
  while (out.size() < n) {
    const char* w = words[random() % 6];
    out.insert(out.end(), w, w + std::strlen(w));
  }
  out.resize(n);
  return out;
}

Bytes Random(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(random());
  return out;
}

// A 32-bit "BITD" of a smooth picture, which the module makes a JPEG.
Bytes Photo(int w, int h) {
  Bytes out;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      out.insert(out.end(), {0xFF, uint8_t(40 + 180 * x / w), uint8_t(60 + 150 * y / h),
                             uint8_t(128 + 100 * std::sin(x * 0.05 + y * 0.03))});
    }
  }
  return out;
}

// Members of every kind in a score order that is not index order, pieces
// of several stretches (compressible and not), many small chunks, a chunk no
// member owns and a bitmap for the JPEG trial; `scale` sets the size of the
// large pieces.
std::shared_ptr<const hostkit::Movie> MixedMovie(size_t scale) {
  MovieBuilder b(ByteOrder::kBig);
  const int32_t lib = b.AddCastLib("Internal", 2000);
  std::vector<MemberRef> order;
  const MemberRef big = b.AddMember(lib, MemberType::kOther);
  b.AddMemberChunk(big, "XMED", Words(scale * 3 + 12345, 1));  // several stretches
  const MemberRef noise = b.AddMember(lib, MemberType::kOther);
  b.AddMemberChunk(noise, "XMED", Random(scale * 2 + 999, 2));  // stored stretches
  const MemberRef photo = b.AddMember(
      lib, MemberType::kBitmap,
      PropertyList{
          {"width", 64}, {"height", 48}, {"depth", 32}, {"imageCompression", Sym{"Jpeg"}}, {"imageQuality", 80}});
  b.AddMemberChunk(photo, "BITD", Photo(64, 48));
  const MemberRef sound = b.AddMember(lib, MemberType::kSound);
  b.AddMemberChunk(sound, "snd ", Noise(40000, 3));
  for (uint32_t i = 0; i < 40; ++i) {
    const MemberRef m = b.AddMember(lib, MemberType::kText);
    b.AddMemberChunk(m, "STXT", Words(100 + i * 37, 10 + i));
    order.push_back(m);
  }
  b.AddChunk("FXmp", Words(70000, 4));
  b.AddChunk("ZQZQ", Random(30000, 5));
  order.insert(order.begin() + 7, {sound, photo, big, noise});
  b.SetScoreOrder(order);
  std::string error;
  auto movie = b.Build(&error);
  EXPECT_NE(movie, nullptr) << error;
  return movie;
}

// The movie's container made by a host of its own with `threads` workers.
Bytes CompressWithThreads(const std::shared_ptr<const hostkit::Movie>& movie, int32_t castLib, unsigned threads,
                          int level = 6) {
  hostkit::Host host(hostkit::HostOptions{.moveHandlesOnUnlock = true, .threads = threads, .compressLevel = level});
  std::unique_ptr<hostkit::LoadedModule> module;
  EXPECT_EQ(test::LoadModule(host, &module), kOk) << host.loadError();
  Bytes out;
  {
    Ref<ITavPlenkFileCompress> compress;
    EXPECT_EQ(host.CreateProvider(compress.put()), kOk);
    Ref<HostMovie> movieObject;
    EXPECT_EQ(hostkit::OpenMovie(host, movie, movieObject.put()), kOk);
    Ref<HostCastLib> lib;
    if (castLib != 0) {
      EXPECT_EQ(hostkit::OpenCastLib(movieObject.get(), castLib, lib.put()), kOk);
    }
    Ref<hostkit::ByteStream> output(hostkit::ByteStream::New(host.accounting(), host.faults(), {}));
    EXPECT_EQ(output->Open(kStreamModeReadWrite, kOpenOptionStream), kOk);
    const Result r = lib ? compress->CompressCast(movieObject.get(), lib.get(), output.get(), nullptr)
                         : compress->CompressMovie(movieObject.get(), output.get(), nullptr);
    EXPECT_EQ(r, kOk);
    out = output->data();
  }
  EXPECT_EQ(host.LeakReport(), "");
  return out;
}

// A run into a file as the command makes it: writes held while the module
// works, full buffers written behind the caller on the host's workers.
struct FileRun {
  Result result = kOk;
  std::string error;  // the stream's account of a failure
  Bytes bytes;
};

FileRun CompressToFile(const std::shared_ptr<const hostkit::Movie>& movie, unsigned threads, int level) {
  hostkit::Host host(hostkit::HostOptions{.moveHandlesOnUnlock = true, .threads = threads, .compressLevel = level});
  std::unique_ptr<hostkit::LoadedModule> module;
  EXPECT_EQ(test::LoadModule(host, &module), kOk) << host.loadError();
  const std::string path = ::testing::TempDir() + "threads_file_" + std::to_string(::getpid()) + ".zorb";
  std::filesystem::remove(path);
  FileRun run;
  {
    Ref<ITavPlenkFileCompress> compress;
    EXPECT_EQ(host.CreateProvider(compress.put()), kOk);
    Ref<HostMovie> movieObject;
    EXPECT_EQ(hostkit::OpenMovie(host, movie, movieObject.put()), kOk);
    Ref<hostkit::FileStream> file(hostkit::FileStream::New(host.accounting(), host.faults(), path));
    file->WriteBehindOn(host.workers());
    EXPECT_EQ(file->Open(kStreamModeReadWrite, kOpenOptionStream), kOk);
    EXPECT_EQ(file->HoldWrites(true), kOk);
    run.result = compress->CompressMovie(movieObject.get(), file.get(), nullptr);
    const Result ended = file->HoldWrites(false);
    if (run.result == kOk) run.result = ended;
    if (run.result == kOk) run.result = file->Close();
    run.error = file->lastError();
  }
  EXPECT_EQ(host.LeakReport(), "");
  if (run.result == kOk) run.bytes = test::ReadFile(path);
  std::filesystem::remove(path);
  return run;
}

// The fixture's host has seven workers; two more hosts have one and two.
class ThreadsTest : public E2ETest {
 protected:
  ThreadsTest() : E2ETest(hostkit::HostOptions{.moveHandlesOnUnlock = true, .threads = 7}) {}
};

TEST_F(ThreadsTest, TheContainerIsTheSameForEveryThreadCount) {
  for (const int32_t castLib : {0, 1}) {
    SCOPED_TRACE(castLib == 0 ? "whole movie" : "cast library");
    castLib_.Reset();
    movie_.Reset();
    const std::shared_ptr<const hostkit::Movie> movie = MixedMovie(hostkit::kStretchSize);
    Open(movie, castLib);
    Bytes seven;
    ASSERT_EQ(Compress(&seven), kOk);
    EXPECT_TRUE(VerifyBytes(seven).ok());
    const Bytes one = CompressWithThreads(movie, castLib, 1);
    EXPECT_TRUE(one == seven) << "seven threads wrote other bytes than one";
    EXPECT_TRUE(CompressWithThreads(movie, castLib, 2) == one) << "two threads wrote other bytes than one";
  }
}

// A 32-bit "BITD" of black and white pixels at random, which no JPEG keeps
// as small as deflate does.
Bytes Speckles(int w, int h, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes out;
  for (int i = 0; i < w * h; ++i) {
    const uint8_t c = random() % 2 == 0 ? 0 : 0xFF;
    out.insert(out.end(), {0xFF, c, c, c});
  }
  return out;
}

// A movie of what the module writes other than as a piece of its own, or
// not at all: scripts ("Lscr") its members own, which go into the load
// segment; a song stored as it is, beside a sound the song replaces; a
// video's bitmap, which is dropped; a photograph written as JPEG; a member
// outside the score and a "junk" chunk. Beside them a bitmap of speckles
// that asks for JPEG and stays a bitmap, one that does not ask, texts and a
// long piece.
std::shared_ptr<const hostkit::Movie> ForeseenMovie() {
  MovieBuilder b(ByteOrder::kBig);
  b.SetConfig(hostkit::Property("movieImageCompression", Sym{"Jpeg"}));
  b.SetConfig(hostkit::Property("movieimageQuality", 75));
  const int32_t lib = b.AddCastLib("Internal", 2000);
  std::vector<MemberRef> order;
  for (uint32_t i = 0; i < 3; ++i) {
    const MemberRef script = b.AddMember(lib, MemberType::kScript);
    b.AddMemberChunk(script, "Lscr", Words(30000 + i * 1000, 40 + i));
    order.push_back(script);
  }
  const MemberRef song = b.AddMember(lib, MemberType::kSound, {{"mediaFormat", Sym{"kTavCfFormat_MPEG3"}}});
  b.AddMemberChunk(song, "snd ", Noise(50000, 50));
  b.AddMemberChunk(song, "ediM", Noise(hostkit::kStretchSize + 7000, 51));
  const MemberRef video = b.AddMember(lib, MemberType::kOther, {{"mediaFormat", Sym{"kTavCfFormat_MPEG4"}}});
  b.AddMemberChunk(video, "BITD", Words(60000, 52));
  b.AddMemberChunk(video, "ediM", Noise(90000, 53));
  const PropertyList asks{{"width", 320}, {"height", 240}, {"depth", 32}, {"imageCompression", Sym{"MovieSetting"}}};
  const MemberRef photo = b.AddMember(lib, MemberType::kBitmap, asks);
  b.AddMemberChunk(photo, "BITD", Photo(320, 240));
  const MemberRef sharp = b.AddMember(lib, MemberType::kBitmap, asks);
  b.AddMemberChunk(sharp, "BITD", Speckles(320, 240, 55));
  const MemberRef plain =
      b.AddMember(lib, MemberType::kBitmap,
                  PropertyList{{"width", 320}, {"height", 240}, {"depth", 32}, {"imageCompression", Sym{"Standard"}}});
  b.AddMemberChunk(plain, "BITD", Photo(320, 240));
  const MemberRef big = b.AddMember(lib, MemberType::kOther);
  b.AddMemberChunk(big, "XMED", Words(hostkit::kStretchSize * 2 + 5, 54));
  order.insert(order.end(), {song, video, photo, sharp, plain, big});
  for (uint32_t i = 0; i < 20; ++i) {
    const MemberRef text = b.AddMember(lib, MemberType::kText);
    b.AddMemberChunk(text, "STXT", Words(500 + i * 300, 60 + i));
    order.push_back(text);
  }
  // Outside the score: a member's text and bitmap, listed and not written;
  // beside them a chunk never written and one written as it comes.
  const MemberRef unused = b.AddMember(lib, MemberType::kBitmap, asks);
  b.AddMemberChunk(unused, "STXT", Words(40000, 90));
  b.AddMemberChunk(unused, "BITD", Photo(320, 240));
  b.AddChunk("junk", Words(50000, 91));
  b.AddChunk("FXmp", Words(20000, 92));
  b.SetScoreOrder(order);
  std::string error;
  auto movie = b.Build(&error);
  EXPECT_NE(movie, nullptr) << error;
  return movie;
}

// The workers compress ahead only pieces the module asks for: none of the
// chunks it copies into the load segment, stores, drops, leaves unwritten
// or replaces by a JPEG, and none twice beside the JPEG trial. Each would be work of every
// thread but the caller's in vain, and a -T 2 as slow as -T 1.
TEST_F(ThreadsTest, OnlyWhatTheModuleCompressesIsCompressedAhead) {
  const std::shared_ptr<const hostkit::Movie> movie = ForeseenMovie();
  Open(movie);
  Bytes seven;
  ASSERT_EQ(Compress(&seven), kOk);
  const container::VerifyReport report = VerifyBytes(seven);
  const auto reasons = [&](container::Reason reason) {
    return std::count_if(report.chunks.begin(), report.chunks.end(),
                         [&](const container::ChunkVerdict& v) { return v.reason == reason; });
  };
  EXPECT_EQ(reasons(container::Reason::kBitmapAsJpeg), 1) << "the photograph only is written as JPEG";
  EXPECT_EQ(reasons(container::Reason::kMediaDropped), 2) << "the song's sound and the video's bitmap";
  ASSERT_NE(host().compressAhead(), nullptr);
  EXPECT_EQ(host().compressAhead()->passedOver(), 0u) << "planned pieces the module never asked for";
  EXPECT_TRUE(CompressWithThreads(movie, 0, 1) == seven) << "one thread wrote other bytes than seven";
}

// Levels fitted to each piece's bytes are the same levels on any thread.
TEST(ThreadsFitted, TheContainerIsTheSameForEveryThreadCount) {
  const std::shared_ptr<const hostkit::Movie> movie = MixedMovie(hostkit::kStretchSize);
  const Bytes one = CompressWithThreads(movie, 0, 1, hostkit::kFittedLevels);
  ASSERT_FALSE(one.empty());
  for (const unsigned threads : {2u, 7u, 15u}) {
    EXPECT_TRUE(CompressWithThreads(movie, 0, threads, hostkit::kFittedLevels) == one) << threads << " threads";
  }
  EXPECT_FALSE(CompressWithThreads(movie, 0, 1) == one) << "level 6 for all wrote the fitted levels' bytes";
}

// The sweep's movie: no bitmap (a failed JPEG trial keeps the bitmap, and
// the run succeeds), one piece of two stretches, one stored, small ones
// compressed ahead.
std::shared_ptr<const hostkit::Movie> SweepMovie() {
  MovieBuilder b(ByteOrder::kLittle);
  const int32_t lib = b.AddCastLib("Internal", 2000);
  std::vector<MemberRef> order;
  for (uint32_t i = 0; i < 6; ++i) {
    const MemberRef m = b.AddMember(lib, MemberType::kText);
    b.AddMemberChunk(m, "STXT", Words(200 + i * 91, 20 + i));
    order.push_back(m);
  }
  const MemberRef big = b.AddMember(lib, MemberType::kOther);
  b.AddMemberChunk(big, "XMED", Words(hostkit::kStretchSize + 3000, 6));
  const MemberRef noise = b.AddMember(lib, MemberType::kSound);
  b.AddMemberChunk(noise, "snd ", Random(40000, 7));
  order.insert(order.begin() + 2, {big, noise});
  b.AddChunk("FXmp", Words(5000, 8));
  b.SetScoreOrder(order);
  std::string error;
  auto movie = b.Build(&error);
  EXPECT_NE(movie, nullptr) << error;
  return movie;
}

class ThreadsSweepTest : public E2ETest {
 protected:
  // The fastest level keeps the hundreds of runs short.
  ThreadsSweepTest() : E2ETest(hostkit::HostOptions{.moveHandlesOnUnlock = true, .threads = 4, .compressLevel = 1}) {}
};

TEST_F(ThreadsSweepTest, EveryFaultFailsTheRunAndTheNextRunGivesTheSameBytes) {
  Open(SweepMovie());
  Bytes clean;
  ASSERT_EQ(Compress(&clean), kOk);
  EXPECT_TRUE(VerifyBytes(clean).ok());
  EXPECT_GT(SweepEveryFault(clean), 50);
}

// A shared read or an allocation failing in one job on a worker, at every
// thread count: the calling thread makes that piece itself, so the
// container is the bytes of one thread, and nothing is left behind.
TEST_F(ThreadsSweepTest, AFaultOnAWorkerStillWritesTheBytesOfOneThread) {
  // Every kind of job: pieces compressed ahead, small and in stretches, the
  // JPEG trial's piece, the stretches of a piece gathered as it comes.
  const std::shared_ptr<const hostkit::Movie> movie = MixedMovie(hostkit::kStretchSize);
  const auto compress = [&](unsigned threads) { return CompressWithThreads(movie, 0, threads, 1); };
  const Bytes one = compress(1);
  for (const unsigned threads : {2u, 4u, 15u}) {
    hostkit::WorkerFaults::Clear();
    EXPECT_TRUE(compress(threads) == one) << threads << " threads";
    const uint64_t jobs = hostkit::WorkerFaults::LastJob();
    ASSERT_GT(jobs, 3u);
    uint64_t injected = 0;
    for (const hostkit::FaultKind kind : {hostkit::FaultKind::kFileRead, hostkit::FaultKind::kBlockAlloc}) {
      for (uint64_t job = 1; job <= jobs; ++job) {
        SCOPED_TRACE(std::to_string(threads) + " threads, " + hostkit::FaultKindName(kind) + " failing in job " +
                     std::to_string(job));
        hostkit::WorkerFaults::Clear();
        hostkit::WorkerFaults::FailAt(kind, job);
        EXPECT_TRUE(compress(threads) == one);
        injected += hostkit::WorkerFaults::Injected();
      }
    }
    // Which jobs a worker runs and the caller helps with depends on the
    // timing; the bytes do not.
    EXPECT_GT(injected, 0u);
  }
  hostkit::WorkerFaults::Clear();
}

// The container's writes behind the caller and the move's reads ahead of
// it: one failing in any job at any thread count is made again by the
// caller, so the file holds the bytes of one thread; a write the system refuses fails every thread count
// with the same reason.
TEST_F(ThreadsSweepTest, AWriteFailingBehindTheCallerChangesNoByteAndNoMessage) {
  const std::shared_ptr<const hostkit::Movie> movie = MixedMovie(hostkit::kStretchSize);
  const FileRun one = CompressToFile(movie, 1, 1);
  ASSERT_EQ(one.result, kOk);
  ASSERT_TRUE(one.bytes == CompressWithThreads(movie, 0, 1, 1));
  ASSERT_GT(one.bytes.size(), 4 * hostkit::FileStream::kBufferSize) << "too small to be written behind the caller";
  uint64_t injected = 0;
  for (const unsigned threads : {2u, 4u, 15u}) {
    hostkit::WorkerFaults::Clear();
    EXPECT_TRUE(CompressToFile(movie, threads, 1).bytes == one.bytes) << threads << " threads";
    const uint64_t jobs = hostkit::WorkerFaults::LastJob();
    // A write behind the caller, or a read of the move's windows read ahead.
    for (const hostkit::FaultKind kind : {hostkit::FaultKind::kFileWrite, hostkit::FaultKind::kFileRead}) {
      for (uint64_t job = 1; job <= jobs; ++job) {
        SCOPED_TRACE(std::to_string(threads) + " threads, " + hostkit::FaultKindName(kind) + " failing in job " +
                     std::to_string(job));
        hostkit::WorkerFaults::Clear();
        hostkit::WorkerFaults::FailAt(kind, job);
        const FileRun run = CompressToFile(movie, threads, 1);
        EXPECT_EQ(run.result, kOk) << run.error;
        EXPECT_TRUE(run.bytes == one.bytes);
        injected += hostkit::WorkerFaults::Injected();
      }
    }
  }
  hostkit::WorkerFaults::Clear();
  // Which jobs write depends on the timing; the bytes do not.
  EXPECT_GT(injected, 0u);

  // Past the process's file size limit.
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  const rlimit limit{one.bytes.size() / 2, old.rlim_max};
  std::vector<FileRun> refused;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  for (const unsigned threads : {1u, 2u, 15u}) refused.push_back(CompressToFile(movie, threads, 1));
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  for (const FileRun& run : refused) {
    EXPECT_EQ(run.result, refused[0].result);
    EXPECT_NE(run.error.find(": cannot write: File too large"), std::string::npos) << run.error;
    EXPECT_EQ(run.error, refused[0].error);
  }
}

// Cancelled while the workers compress ahead: the run stops, holds nothing
// afterwards, and the next run writes what an uncancelled one does.
TEST_F(ThreadsSweepTest, ACancelledRunLeavesNothingBehind) {
  Open(SweepMovie());
  Bytes clean;
  ASSERT_EQ(Compress(&clean), kOk);
  const std::string held = host().accounting().Describe();
  for (int at : {4, 5, 6, 8}) {
    SCOPED_TRACE("cancelled at progress call " + std::to_string(at));
    ProgressLog::calls().clear();
    ProgressLog::cancelAt() = at;
    Bytes out;
    EXPECT_EQ(Compress(&out), kErrCancelled);
    host().cancelFlag() = 0;
    ProgressLog::cancelAt() = 0;
    EXPECT_EQ(host().accounting().Describe(), held);
    Bytes next;
    ASSERT_EQ(Compress(&next), kOk);
    EXPECT_EQ(next, clean);
  }
}

}  // namespace
}  // namespace zorb::e2e
