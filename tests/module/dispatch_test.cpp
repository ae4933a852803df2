// Compression dispatch: which compressor gets a piece of data, how a
// declining one is undone, and what the compressor table records.
#include <zlib.h>

#include <string>

#include "hostkit/codecs/compressors.h"
#include "module_fixture.h"

namespace zorb::test {
namespace {

// A compressor whose behaviour a test scripts: it copies its input to its
// output unchanged and reports its own identifier, or declines.
struct Script {
  // The position is an int because Decline is declared further down: a parameter list cannot name
  // it yet, while the cast in the body can.
  static Script Declining(int at, std::string garbage = "") {
    Script s;
    s.decline = static_cast<Decline>(at);
    s.garbage = std::move(garbage);
    return s;
  }
  static Script DoneAtBegin() {
    Script s;
    s.doneAtBegin = true;
    return s;
  }
  static Script Failing(Result r) {
    Script s;
    s.failWith = r;
    return s;
  }
  enum Decline { kNever, kAtBegin, kAtFinish } decline = kNever;
  bool doneAtBegin = false;  // Begin answers kErrCompressDone straight away
  Result failWith = kOk;     // Begin fails with this code
  std::string garbage;       // written before declining
  int calls = 0;             // Begin calls
  int nameRequests = 0;
};

// Keeps only a pointer to its Script, so the script has to outlive each instance, and its counts
// can still be read once the compressor is released. The typed overloads drop their extra
// arguments and run the general ones, so one script drives both kinds.
class ScriptedCompressor final : public hostkit::Object<ITavGeneralCompressor, ITavTypedCompressor> {
 public:
  ScriptedCompressor(hostkit::Accounting& a, Script* script, TavId id) : Object(a), script_(script), id_(id) {}

  Result Begin(ITavStream* in, ITavStream* out) override {
    // Counted before anything can return, so a Begin that fails or declines counts too.
    ++script_->calls;
    if (script_->failWith != kOk) return script_->failWith;
    // Written ahead of both kinds of declining, so either one leaves bytes that the caller has to
    // undo. A scripted failure has already returned and writes nothing.
    if (!script_->garbage.empty()) out->Write(script_->garbage.data(), uint32_t(script_->garbage.size()), nullptr);
    if (script_->decline == Script::kAtBegin) return kErrNotHandled;
    return script_->doneAtBegin ? Copy(in, out) : kOk;
  }
  Result Begin(ITavStream* in, Tag, ITavStream* out) override { return Begin(in, out); }
  Result Continue(ITavStream* in, ITavStream* out) override { return Copy(in, out); }
  Result Finish(ITavStream*, ITavStream*, TavId* id) override {
    // By now Continue may have copied the input as well, so a decline here can leave the garbage
    // and a full copy behind. The identifier stays unset.
    if (script_->decline == Script::kAtFinish) return kErrNotHandled;
    *id = id_;
    return kOk;
  }
  Result Finish(ITavStream* in, ITavStream* out, TavId* id, uint32_t*) override { return Finish(in, out, id); }
  Result Abort() override { return kOk; }
  Result GetCompressorName(const TavId&, char* name) override {
    ++script_->nameRequests;
    std::strcpy(name, "scripted");
    return kOk;
  }

 private:
  Result Copy(ITavStream* in, ITavStream* out) {
    char buf[7];
    uint32_t got = 0;
    for (;;) {
      // The byte count decides, not the result, so bytes that arrive together with an
      // end-of-stream answer are still written. With 7 bytes at a time a 21-byte chunk takes three
      // full reads and a fourth that brings nothing, which becomes kErrCompressDone.
      const Result r = in->Read(buf, sizeof buf, &got);
      if (got == 0) return r == kErrEndOfStream ? kErrCompressDone : r;
      if (const Result w = out->Write(buf, got, nullptr); w != kOk) return w;
    }
  }
  Script* script_;
  TavId id_;
};

constexpr Tag kTagTest = MakeTag("QQQQ");

// The type list of a typed compressor: 16-byte entries, the tag in the last
// four bytes of each, in the machine's order.
std::vector<uint8_t> TypeList(std::initializer_list<Tag> tags) {
  std::vector<uint8_t> list;
  for (Tag t : tags) {
    // Filler in front of the tag, so a reader that looks anywhere but the last four bytes finds no
    // match. Two tags give 32 bytes, with the tags at offsets 12 and 28.
    list.resize(list.size() + 12, 0xEE);
    const auto* p = reinterpret_cast<const uint8_t*>(&t);
    list.insert(list.end(), p, p + 4);
  }
  return list;
}

class DispatchTest : public RunTest {
 protected:
  // SetUp has already run when a test body starts, so a test that wants the default compressors
  // sets the flag and then calls TearDown and SetUp again.
  bool InstallsCompressors() const override { return installDefaults_; }

  // A scripted plug-in entered as a general (types empty) or typed compressor.
  void AddScripted(uint32_t n, Script* script, int32_t level, std::vector<uint8_t> types = {}) {
    const TavId clsid = PluginId(n);
    // Follows n as the class identifier does, so plug-ins entered under different numbers report
    // different identifiers: n = 2 gives 0xABC00002.
    const TavId id{0xABC00000u + n, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
    // The factory runs after AddScripted has returned, so it copies the script pointer and the
    // identifier. QueryInterface takes the caller's reference and Release drops the one from
    // creation, so a refused interface leaves no object behind.
    host().RegisterClass(clsid, [this, script, id](const TavId& want, void** out) {
      auto* c = new ScriptedCompressor(host().accounting(), script, id);
      const Result r = c->QueryInterface(want, out);
      c->Release();
      return r;
    });
    if (types.empty()) {
      AddEntry(clsid, kIID_ITavGeneralCompressor, {{"CompressLevel", level}, {"Speed", 1}, {"Name", std::string("g")}});
    } else {
      AddEntry(clsid, kIID_ITavTypedCompressor,
               {{"CompressLevel", level}, {"Speed", 1}, {"Name", std::string("t")}, {"PlenkTypes", types}});
    }
  }

  struct Outcome {
    Result result;
    uint32_t compressed, uncompressed;
    uint16_t index;
    std::string output;
  };
  // CompressChunk of `data` (as a chunk of no member) into a fresh handle.
  Outcome Compress(const std::string& data, Tag typeTag = kTagTest) {
    TavHandle in = HandleWith(data);
    TavHandle out = HandleWith("");
    Outcome o{};
    {
      // The inner block lets go of both streams before their handles are read and freed below.
      Ref<StreamTable> input = NewMemoryStream(in, kMemoryReadable, kMemoryReadOnly);
      Ref<StreamTable> output = NewMemoryStream(out, kMemoryReadable, kMemoryWritable);
      o.result = compress_->CompressChunk(kTagTest, uint32_t(data.size()), -1, input.get(), output.get(), &o.compressed,
                                          &o.uncompressed, typeTag, &o.index);
    }
    // Only the reported length counts, since the handle may still hold the tail of a longer
    // attempt that was undone.
    o.output = HandleBytes(out).substr(0, o.compressed);
    host().handles()->FreeHandle(in);
    host().handles()->FreeHandle(out);
    return o;
  }
  // Reads the table as a two-byte count, low byte first, then 16 bytes per compressor, then the
  // names, each ended by a zero. With two compressors the names start at 2 + 32 = 34.
  std::string TableName(uint16_t index) {
    const std::string table = HandleBytes(State().compressorTable);
    const uint16_t count = static_cast<uint8_t>(table[0]) | static_cast<uint8_t>(table[1]) << 8;
    size_t at = 2 + 16u * count;
    // Each step moves past one terminating zero. The index must be below the count: once the names
    // run out, find gives npos and adding 1 wraps the position to 0, the start of the table.
    for (uint16_t i = 0; i < index; ++i) at = table.find('\0', at) + 1;
    return table.c_str() + at;
  }

  bool installDefaults_ = false;
};

TEST_F(DispatchTest, EmptyChunksAreStoredWithoutAskingAnyPlugin) {
  Script general;
  AddScripted(1, &general, 5);
  ASSERT_EQ(Begin(), kOk);
  Outcome o = Compress("");
  EXPECT_EQ(o.result, kOk);
  EXPECT_EQ(o.index, 0);
  EXPECT_EQ(o.compressed, 0u);
  EXPECT_EQ(general.calls, 0);
  EXPECT_EQ(TableName(0), "Orvella null Compressor");
}

TEST_F(DispatchTest, ADecliningTypedCompressorIsUndoneBeforeTheNext) {
  // The 40 bytes are longer than the 21-byte chunk, so an attempt that was not undone would show
  // in both the output and the size.
  Script decliner = Script::Declining(Script::kAtFinish, std::string(40, 'X'));
  Script taker;
  Script general;
  AddScripted(1, &decliner, 9, TypeList({kTagTest}));
  // The matching tag comes second, so the search has to go beyond the first entry of the list.
  AddScripted(2, &taker, 5, TypeList({MakeTag("ZZZZ"), kTagTest}));
  AddScripted(3, &general, 5);
  ASSERT_EQ(Begin(), kOk);
  Outcome o = Compress("the chunk's own bytes");
  ASSERT_EQ(o.result, kOk);
  EXPECT_EQ(o.output, "the chunk's own bytes");  // written over the decliner's bytes from the same start
  EXPECT_EQ(o.compressed, 21u);
  EXPECT_EQ(o.uncompressed, 21u);
  EXPECT_EQ(decliner.calls, 1);
  EXPECT_EQ(taker.calls, 1);
  EXPECT_EQ(general.calls, 0);
  EXPECT_EQ(TableName(o.index), "scripted");
}

TEST_F(DispatchTest, UntypedDataGoesToTheGeneralCompressorsInOrder) {
  Script typed;
  Script first = Script::Declining(Script::kAtBegin);
  Script second = Script::DoneAtBegin();
  AddScripted(1, &typed, 9, TypeList({kTagTest}));
  AddScripted(2, &first, 9);
  AddScripted(3, &second, 1);
  ASSERT_EQ(Begin(), kOk);
  // The typed compressor lists only kTagTest, so its level of 9 gains it nothing here. Of the
  // general ones, level 9 is asked before level 1.
  Outcome o = Compress("abc", MakeTag("ABCD"));
  ASSERT_EQ(o.result, kOk);
  EXPECT_EQ(o.output, "abc");
  EXPECT_EQ(typed.calls, 0);
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(second.calls, 1);
  // The same compressor again: same index, no second name request.
  const uint16_t index = o.index;
  Outcome again = Compress("defg", MakeTag("ABCD"));
  EXPECT_EQ(again.index, index);
  EXPECT_EQ(second.nameRequests, 1);
}

TEST_F(DispatchTest, FailuresAndRefusalsEndTheChunk) {
  struct Case {
    const char* what;
    Script script;
    Result expected;
  };
  const Case cases[] = {
      {"a compressor failure is returned at once", Script::Failing(kErrBadData), kErrBadData},
      {"nobody takes the data", Script::Declining(Script::kAtFinish), kErrNotHandled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Entries from the previous case would still be in the registry, so each case gets a new host.
    // The calls stay paired with the SetUp before the test body and the TearDown after it.
    TearDown();
    SetUp();
    // Copies, because the cases are const and each run must count its calls from 0.
    Script script = c.script;
    Script later = c.script;
    AddScripted(1, &script, 9);
    AddScripted(2, &later, 1);
    ASSERT_EQ(Begin(), kOk);
    Outcome o = Compress("data");
    EXPECT_EQ(o.result, c.expected);
    EXPECT_EQ(o.index, kNoCompressorIndex);
    EXPECT_EQ(later.calls, c.expected == kErrBadData ? 0 : 1);  // no candidate after a failure
  }
}

TEST_F(DispatchTest, ACompressorThatCannotBeRecordedFailsTheChunk) {
  Script general;
  AddScripted(1, &general, 5);
  ASSERT_EQ(Begin(), kOk);
  host().faults().FailAt(hostkit::FaultKind::kHandleResize, 2, true);  // the table cannot grow
  Outcome o = Compress("data");
  // The fault is persistent, so it is lifted before TearDown ends the run.
  host().faults().Clear();
  EXPECT_EQ(o.result, kErrOutOfMemory);
}

TEST_F(DispatchTest, TheStandardCompressorWritesAZlibStreamAndMustNameItself) {
  installDefaults_ = true;
  TearDown();
  SetUp();
  ASSERT_EQ(Begin(), kOk);
  const std::string data(5000, 'z');
  TavHandle in = HandleWith(data);
  TavHandle out = HandleWith("");
  uint32_t size = 0;
  {
    Ref<StreamTable> input = NewMemoryStream(in, kMemoryReadable, kMemoryReadOnly);
    Ref<StreamTable> output = NewMemoryStream(out, kMemoryReadable, kMemoryWritable);
    ASSERT_EQ(compress_->CompressWithStandard(input.get(), output.get(), &size), kOk);
  }
  std::string packed = HandleBytes(out);
  ASSERT_EQ(packed.size(), size);
  std::string expanded(data.size(), '\0');
  // Holds the room available going in and the number of bytes expanded coming out.
  uLongf length = expanded.size();
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(expanded.data()), &length,
                       reinterpret_cast<const Bytef*>(packed.data()), packed.size()),
            Z_OK);
  // The string was filled with zeros, so an expansion that stopped short would differ here.
  EXPECT_EQ(expanded, data);

  // A standard compressor that reports another identifier is refused.
  Script impostor = Script::DoneAtBegin();
  // Takes the place of the default class, so the next standard compressor created is the impostor.
  // It copies its input without trouble; only the identifier it reports is wrong.
  host().RegisterClass(kCLSID_StandardCompressor, [this, &impostor](const TavId& want, void** o) {
    auto* c = new ScriptedCompressor(host().accounting(), &impostor, TavId{1, 2, 3, {4}});
    const Result r = c->QueryInterface(want, o);
    c->Release();
    return r;
  });
  {
    Ref<StreamTable> input = NewMemoryStream(in, kMemoryReadable, kMemoryReadOnly);
    Ref<StreamTable> output = NewMemoryStream(out, kMemoryReadable, kMemoryWritable);
    // A value the call has to overwrite, which shows that a refusal sets the size to 0.
    size = 99;
    EXPECT_EQ(compress_->CompressWithStandard(input.get(), output.get(), &size), kErrBadData);
    EXPECT_EQ(size, 0u);
  }
  host().handles()->FreeHandle(in);
  host().handles()->FreeHandle(out);
}

}  // namespace
}  // namespace zorb::test
