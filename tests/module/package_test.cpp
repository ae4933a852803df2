// The package of a plug-in file: its layout byte for byte, and its inputs
// expanded again with zlib.
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>

#include "hostkit/files/host_file.h"
#include "module_fixture.h"

namespace zorb::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Uses at(), so an output that is too short throws instead of being read past its end. The bytes
// 00 00 0B B9 give 3001.
uint32_t BigEndianAt(const Bytes& b, size_t at) {
  return uint32_t(b.at(at)) << 24 | uint32_t(b.at(at + 1)) << 16 | uint32_t(b.at(at + 2)) << 8 | b.at(at + 3);
}

// The size has to be the exact original length. A stream that holds more does not fit the buffer
// and fails the first check; one that holds less fails the second.
Bytes Expand(const Bytes& packed, size_t size) {
  Bytes out(size);
  uLongf length = size;
  EXPECT_EQ(uncompress(out.data(), &length, packed.data(), packed.size()), Z_OK);
  EXPECT_EQ(length, size);
  return out;
}

// Built on ModuleTest and not RunTest, because packaging needs no BeginRun.
class PackageTest : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    // The process number keeps test processes that run at the same time out of each other's files.
    dir_ = std::filesystem::temp_directory_path() / ("zorb-package-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // The object is released while the host that made it still exists.
    compress_.Reset();
    std::filesystem::remove_all(dir_);
    ModuleTest::TearDown();
  }
  Ref<HostFile> FileWith(const std::string& name, const Bytes& bytes) {
    const auto path = dir_ / name;
    // The temporary stream is closed at the end of this statement, so the bytes are on file before
    // the PathFile is made.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return Ref<HostFile>(hostkit::PathFile::New(host().accounting(), host().faults(), path.string()));
  }
  // Runs PackagePluxFile with the output positioned at `start`.
  Result Package(HostFile* first, HostFile* second, const uint8_t* tag, uint32_t start, Bytes* out) {
    // Bytes already in front of the start position are 0xEE, so a test can tell them from anything
    // the package writes. The output is handed back on failure too, which lets a test check what a
    // refused call left.
    Ref<hostkit::ByteStream> output(hostkit::ByteStream::New(host().accounting(), host().faults(), Bytes(start, 0xEE)));
    EXPECT_EQ(output->Open(kStreamModeReadWrite, kOpenOptionStream), kOk);
    EXPECT_EQ(output->SetPosition(start), kOk);
    if (!compress_) compress_ = NewCompressor();  // one object serves every run
    const Result r = compress_->PackagePluxFile(first, output.get(), nullptr, second, tag);
    *out = output->data();
    return r;
  }
  std::filesystem::path dir_;
  Ref<FileCompressTable> compress_;
};

TEST_F(PackageTest, LayoutByteForByte) {
  Bytes plugin(3001);
  // The pattern repeats only every 251 bytes, so data that is shifted or cut at a round block size
  // would not compare equal.
  for (size_t i = 0; i < plugin.size(); ++i) plugin[i] = uint8_t(i * 7 % 251);
  const Bytes extra = {'e', 'x', 't', 'r', 'a'};
  const uint8_t tag[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  struct Case {
    const char* what;
    bool second;
    uint32_t start;
  };
  // The odd start of 5 puts the form at 6; at 0 nothing is added.
  for (const Case& c : {Case{"one input at 0", false, 0}, Case{"two inputs at 0", true, 0},
                        Case{"two inputs at an odd start", true, 5}}) {
    SCOPED_TRACE(c.what);
    Ref<HostFile> first = FileWith("plugin.bin", plugin);
    Ref<HostFile> second = FileWith("extra.bin", extra);
    Bytes out;
    ASSERT_EQ(Package(first.get(), c.second ? second.get() : nullptr, tag, c.start, &out), kOk);
    // An odd start gets one zero byte; the form begins at the even position after it.
    const size_t p = c.start % 2 ? c.start + 1 : c.start;
    if (c.start % 2) {
      EXPECT_EQ(out.at(c.start), 0);
    }
    EXPECT_EQ(Bytes(out.begin() + long(p), out.begin() + long(p) + 4), (Bytes{'R', 'I', 'F', 'F'}));
    EXPECT_EQ(Bytes(out.begin() + long(p) + 8, out.begin() + long(p) + 16),
              (Bytes{'P', 'l', 'u', 'x', 'F', 'I', 'L', 'E'}));
    const uint32_t packed1 = BigEndianAt(out, p + 40);
    const uint32_t packed2 = BigEndianAt(out, p + 44);
    // Counts everything after the tag and size of the form, which is the 48 bytes in front of the
    // data less 8.
    EXPECT_EQ(BigEndianAt(out, p + 4), 40 + packed1 + packed2);   // form size
    // The 28 bytes are the header size word, the 8 tag bytes, two original sizes and two packed
    // sizes: 4 + 8 + 8 + 8.
    EXPECT_EQ(BigEndianAt(out, p + 16), 28 + packed1 + packed2);  // chunk size
    EXPECT_EQ(BigEndianAt(out, p + 20), 28u);                     // header size
    EXPECT_EQ(BigEndianAt(out, p + 32), plugin.size());
    EXPECT_EQ(BigEndianAt(out, p + 36), c.second ? extra.size() : 0u);
    EXPECT_EQ(out.size(), p + 48 + packed1 + packed2);  // nothing after the last input, even at an odd length
    const Bytes tagBytes(out.begin() + long(p) + 24, out.begin() + long(p) + 32);
    // Each half of the tag is stored with its four bytes reversed, so 1 2 3 4 becomes 4 3 2 1.
    // Without a second input the field is zero, although a tag was passed.
    EXPECT_EQ(tagBytes, c.second ? (Bytes{4, 3, 2, 1, 8, 7, 6, 5}) : Bytes(8, 0));
    EXPECT_EQ(Expand(Bytes(out.begin() + long(p) + 48, out.begin() + long(p) + 48 + packed1), plugin.size()), plugin);
    if (c.second) {
      // The second stream follows the first directly, with no padding between them.
      const auto at = out.begin() + long(p) + 48 + packed1;
      EXPECT_EQ(Expand(Bytes(at, at + packed2), extra.size()), extra);
    } else {
      EXPECT_EQ(packed2, 0u);
    }
  }
}

TEST_F(PackageTest, AnEmptyInputIsNotCompressed) {
  Ref<HostFile> first = FileWith("empty.bin", {});
  Bytes out;
  ASSERT_EQ(Package(first.get(), nullptr, nullptr, 0, &out), kOk);
  // The header alone. zlib writes a few bytes even for empty data, so a packed size of 0 shows
  // that it was not run.
  ASSERT_EQ(out.size(), 48u);
  EXPECT_EQ(BigEndianAt(out, 4), 40u);
  EXPECT_EQ(BigEndianAt(out, 16), 28u);
  EXPECT_EQ(BigEndianAt(out, 40), 0u);
}

// A standard compressor that copies its input and answers as a script says.
class PosingCompressor final : public hostkit::Object<ITavGeneralCompressor> {
 public:
  // The identifier is borrowed and has to outlive the compressor. Null means that Finish leaves
  // the caller's identifier as it was.
  PosingCompressor(hostkit::Accounting& a, Result finish, const TavId* id) : Object(a), finish_(finish), id_(id) {}
  Result Begin(ITavStream*, ITavStream*) override { return kOk; }
  Result Continue(ITavStream* in, ITavStream* out) override {
    uint8_t b[64];
    uint32_t got = 0;
    // Handles at most 64 bytes a call, so the caller has to go on until kErrCompressDone: 100
    // bytes take calls of 64 and 36 and one more that finds the end.
    const Result r = in->Read(b, sizeof b, &got);
    if (got == 0) return r == kErrEndOfStream ? kErrCompressDone : r;
    return out->Write(b, got, nullptr);
  }
  Result Finish(ITavStream*, ITavStream*, TavId* id) override {
    // Set even when Finish fails, because a failure is passed on only if it comes with the
    // standard identifier.
    if (id_ != nullptr) *id = *id_;
    return finish_;
  }
  Result Abort() override { return kOk; }
  Result GetCompressorName(const TavId&, char*) override { return kErrBadParameter; }

 private:
  Result finish_;
  const TavId* id_;
};

// Only the standard compressor's own stream is packaged: any other answer
// is bad data, and the standard one's own failure is its failure.
TEST_F(PackageTest, OnlyTheStandardCompressorsStreamIsPackaged) {
  const TavId other{0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  const struct {
    const char* what;
    Result finish;
    const TavId* id;
    Result expected;
  } cases[] = {
      {"another identifier", kOk, &other, kErrBadData},
      {"no identifier", kOk, nullptr, kErrBadData},
      {"declined", kErrNotHandled, &kStandardCompressorId, kErrBadData},
      {"failed as the standard compressor", kErrOutOfMemory, &kStandardCompressorId, kErrOutOfMemory},
      {"the standard compressor", kOk, &kStandardCompressorId, kOk},
  };
  Ref<HostFile> first = FileWith("plugin.bin", Bytes(100, 7));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Registering again replaces the compressor of the previous case. The copied bytes are no zlib
    // stream, yet the last case succeeds: the identifier and the result of Finish decide, not the
    // content.
    host().RegisterClass(kCLSID_StandardCompressor, [this, &c](const TavId& iid, void** out) {
      const Ref<PosingCompressor> compressor(new PosingCompressor(host().accounting(), c.finish, c.id));
      return compressor->QueryInterface(iid, out);
    });
    Bytes out;
    EXPECT_EQ(Package(first.get(), nullptr, nullptr, 0, &out), c.expected);
  }
}

TEST_F(PackageTest, MissingOrFolderInputsAreRefused) {
  Ref<HostFile> missing(hostkit::PathFile::New(host().accounting(), host().faults(), (dir_ / "none").string()));
  Ref<HostFile> folder(hostkit::PathFile::New(host().accounting(), host().faults(), dir_.string()));
  Bytes out;
  EXPECT_EQ(Package(missing.get(), nullptr, nullptr, 0, &out), kErrBadParameter);
  EXPECT_EQ(Package(folder.get(), nullptr, nullptr, 0, &out), kErrBadParameter);
  // Nothing was written before the refusal.
  EXPECT_TRUE(out.empty());
}

// The header's sizes are read as signed words by the format's readers, so an
// input of 2 GiB or more could not be recovered: it is refused before a byte
// is written, never packaged as nothing. The file is sparse.
TEST_F(PackageTest, InputsOf2GiBOrMoreAreRefused) {
  Ref<HostFile> small = FileWith("small.bin", Bytes{1, 2, 3});
  Ref<HostFile> huge = FileWith("huge.bin", {});
  // 1 << 31 is 2147483648, one more than a signed 32-bit word can hold. The shift is done in off_t
  // because an int would overflow.
  ASSERT_EQ(::truncate((dir_ / "huge.bin").c_str(), off_t{1} << 31), 0);
  Bytes out;
  // The start is even, so no alignment byte is due and the six filler bytes must come back alone.
  EXPECT_EQ(Package(huge.get(), nullptr, nullptr, 6, &out), kErrBadParameter);
  EXPECT_EQ(out, Bytes(6, 0xEE));
  // The second input's size is checked before the first, valid one is written.
  EXPECT_EQ(Package(small.get(), huge.get(), nullptr, 6, &out), kErrBadParameter);
  EXPECT_EQ(out, Bytes(6, 0xEE));
}

TEST_F(PackageTest, EveryFaultFailsThePackageAndLeaksNothing) {
  Bytes plugin(200000);
  for (size_t i = 0; i < plugin.size(); ++i) plugin[i] = uint8_t(i * 31 % 253);
  Ref<HostFile> first = FileWith("plugin.bin", plugin);
  Ref<HostFile> second = FileWith("extra.bin", Bytes(1000, 9));
  Bytes warmUp;
  // Creates compress_, which the loop uses directly, and lets anything that outlasts a first run
  // be allocated before the baseline is taken.
  ASSERT_EQ(Package(first.get(), second.get(), nullptr, 0, &warmUp), kOk);
  const std::string before = host().accounting().Describe();
  int swept = 0;
  for (hostkit::FaultKind kind :
       {hostkit::FaultKind::kBlockAlloc, hostkit::FaultKind::kHandleAlloc, hostkit::FaultKind::kFileRead,
        hostkit::FaultKind::kFileWrite, hostkit::FaultKind::kFileSeek, hostkit::FaultKind::kCompressor}) {
    for (bool persistent : {false, true}) {
      // Moves the fault one operation further each time. The first run that ends before reaching
      // it has covered them all, and must succeed.
      for (uint64_t n = 1;; ++n) {
        host().faults().Clear();
        Ref<hostkit::ByteStream> output(hostkit::ByteStream::New(host().accounting(), host().faults()));
        ASSERT_EQ(output->Open(kStreamModeReadWrite, kOpenOptionStream), kOk);
        // Armed only now, so that creating and opening the output cannot use up the fault.
        host().faults().FailAt(kind, n, persistent);
        const Result r = compress_->PackagePluxFile(first.get(), output.get(), nullptr, second.get(), nullptr);
        // The output's own memory has to be gone before the accounts are compared.
        output.Reset();
        // Read before Clear, which starts the faults afresh.
        const bool injected = host().faults().Injected() > 0;
        host().faults().Clear();
        EXPECT_EQ(host().accounting().Describe(), before);
        if (!injected) {
          EXPECT_EQ(r, kOk);
          break;
        }
        EXPECT_NE(r, kOk) << hostkit::FaultKindName(kind) << " " << n;
        ++swept;
      }
    }
  }
  std::printf("package fault points swept: %d\n", swept);
  // Had no fault ever been injected, each sweep would end at n = 1 and the test would pass without
  // checking anything.
  EXPECT_GT(swept, 10);
}

}  // namespace
}  // namespace zorb::test
