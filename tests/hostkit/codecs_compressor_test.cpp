// The compressor plug-ins driven through their protocol, their output read
// back with zlib's own uncompress.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "files_support.h"
#include "hostkit/codecs/compressors.h"
#include "hostkit/codecs/piece_codec.h"
#include "hostkit/codecs/trial_results.h"
#include "hostkit/files/byte_source.h"
#include "hostkit/files/byte_stream.h"
#include "hostkit/host.h"

namespace zorb::test {
namespace {

using hostkit::ByteStream;
using hostkit::FaultKind;

// One row of parameters for the CompressorTest suite, so each TEST_P runs once per plug-in.
// RoundTrip checks the identifier that Finish reports against id and the second output byte
// against levelByte; name is what GetCompressorName must write.
struct Plugin {
  const char* label;
  tav::TavId clsid;
  tav::TavId id;
  const char* name;
  // The second byte of the zlib header carries the level class: 0xDA for
  // the densest levels, 0x9C for the default ones.
  uint8_t levelByte;
};

// gtest finds this by argument-dependent lookup when it prints a parameter. Without it a failure
// would show the raw bytes of the struct.
void PrintTo(const Plugin& plugin, std::ostream* os) { *os << plugin.label; }

// NamesItsOwnIdentifier picks "the other plug-in" by switching between rows 0 and 1, so a third
// row would need a change there. Each label also becomes part of a test's name, so labels must be
// unique and made of letters, digits or underscores.
const Plugin kPlugins[] = {
    {"standard", tav::kCLSID_StandardCompressor, tav::kStandardCompressorId, "zlib deflate (libdeflate, level 8)",
     0xDA},
    {"deflate", hostkit::kCLSID_DeflateCompressor, hostkit::kDeflateCompressorId, hostkit::kDeflateCompressorName,
     0x9C},
};

// Begin, Continue until it asks for Finish, Finish; counts the Continue calls.
tav::Result Compress(tav::ITavGeneralCompressor* compressor, tav::ITavStream* input, tav::ITavStream* output,
                     tav::TavId* id, int* continues = nullptr) {
  tav::Result r = compressor->Begin(input, output);
  // The loop runs on while Continue answers kOk. The normal way out is kErrCompressDone, which
  // leads to Finish; another error, from Begin or Continue, is returned as it is and leaves the
  // run unfinished. The count includes the last call, the one that answers something other than
  // kOk.
  while (r == tav::kOk) {
    r = compressor->Continue(input, output);
    if (continues != nullptr) ++*continues;
  }
  if (r == tav::kErrCompressDone) r = compressor->Finish(input, output, id);
  return r;
}

// The payload of exactly one zlib stream that fills `packed` completely.
std::vector<uint8_t> Expand(const std::vector<uint8_t>& packed, size_t expectedSize) {
  // With the spare byte, a payload one byte too long still unpacks and shows up as a difference in
  // the caller's comparison.
  std::vector<uint8_t> out(expectedSize + 1);  // room for one byte too many
  // Both counters go in and out of uncompress2: size enters as the room and returns as the bytes
  // produced, used enters as the bytes offered and returns as the bytes consumed. A used below
  // packed.size() therefore means something follows the stream.
  uLongf size = out.size();
  uLong used = packed.size();
  EXPECT_EQ(uncompress2(out.data(), &size, packed.data(), &used), Z_OK);
  EXPECT_EQ(used, packed.size()) << "bytes after the zlib stream";
  out.resize(size);
  return out;
}

// Gives each test a host with the compressors installed and one instance of the plug-in under
// test. compressor_ is declared after host_, so it is also destroyed before it.
class CompressorTest : public ::testing::TestWithParam<Plugin> {
 protected:
  void SetUp() override {
    ASSERT_EQ(hostkit::InstallCompressors(host_), tav::kOk);
    compressor_ = NewCompressor();
    ASSERT_TRUE(compressor_);
  }

  void TearDown() override {
    // The reference has to go before the report is read, since an instance still held here would
    // not be a leak of the test's.
    compressor_.Reset();
    EXPECT_EQ(host_.LeakReport(), "");
  }

  tav::Ref<tav::ITavGeneralCompressor> NewCompressor() {
    tav::Ref<tav::ITavGeneralCompressor> compressor;
    EXPECT_EQ(host_.CreateInstance(GetParam().clsid, compressor.put()), tav::kOk);
    return compressor;
  }

  // A stream holding `bytes`, open with `mode`.
  tav::Ref<ByteStream> Stream(const std::vector<uint8_t>& bytes, int32_t mode) {
    tav::Ref<ByteStream> stream(ByteStream::New(host_.accounting(), host_.faults(), bytes));
    EXPECT_EQ(stream->Open(mode, 0), tav::kOk);
    return stream;
  }

  // Compresses `data` with the fixture's compressor and checks the result.
  void RoundTrip(const std::vector<uint8_t>& data) {
    // The ASSERTs below return from this helper only. A test that calls it goes on after a
    // failure, though it is still marked as failed.
    tav::Ref<ByteStream> input = Stream(data, tav::kStreamModeRead);
    tav::Ref<ByteStream> output = Stream({}, tav::kStreamModeWrite);
    tav::TavId id{};
    ASSERT_EQ(Compress(compressor_.get(), input.get(), output.get(), &id), tav::kOk);
    EXPECT_TRUE(tav::SameId(id, GetParam().id));
    ASSERT_GE(output->data().size(), 2u);
    // 0x78 announces deflate with a 32 KiB window. The two header bytes read as one big-endian
    // number must divide by 31: 0x78DA is 30938 = 31 * 998, and 0x789C is 30876 = 31 * 996.
    EXPECT_EQ(output->data()[0], 0x78);
    EXPECT_EQ(output->data()[1], GetParam().levelByte);
    EXPECT_TRUE(Expand(output->data(), data.size()) == data);
  }

  hostkit::Host host_;
  tav::Ref<tav::ITavGeneralCompressor> compressor_;
};

INSTANTIATE_TEST_SUITE_P(Plugins, CompressorTest, ::testing::ValuesIn(kPlugins),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_P(CompressorTest, RoundTripsOneBlockAtATime) {
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
  };
  const Case cases[] = {
      {"empty", {}},
      {"small", Bytes("hello, hello, hello, compressor")},
      {"exactly one block", Pattern(hostkit::kCompressorStep)},
      {"several blocks", Pattern(300 * 1024)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoundTrip(c.data);
    tav::Ref<ByteStream> input = Stream(c.data, tav::kStreamModeRead);
    tav::Ref<ByteStream> output = Stream({}, tav::kStreamModeWrite);
    tav::TavId id{};
    int continues = 0;
    ASSERT_EQ(Compress(compressor_.get(), input.get(), output.get(), &id, &continues), tav::kOk);
    // Rounds up to whole blocks. Empty input gives 0 blocks and one Continue, which finds the end
    // at once; exactly kCompressorStep bytes give 1 block and two Continues, because a full block
    // does not yet tell that the input is over.
    const size_t blocks = (c.data.size() + hostkit::kCompressorStep - 1) / hostkit::kCompressorStep;
    EXPECT_EQ(continues, static_cast<int>(blocks) + 1) << "one block per Continue, then the call that finds the end";
  }
}

TEST_P(CompressorTest, ReadsFromTheInputsPositionAndWritesAtTheOutputs) {
  tav::Ref<ByteStream> input = Stream(Bytes("skipPAYLOAD"), tav::kStreamModeRead);
  // Passes over the 4 bytes of "skip", which leaves the 7 of "PAYLOAD" that Expand is told to
  // expect below. The output likewise starts behind the 6 bytes of "prefix", which must survive.
  ASSERT_EQ(input->SetPosition(4), tav::kOk);
  tav::Ref<ByteStream> output = Stream(Bytes("prefix"), tav::kStreamModeWrite);
  ASSERT_EQ(output->SetPosition(6), tav::kOk);
  tav::TavId id{};
  ASSERT_EQ(Compress(compressor_.get(), input.get(), output.get(), &id), tav::kOk);
  const std::vector<uint8_t>& bytes = output->data();
  ASSERT_GT(bytes.size(), 6u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 6), "prefix");
  EXPECT_EQ(Expand({bytes.begin() + 6, bytes.end()}, 7), Bytes("PAYLOAD"));
  uint32_t position = 0;
  ASSERT_EQ(output->GetPosition(&position), tav::kOk);
  // The output is left positioned at its end, so a caller can append straight after the stream.
  EXPECT_EQ(position, bytes.size());
}

TEST_P(CompressorTest, OneInstanceServesInputsInARow) {
  RoundTrip(Pattern(200000, 3));
  RoundTrip(Bytes("second input"));
  // A run left half-way is forgotten by the next Begin.
  tav::Ref<ByteStream> input = Stream(Pattern(150000, 4), tav::kStreamModeRead);
  tav::Ref<ByteStream> output = Stream({}, tav::kStreamModeWrite);
  ASSERT_EQ(compressor_->Begin(input.get(), output.get()), tav::kOk);
  ASSERT_EQ(compressor_->Continue(input.get(), output.get()), tav::kOk);
  RoundTrip(Pattern(100000, 5));
  // And one ended with Abort.
  ASSERT_EQ(compressor_->Begin(input.get(), output.get()), tav::kOk);
  ASSERT_EQ(compressor_->Continue(input.get(), output.get()), tav::kOk);
  EXPECT_EQ(compressor_->Abort(), tav::kOk);
  EXPECT_EQ(compressor_->Continue(input.get(), output.get()), tav::kErrBadParameter) << "no run after Abort";
  RoundTrip(Bytes("after an abort"));
}

TEST_P(CompressorTest, RefusesCallsOutOfTurn) {
  tav::Ref<ByteStream> input = Stream(Bytes("data"), tav::kStreamModeRead);
  tav::Ref<ByteStream> output = Stream({}, tav::kStreamModeWrite);
  tav::TavId id{};
  EXPECT_EQ(compressor_->Begin(nullptr, output.get()), tav::kErrBadParameter);
  EXPECT_EQ(compressor_->Begin(input.get(), nullptr), tav::kErrBadParameter);
  // The two refused Begins must not have opened a run, so Continue and Finish are still out of
  // turn here.
  EXPECT_EQ(compressor_->Continue(input.get(), output.get()), tav::kErrBadParameter);
  EXPECT_EQ(compressor_->Finish(input.get(), output.get(), &id), tav::kErrBadParameter);
  ASSERT_EQ(Compress(compressor_.get(), input.get(), output.get(), &id), tav::kOk);
  EXPECT_EQ(compressor_->Finish(input.get(), output.get(), &id), tav::kErrBadParameter) << "the run is over";
  ASSERT_EQ(compressor_->Begin(input.get(), output.get()), tav::kOk);
  // Finish refuses a null identifier pointer even with a run open. The test ends without an Abort,
  // so TearDown also checks that releasing the instance after this leaves nothing behind.
  EXPECT_EQ(compressor_->Finish(input.get(), output.get(), nullptr), tav::kErrBadParameter);
}

TEST_P(CompressorTest, NamesItsOwnIdentifier) {
  char name[256];
  // Filling the buffer first means the terminating zero has to come from GetCompressorName; with a
  // zeroed buffer, a missing terminator would pass unseen.
  std::fill(std::begin(name), std::end(name), 'X');
  ASSERT_EQ(compressor_->GetCompressorName(GetParam().id, name), tav::kOk);
  EXPECT_STREQ(name, GetParam().name);
  const Plugin& other = tav::SameId(GetParam().id, kPlugins[0].id) ? kPlugins[1] : kPlugins[0];
  EXPECT_EQ(compressor_->GetCompressorName(other.id, name), tav::kErrBadParameter);
  EXPECT_EQ(compressor_->GetCompressorName(tav::kNullCompressorId, name), tav::kErrBadParameter);
  EXPECT_EQ(compressor_->GetCompressorName(GetParam().id, nullptr), tav::kErrBadParameter);
}

TEST_P(CompressorTest, EveryInjectedFaultFailsTheRunAndLeaksNothing) {
  // Each round below makes its own instance and reads the leak report at its end, so the fixture's
  // instance must not be alive then.
  compressor_.Reset();
  const std::vector<uint8_t> data = Pattern(200000);
  // Round n makes the n-th compressor fault point fail, so the sweep moves the failure through the
  // whole run one call at a time. It ends at the first n that lies past the last fault point,
  // where nothing is injected.
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE("fault at call " + std::to_string(n));
    host_.faults().Clear();
    host_.faults().FailAt(FaultKind::kCompressor, n);
    tav::Result r = tav::kOk;
    {
      // The inner block releases the compressor and both streams before the leak report is read.
      // NewCompressor expects success, so making the instance must not itself hit a fault point of
      // this kind.
      tav::Ref<tav::ITavGeneralCompressor> compressor = NewCompressor();
      tav::Ref<ByteStream> input = Stream(data, tav::kStreamModeRead);
      tav::Ref<ByteStream> output = Stream({}, tav::kStreamModeWrite);
      tav::TavId id{};
      r = Compress(compressor.get(), input.get(), output.get(), &id);
      if (host_.faults().Injected() == 0) {
        // Past the last fault point: the run is clean.
        EXPECT_EQ(r, tav::kOk);
        EXPECT_TRUE(Expand(output->data(), data.size()) == data);
      } else {
        EXPECT_EQ(r, tav::kErrOutOfMemory);
        // The instance is still usable after the failed run.
        host_.faults().Clear();
        // The failed run may have written part of a stream and moved both positions. As
        // compressors work from the current positions, the output must be emptied and both streams
        // rewound before the second run.
        ASSERT_EQ(output->SetSize(0), tav::kOk);
        ASSERT_EQ(output->SetPosition(0), tav::kOk);
        ASSERT_EQ(input->SetPosition(0), tav::kOk);
        ASSERT_EQ(Compress(compressor.get(), input.get(), output.get(), &id), tav::kOk);
        EXPECT_TRUE(Expand(output->data(), data.size()) == data);
        // Keeps the sweep going even if the faulted run wrongly answered kOk: that expectation is
        // not fatal, and kOk below would be taken for the clean last round.
        r = tav::kErrOutOfMemory;
      }
    }
    EXPECT_EQ(host_.LeakReport(), "");
    if (r == tav::kOk) {
      // Begin is one fault point, the Continues are blocks + 1 and Finish is one, blocks + 3 in
      // all, so the first clean round is blocks + 4. With 3 blocks that is 1 + 4 + 1 = 6 fault
      // points and a clean round at n = 7.
      EXPECT_EQ(n, (data.size() + hostkit::kCompressorStep - 1) / hostkit::kCompressorStep + 4)
          << "Begin, a Continue per block and one more, Finish: then no further fault point";
      break;
    }
    ASSERT_LT(n, 100u) << "the sweep does not end";
  }
  host_.faults().Clear();
}

TEST_P(CompressorTest, PassesStreamFailuresOnUnchanged) {
  const std::vector<uint8_t> data = Pattern(150000);
  for (const FaultKind kind : {FaultKind::kFileRead, FaultKind::kFileWrite}) {
    SCOPED_TRACE(hostkit::FaultKindName(kind));
    tav::Ref<ByteStream> input = Stream(data, tav::kStreamModeRead);
    tav::Ref<ByteStream> output = Stream({}, tav::kStreamModeWrite);
    host_.faults().Clear();
    // The fault is set only after both streams are open. Being persistent, it fails the later
    // reads or writes as well, so a retry inside the compressor could not hide it.
    host_.faults().FailAt(kind, 1, /*persistent=*/true);
    tav::TavId id{};
    EXPECT_EQ(Compress(compressor_.get(), input.get(), output.get(), &id), tav::kErrFileIo);
    host_.faults().Clear();
    // Compress does not call Finish after a failure, so the run is closed here. Abort must answer
    // kOk whichever step the failure came from.
    EXPECT_EQ(compressor_->Abort(), tav::kOk);
  }
  RoundTrip(data);
}

TEST(CompressorInstall, EntersTheGeneralCompressorInTheRegistryOnly) {
  hostkit::Host host;
  ASSERT_EQ(hostkit::InstallCompressors(host), tav::kOk);
  struct Seen {
    int deflateEntries = 0;
    int standardEntries = 0;
    // Starts at -1 so that a level or speed the visitor never read cannot pass for a real one.
    int32_t level = -1;
    int32_t speed = -1;
    std::string name;
  } seen;
  // The lambda captures nothing, which lets it convert to a plain function pointer; its results
  // travel through context instead.
  const auto visit = [](tav::HostAttributes* attributes, const tav::TavId& clsid, const tav::TavId& iid,
                        void* context) -> tav::Result {
    auto& s = *static_cast<Seen*>(context);
    // Counted before the early return below, which leaves for all classes but the deflate one.
    // After it, a standard entry would go unnoticed and the count of 0 would prove nothing.
    if (tav::SameId(clsid, tav::kCLSID_StandardCompressor)) ++s.standardEntries;
    if (!tav::SameId(clsid, hostkit::kCLSID_DeflateCompressor)) return tav::kOk;
    EXPECT_TRUE(tav::SameId(iid, tav::kIID_ITavGeneralCompressor));
    ++s.deflateEntries;
    char name[64] = {};
    EXPECT_EQ(attributes->GetValue(tav::kAttrInteger, &s.level, 4, "CompressLevel"), tav::kOk);
    EXPECT_EQ(attributes->GetValue(tav::kAttrInteger, &s.speed, 4, "Speed"), tav::kOk);
    EXPECT_EQ(attributes->GetValue(tav::kAttrString, name, sizeof name, "Name"), tav::kOk);
    s.name = name;
    return tav::kOk;
  };
  ASSERT_EQ(host.registry()->EnumerateEntries(visit, &seen), tav::kOk);
  EXPECT_EQ(seen.deflateEntries, 1);
  EXPECT_EQ(seen.standardEntries, 0);
  EXPECT_EQ(seen.level, 6);
  EXPECT_EQ(seen.speed, hostkit::kDeflateSpeed);
  EXPECT_EQ(seen.name, hostkit::kDeflateCompressorName);

  // Both classes are in the class table, for the general interface only.
  for (const Plugin& plugin : kPlugins) {
    SCOPED_TRACE(plugin.label);
    tav::Ref<tav::ITavGeneralCompressor> general;
    EXPECT_EQ(host.CreateInstance(plugin.clsid, general.put()), tav::kOk);
    EXPECT_TRUE(general);
    tav::Ref<tav::ITavTypedCompressor> typed;
    EXPECT_EQ(host.CreateInstance(plugin.clsid, typed.put()), tav::kErrNotFound);
    EXPECT_FALSE(typed);
  }
  EXPECT_EQ(host.LeakReport(), "");
}

// A piece made ahead for a trial is the bytes the compressor makes of the
// same data read through a stream, whole or in stretches; taking it hands it
// over once. Without workers nothing is made ahead.
TEST(TrialPieceAhead, IsWhatTheCompressorMakesOfTheSameBytes) {
  // A piece made whole, one that just fills a stretch, and one of two and a half stretches, which
  // is split in three with a short last one.
  const size_t sizes[] = {1000, hostkit::kStretchSize, hostkit::kStretchSize * 5 / 2};
  {
    hostkit::Host alone(hostkit::HostOptions{.threads = 1});
    const auto source = std::make_shared<const hostkit::MemorySource>(Pattern(100));
    alone.trialResults().SetKeeping(true);
    hostkit::MakeTrialPieceAhead(alone, source);
    EXPECT_FALSE(alone.trialResults().Holds(source.get(), "deflate level 6"));
  }
  for (const unsigned threads : {2u, 4u}) {
    hostkit::Host host(hostkit::HostOptions{.threads = threads});
    ASSERT_EQ(hostkit::InstallCompressors(host), tav::kOk);
    // A kept piece is found by its source's address together with this text, so the text must
    // match the one MakeTrialPieceAhead builds, level included.
    const std::string detail = "deflate level " + std::to_string(host.options().compressLevel);
    for (const size_t size : sizes) {
      SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(size) + " bytes");
      std::vector<uint8_t> data = Pattern(size);
      // Overwrites each seventh byte with bits 24 to 31 of a product, which breaks up the pattern.
      // For i = 7 the product is 18581050327, or 1401181143 modulo 2^32, and the byte is 83.
      for (size_t i = 0; i < size; i += 7) data[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
      const auto source = std::make_shared<const hostkit::MemorySource>(data);

      host.trialResults().SetKeeping(true);
      hostkit::MakeTrialPieceAhead(host, source);
      hostkit::MakeTrialPieceAhead(host, source);  // made once
      std::vector<uint8_t> ahead;
      ASSERT_TRUE(host.trialResults().Take(source.get(), detail, &ahead));
      std::vector<uint8_t> again;
      EXPECT_FALSE(host.trialResults().Take(source.get(), detail, &again)) << "handed over once";
      host.trialResults().SetKeeping(false);

      tav::Ref<tav::ITavGeneralCompressor> compressor;
      ASSERT_EQ(host.CreateInstance(hostkit::kCLSID_DeflateCompressor, compressor.put()), tav::kOk);
      tav::Ref<ByteStream> input(ByteStream::New(host.accounting(), host.faults(), data));
      tav::Ref<ByteStream> output(ByteStream::New(host.accounting(), host.faults(), {}));
      ASSERT_EQ(input->Open(tav::kStreamModeRead, 0), tav::kOk);
      ASSERT_EQ(output->Open(tav::kStreamModeWrite, 0), tav::kOk);
      tav::TavId id{};
      ASSERT_EQ(Compress(compressor.get(), input.get(), output.get(), &id), tav::kOk);
      EXPECT_TRUE(ahead == output->data());
      EXPECT_TRUE(Expand(ahead, size) == data);
    }
    // Outside the trials nothing is made ahead.
    const auto late = std::make_shared<const hostkit::MemorySource>(Pattern(100));
    hostkit::MakeTrialPieceAhead(host, late);
    std::vector<uint8_t> none;
    EXPECT_FALSE(host.trialResults().Take(late.get(), detail, &none));
    EXPECT_EQ(host.LeakReport(), "");
  }
}

// What the trials keep while a piece is being made: taking waits for it, a
// piece that could not be made is not handed over, and nothing replaces it.
TEST(TrialPieceAhead, APendingPieceIsWaitedForAndNeverReplaced) {
  // A piece whose end the test decides. Wait blocks until made gets its value: true delivers the
  // bytes 1, 2, 3, and false leaves the caller's vector alone. made must stay declared before
  // ready, whose initializer uses it.
  struct Late final : hostkit::TrialResults::Pending {
    std::promise<bool> made;
    std::shared_future<bool> ready = made.get_future().share();
    bool Wait(std::vector<uint8_t>* bytes) override {
      if (!ready.get()) return false;
      *bytes = {1, 2, 3};
      return true;
    }
    // A wait of zero seconds asks for the state without blocking.
    bool Ready() const override { return ready.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  };
  hostkit::TrialResults trials;
  const auto source = std::make_shared<const hostkit::MemorySource>(Pattern(10));
  auto late = std::make_shared<Late>();
  EXPECT_FALSE(trials.KeepPending(source, "d", late, 10)) << "not keeping";
  trials.SetKeeping(true);
  EXPECT_FALSE(trials.KeepPending(source, "d", late, hostkit::TrialResults::kPendingBudget + 1)) << "over budget";
  ASSERT_TRUE(trials.KeepPending(source, "d", late, 10));
  EXPECT_FALSE(trials.KeepPending(source, "d", std::make_shared<Late>(), 10)) << "kept already";
  trials.Keep(source, "d", {9, 9});  // does not replace the piece being made
  // The delay makes it likely that Take is already waiting when the value arrives, but the outcome
  // is the same in either order. Take is checked with EXPECT, so join is reached even on failure;
  // destroying an unjoined thread would end the program.
  std::thread maker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    late->made.set_value(true);
  });
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(trials.Take(source.get(), "d", &bytes));
  maker.join();
  EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 2, 3}));

  auto failed = std::make_shared<Late>();
  // Asks for the whole budget under the same key. That works only if the Take above freed both the
  // key and the 10 bytes charged for the first piece.
  ASSERT_TRUE(trials.KeepPending(source, "d", failed, hostkit::TrialResults::kPendingBudget));
  failed->made.set_value(false);
  EXPECT_FALSE(trials.Take(source.get(), "d", &bytes));
  // Its budget came back with it.
  EXPECT_TRUE(trials.KeepPending(source, "d", std::make_shared<Late>(), hostkit::TrialResults::kPendingBudget));
}

// The trials' expected order: reaching a chunk passes over those before it
// (a piece already made is kept for the writing, one still being made is
// dropped) and makes ahead start behind it; ending the trials drops what is
// still being made.
TEST(TrialPieceAhead, TheExpectedOrderIsFollowedAndWhatIsPassedOverKeptWhenMade) {
  // A piece whose state is fixed when it is made, so that passing it over can be tested without
  // threads or timing.
  struct Fixed final : hostkit::TrialResults::Pending {
    explicit Fixed(bool ready) : ready_(ready) {}
    bool Wait(std::vector<uint8_t>* bytes) override {
      *bytes = {7};
      return true;
    }
    bool Ready() const override { return ready_; }
    bool ready_;
  };
  std::vector<std::shared_ptr<const hostkit::MemorySource>> chunks;
  hostkit::TrialResults::Order order;
  for (int i = 0; i < 5; ++i) {
    chunks.push_back(std::make_shared<const hostkit::MemorySource>(Pattern(10, i + 1)));
    order.push_back(chunks.back());
  }
  const auto elsewhere = std::make_shared<const hostkit::MemorySource>(Pattern(10, 9));
  const std::string d = "d";
  hostkit::TrialResults trials;
  trials.SetKeeping(true);
  int made = 0;
  trials.ExpectOrder([&] {
    ++made;
    return order;
  });
  EXPECT_EQ(made, 0) << "made when first needed";
  ASSERT_TRUE(trials.KeepPending(chunks[0], d, std::make_shared<Fixed>(true), 10));
  ASSERT_TRUE(trials.KeepPending(chunks[1], d, std::make_shared<Fixed>(false), 10));
  EXPECT_FALSE(trials.Reach(elsewhere.get(), d));
  // Passes over chunks 0 and 1. The first is ready and stays for a later Take, the second is not
  // and is dropped; making ahead then starts at chunk 3.
  ASSERT_TRUE(trials.Reach(chunks[2].get(), d));
  EXPECT_EQ(made, 1);
  EXPECT_EQ(trials.NextAhead(), chunks[3]);
  trials.Advance();
  EXPECT_EQ(trials.NextAhead(), chunks[4]);
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(trials.Take(chunks[0].get(), d, &bytes)) << "made when passed over: kept";
  EXPECT_EQ(bytes, std::vector<uint8_t>{7});
  EXPECT_FALSE(trials.Take(chunks[1].get(), d, &bytes)) << "still being made: dropped";
  EXPECT_FALSE(trials.Reach(chunks[1].get(), d)) << "behind the trials already";
  // Advance moved only the mark for making ahead, so chunk 3 can still be reached. That mark stays
  // at chunk 4 and does not fall back.
  ASSERT_TRUE(trials.Reach(chunks[3].get(), d));
  EXPECT_EQ(trials.NextAhead(), chunks[4]);

  // This piece is ready, yet it goes too: ending the trials keeps none of the pending pieces,
  // unlike passing over one.
  ASSERT_TRUE(trials.KeepPending(chunks[4], d, std::make_shared<Fixed>(true), 10));
  trials.SetKeeping(false);
  EXPECT_FALSE(trials.Take(chunks[4].get(), d, &bytes)) << "dropped when the trials end";
  EXPECT_EQ(trials.NextAhead(), nullptr);
}

namespace standard {

// Runs the standard compressor of `host` over `data`; the stream it wrote.
std::vector<uint8_t> Packed(hostkit::Host& host, const std::vector<uint8_t>& data) {
  tav::Ref<tav::ITavGeneralCompressor> compressor;
  EXPECT_EQ(host.CreateInstance(tav::kCLSID_StandardCompressor, compressor.put()), tav::kOk);
  tav::Ref<ByteStream> input(ByteStream::New(host.accounting(), host.faults(), data));
  tav::Ref<ByteStream> output(ByteStream::New(host.accounting(), host.faults(), {}));
  EXPECT_EQ(input->Open(tav::kStreamModeRead, 0), tav::kOk);
  EXPECT_EQ(output->Open(tav::kStreamModeWrite, 0), tav::kOk);
  tav::TavId id{};
  EXPECT_EQ(Compress(compressor.get(), input.get(), output.get(), &id), tav::kOk);
  EXPECT_TRUE(tav::SameId(id, tav::kStandardCompressorId));
  return output->data();
}

// Compressible stretches between incompressible ones.
std::vector<uint8_t> Mixed(size_t size) {
  std::vector<uint8_t> data = Pattern(size);
  uint32_t state = 7;
  for (size_t i = 0; i < size; ++i) {
    // Of each 900000 bytes the middle 300000 become noise: 450000 / 300000 is 1 and is
    // overwritten, while 700000 / 300000 is 2 and keeps the pattern.
    if (i / 300000 % 3 != 1) continue;
    state = state * 1103515245u + 12345u;
    // Takes bits 23 to 30, because the low bits of such a generator repeat after short periods.
    // The first step from 7 gives 3429651764, shifted 408, and so the byte 152.
    data[i] = static_cast<uint8_t>(state >> 23);
  }
  return data;
}

}  // namespace standard

// A long input's stretches go to the workers; the stream is one zlib stream,
// byte for byte the one a single thread makes, at the level the host sets.
TEST(StandardCompressor, WritesTheSameStreamOnEveryThreadCount) {
  // One full stretch, a second stretch of a single byte, and five and a half stretches, which
  // makes six.
  const size_t sizes[] = {hostkit::kStretchSize, hostkit::kStretchSize + 1, hostkit::kStretchSize * 11 / 2};
  for (const size_t size : sizes) {
    const std::vector<uint8_t> data = standard::Mixed(size);
    std::vector<uint8_t> one;
    // 1 must stay first, since its round fills the stream that the other thread counts are
    // compared with.
    for (const unsigned threads : {1u, 2u, 4u, 15u}) {
      SCOPED_TRACE(std::to_string(size) + " bytes, " + std::to_string(threads) + " threads");
      hostkit::Host host(hostkit::HostOptions{.threads = threads});
      ASSERT_EQ(hostkit::InstallCompressors(host), tav::kOk);
      const std::vector<uint8_t> packed = standard::Packed(host, data);
      if (threads == 1) {
        one = packed;
        ASSERT_GE(one.size(), 2u);
        EXPECT_EQ(one[0], 0x78);
        EXPECT_EQ(one[1], 0xDA) << "the header of the densest levels";
        EXPECT_TRUE(Expand(one, size) == data);
      }
      EXPECT_TRUE(packed == one);
      EXPECT_EQ(host.LeakReport(), "");
    }
  }
  // The level is the host's.
  const std::vector<uint8_t> data = standard::Mixed(hostkit::kStretchSize * 3);
  std::vector<size_t> sizesByLevel;
  for (const int level : {1, 8, 12}) {
    SCOPED_TRACE("level " + std::to_string(level));
    hostkit::Host host(hostkit::HostOptions{.threads = 4, .standardLevel = level});
    ASSERT_EQ(hostkit::InstallCompressors(host), tav::kOk);
    const std::vector<uint8_t> packed = standard::Packed(host, data);
    EXPECT_TRUE(Expand(packed, data.size()) == data);
    sizesByLevel.push_back(packed.size());
    EXPECT_EQ(host.LeakReport(), "");
  }
  // The entries follow the levels 1, 8 and 12, so each higher level must give a strictly smaller
  // stream.
  EXPECT_GT(sizesByLevel[0], sizesByLevel[1]);
  EXPECT_GT(sizesByLevel[1], sizesByLevel[2]);
}

// An allocation failing in any one stretch's job on a worker: the caller
// makes that stretch itself, and the stream is the same.
TEST(StandardCompressor, AFaultOnAWorkerIsMadeGoodByTheCaller) {
  const std::vector<uint8_t> data = standard::Mixed(hostkit::kStretchSize * 6);
  // These faults are static and shared by all hosts in the process. They are cleared before the
  // clean run, whose job count bounds the sweep, and again at the end so that later tests start
  // without them.
  hostkit::WorkerFaults::Clear();
  std::vector<uint8_t> clean;
  {
    hostkit::Host host(hostkit::HostOptions{.threads = 3});
    ASSERT_EQ(hostkit::InstallCompressors(host), tav::kOk);
    clean = standard::Packed(host, data);
    EXPECT_EQ(host.LeakReport(), "");
  }
  const uint64_t jobs = hostkit::WorkerFaults::LastJob();
  ASSERT_GE(jobs, 1u);
  uint64_t injected = 0;
  for (uint64_t job = 1; job <= jobs + 1; ++job) {
    SCOPED_TRACE("allocation failing in job " + std::to_string(job));
    hostkit::WorkerFaults::Clear();
    hostkit::WorkerFaults::FailAt(FaultKind::kBlockAlloc, job);
    hostkit::Host host(hostkit::HostOptions{.threads = 3});
    ASSERT_EQ(hostkit::InstallCompressors(host), tav::kOk);
    EXPECT_TRUE(standard::Packed(host, data) == clean);
    // Summed over the sweep, because in one round the chosen job may not run on a worker at all
    // and then nothing is injected.
    injected += hostkit::WorkerFaults::Injected();
    EXPECT_EQ(host.LeakReport(), "");
  }
  // Which jobs a worker runs and which the caller helps with depends on the
  // timing; the bytes do not.
  EXPECT_GT(injected, 0u);
  hostkit::WorkerFaults::Clear();
}

// Compressed media with a table between its samples: a sample of the
// stretch looks incompressible, which the general compressor takes on
// trust and stores; the standard compressor still finds the table.
TEST(StandardCompressor, ShrinksWhatASampleWouldStore) {
  std::vector<uint8_t> data(hostkit::kStretchSize);
  uint32_t state = 3;
  for (uint8_t& b : data) {
    state = state * 1103515245u + 12345u;
    b = static_cast<uint8_t>(state >> 23);
  }
  const std::vector<uint8_t> table = Pattern(200000);
  // The table fills bytes 100000 to 299999, so a stretch must hold at least 300000 bytes.
  std::copy(table.begin(), table.end(), data.begin() + 100000);
  // The test means something only while the sample misses the table, so a change to the sampling
  // stops it here.
  ASSERT_TRUE(hostkit::LooksIncompressible(data.data(), data.size()));
  hostkit::Host host;
  ASSERT_EQ(hostkit::InstallCompressors(host), tav::kOk);
  const std::vector<uint8_t> packed = standard::Packed(host, data);
  EXPECT_TRUE(Expand(packed, data.size()) == data);
  EXPECT_LT(packed.size(), data.size() - 50000) << "stored, it would be larger than the input";
  EXPECT_EQ(host.LeakReport(), "");
}

}  // namespace
}  // namespace zorb::test
