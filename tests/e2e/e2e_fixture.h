// Whole runs: movies made with the builder, compressed by the real module
// loaded with dlopen, read back and verified with the container reader.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "container/container.h"
#include "container/verify.h"
#include "hostkit/files/byte_stream.h"
#include "hostkit/host.h"
#include "hostkit/movie/movie_builder.h"
#include "hostkit/movie_access/movie_access.h"
#include "support/module_fixture.h"

namespace zorb::e2e {

using namespace tav;
using Bytes = std::vector<uint8_t>;

// Bytes that compress somewhat, like real media.
inline Bytes Noise(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i / 7 + (random() % 8)) & 0xFF);
  return b;
}

// The progress calls of the last run; the module reports through a plain
// function.
struct ProgressLog {
  static std::vector<std::pair<int32_t, int32_t>>& calls() {
    static std::vector<std::pair<int32_t, int32_t>> log;
    return log;
  }
  // Set the host's cancellation flag during the nth call (0: never).
  static int& cancelAt() {
    static int n = 0;
    return n;
  }
  static std::atomic<int>*& flag() {
    static std::atomic<int>* f = nullptr;
    return f;
  }
  static int32_t Record(int32_t done, int32_t total) {
    calls().emplace_back(done, total);
    if (cancelAt() != 0 && static_cast<int>(calls().size()) == cancelAt() && flag() != nullptr) flag()->store(1);
    return 0;
  }
};

class E2ETest : public test::ModuleFixture {
 protected:
  explicit E2ETest(hostkit::HostOptions options = {.moveHandlesOnUnlock = true}) : ModuleFixture(std::move(options)) {}

  void SetUp() override {
    ModuleFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(host().CreateProvider(compress_.put()), kOk);
    ProgressLog::calls().clear();
    ProgressLog::cancelAt() = 0;
    ProgressLog::flag() = &host().cancelFlag();
  }
  void TearDown() override {
    compress_.Reset();
    movie_.Reset();
    castLib_.Reset();
    ProgressLog::flag() = nullptr;
    ModuleFixture::TearDown();
  }

  void Open(std::shared_ptr<const hostkit::Movie> movie, int32_t castLib = 0) {
    ASSERT_NE(movie, nullptr);
    model_ = movie;
    ASSERT_EQ(hostkit::OpenMovie(host(), movie, movie_.put()), kOk);
    if (castLib != 0) {
      ASSERT_EQ(hostkit::OpenCastLib(movie_.get(), castLib, castLib_.put()), kOk);
    }
    castLibNumber_ = castLib;
  }

  // Compresses the opened movie (or its cast library) into memory.
  Result Compress(Bytes* out, uint32_t start = 0) {
    Ref<hostkit::ByteStream> output(hostkit::ByteStream::New(host().accounting(), host().faults(), Bytes(start, 0xAB)));
    EXPECT_EQ(output->Open(kStreamModeReadWrite, kOpenOptionStream), kOk);
    if (start != 0) {
      EXPECT_EQ(output->SetPosition(start), kOk);
    }
    const Result r = castLib_ ? compress_->CompressCast(movie_.get(), castLib_.get(), output.get(), ProgressLog::Record)
                              : compress_->CompressMovie(movie_.get(), output.get(), ProgressLog::Record);
    *out = output->data();
    return r;
  }

  // Reads the container back and verifies it against the movie; returns the
  // report.
  container::VerifyReport VerifyBytes(Bytes bytes) {
    container::Container c;
    const container::Status opened = container::Container::OpenBytes(std::move(bytes), &c);
    EXPECT_TRUE(opened.ok()) << opened.message;
    container::VerifyReport report;
    if (!opened.ok()) return report;
    container::VerifyOptions options;
    options.castLibNumber = castLibNumber_;
    const container::Status verified = container::Verify(c, *model_, options, &report);
    EXPECT_TRUE(verified.ok()) << verified.message;
    for (const std::string& p : report.Problems()) ADD_FAILURE() << p;
    return report;
  }

  // Compresses once for every fault point of `kinds` (the Nth call failing
  // once, and when `fromN` also every call from the Nth on), until a run
  // injects nothing. Each run must leak nothing; `check` sees the result,
  // the output and a label of the fault point. Returns the points swept.
  int SweepFaults(std::initializer_list<hostkit::FaultKind> kinds, bool fromN,
                  const std::function<void(Result, const Bytes&, const std::string&)>& check) {
    const std::string before = host().accounting().Describe();
    int swept = 0;
    for (hostkit::FaultKind kind : kinds) {
      for (bool persistent : {false, true}) {
        if (persistent && !fromN) continue;
        for (uint64_t n = 1;; ++n) {
          host().faults().Clear();
          host().faults().FailAt(kind, n, persistent);
          Bytes out;
          const Result r = Compress(&out);
          const bool injected = host().faults().Injected() > 0;
          host().faults().Clear();
          const std::string label =
              std::string(hostkit::FaultKindName(kind)) + (persistent ? " from " : " at ") + std::to_string(n);
          EXPECT_EQ(host().accounting().Describe(), before) << label;
          if (!injected) break;
          ++swept;
          check(r, out, label);
        }
      }
    }
    return swept;
  }

  // Every fault kind swept, once and from the Nth call on: each injected run
  // fails, and the run after it gives `clean` again. Returns the points swept.
  int SweepEveryFault(const Bytes& clean) {
    using hostkit::FaultKind;
    return SweepFaults({FaultKind::kBlockAlloc, FaultKind::kHandleAlloc, FaultKind::kHandleResize, FaultKind::kFileRead,
                        FaultKind::kFileWrite, FaultKind::kFileSeek, FaultKind::kFileResize, FaultKind::kCompressor},
                       true, [&](Result r, const Bytes&, const std::string& label) {
                         EXPECT_NE(r, kOk) << label;
                         Bytes next;
                         ASSERT_EQ(Compress(&next), kOk) << label;
                         EXPECT_EQ(next, clean) << label;
                       });
  }

  Ref<ITavPlenkFileCompress> compress_;
  Ref<HostMovie> movie_;
  Ref<HostCastLib> castLib_;
  std::shared_ptr<const hostkit::Movie> model_;
  int32_t castLibNumber_ = 0;
};

}  // namespace zorb::e2e
