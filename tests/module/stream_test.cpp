// The module's own stream: memory mode over a host handle, and forwarding
// mode onto another stream.
#include <cstring>
#include <string>

#include "module_fixture.h"

namespace zorb::test {
namespace {

// Tests write through a stream and then read the handle itself with Contents, so an expectation
// covers the bytes in the host's memory and not only what the stream reports.
class MemoryStreamTest : public ModuleTest {
 protected:
  // A handle holding `bytes`, freed at the end of the test.
  TavHandle Handle(const std::string& bytes) {
    handles_.push_back(HandleWith(bytes));
    return handles_.back();
  }
  std::string Contents(TavHandle h) { return HandleBytes(h); }
  void TearDown() override {
    // The handles go back before the base teardown, while host() can still be called. The streams
    // are locals of the test bodies, so they are gone by then.
    for (TavHandle h : handles_) host().handles()->FreeHandle(h);
    ModuleTest::TearDown();
  }

 private:
  std::vector<TavHandle> handles_;
};

TEST_F(MemoryStreamTest, ReadsShortenOnlyWithACountLocation) {
  Ref<StreamTable> s = NewMemoryStream(Handle("0123456789"), kMemoryReadable, kMemoryReadOnly);
  ASSERT_EQ(s->Open(kStreamModeRead, kOpenOptionNone), kOk);
  ASSERT_EQ(s->SetPosition(6), kOk);
  char buf[10] = {};
  uint32_t got = 99;
  EXPECT_EQ(s->Read(buf, 10, nullptr), kErrEndOfStream);  // more than remains, nothing copied
  // The refused read must leave the position at 6, or the retry with a count location would not
  // start at the same byte.
  uint32_t pos = 0;
  ASSERT_EQ(s->GetPosition(&pos), kOk);
  EXPECT_EQ(pos, 6u);
  // With a count location the same request succeeds short: 10 - 6 = 4 bytes.
  EXPECT_EQ(s->Read(buf, 10, &got), kOk);
  EXPECT_EQ(got, 4u);
  EXPECT_EQ(std::string(buf, 4), "6789");
  ASSERT_EQ(s->GetPosition(&pos), kOk);
  EXPECT_EQ(pos, 10u);
  // A short read needs at least one byte left; at the end, a count location no longer turns the
  // error into success. Starting from 99 shows that the call itself stores the 0.
  got = 99;
  EXPECT_EQ(s->Read(buf, 1, &got), kErrEndOfStream);
  EXPECT_EQ(got, 0u);
  ASSERT_EQ(s->SetPosition(3), kOk);
  EXPECT_EQ(s->Read(buf, 0, &got), kOk);
  EXPECT_EQ(got, 0u);
}

TEST_F(MemoryStreamTest, PeekLeavesThePosition) {
  Ref<StreamTable> s = NewMemoryStream(Handle("abcdef"), kMemoryReadable, kMemoryWritable);
  ASSERT_EQ(s->Open(kStreamModeReadWrite, kOpenOptionNone), kOk);
  char a[3] = {}, b[3] = {};
  uint32_t got = 0;
  ASSERT_EQ(s->Peek(a, 3, &got), kOk);
  // The second peek returns the same three bytes only if the first one did not advance.
  ASSERT_EQ(s->Peek(b, 3, nullptr), kOk);
  EXPECT_EQ(std::string(a, 3), "abc");
  EXPECT_EQ(std::string(b, 3), "abc");
  uint32_t pos = 1;
  ASSERT_EQ(s->GetPosition(&pos), kOk);
  EXPECT_EQ(pos, 0u);
}

TEST_F(MemoryStreamTest, WritesGrowTheHandleExactly) {
  TavHandle h = Handle("0123456789");
  Ref<StreamTable> s = NewMemoryStream(h, kMemoryReadable, kMemoryWritable);
  ASSERT_EQ(s->Open(kStreamModeWrite, kOpenOptionNone), kOk);
  ASSERT_EQ(s->SetPosition(6), kOk);
  uint32_t written = 0;
  // Bytes 6 to 9 are overwritten and four more appended: 6 + 8 = 14, the new size.
  ASSERT_EQ(s->Write("ABCDEFGH", 8, &written), kOk);
  EXPECT_EQ(written, 8u);
  EXPECT_EQ(Contents(h), "012345ABCDEFGH");
  // A position past the 14-byte end is accepted. The one-byte write at 20 then makes the size 21
  // and leaves bytes 14 to 19 as the gap.
  ASSERT_EQ(s->SetPosition(20), kOk);
  ASSERT_EQ(s->Write("z", 1, nullptr), kOk);
  EXPECT_EQ(host().handles()->GetHandleSize(h), 21u);
  // The gap the host added reads as zeros.
  EXPECT_EQ(Contents(h), std::string("012345ABCDEFGH") + std::string(6, '\0') + "z");
  // Opened for writing only, a readable stream can still be read.
  ASSERT_EQ(s->SetPosition(0), kOk);
  char c = 0;
  EXPECT_EQ(s->Read(&c, 1, nullptr), kOk);
  EXPECT_EQ(c, '0');
}

TEST_F(MemoryStreamTest, AWriteThatCannotGrowWritesWhatFits) {
  TavHandle h = Handle("0123456789");
  Ref<StreamTable> s = NewMemoryStream(h, kMemoryReadable, kMemoryWritable);
  ASSERT_EQ(s->Open(kStreamModeWrite, kOpenOptionNone), kOk);
  ASSERT_EQ(s->SetPosition(6), kOk);
  // The fault has to outlast the first failure, since all three writes below depend on growth
  // being refused.
  host().faults().FailAt(hostkit::FaultKind::kHandleResize, 1, true);
  // Without a count location a write is all or nothing: four bytes would fit, yet none is stored.
  EXPECT_EQ(s->Write("ABCDEFGH", 8, nullptr), kErrOutOfMemory);
  EXPECT_EQ(Contents(h), "0123456789");
  uint32_t written = 0;
  // With one, the 10 - 6 = 4 bytes that fit are stored and the position advances, but the result
  // is still the error, unlike a short read, which returns kOk.
  EXPECT_EQ(s->Write("ABCDEFGH", 8, &written), kErrOutOfMemory);
  EXPECT_EQ(written, 4u);
  EXPECT_EQ(Contents(h), "012345ABCD");
  uint32_t pos = 0;
  ASSERT_EQ(s->GetPosition(&pos), kOk);
  EXPECT_EQ(pos, 10u);
  EXPECT_EQ(s->Write("x", 1, &written), kErrOutOfMemory);  // at the end, nothing fits
  EXPECT_EQ(written, 0u);
  host().faults().Clear();
}

TEST_F(MemoryStreamTest, OpenAndCloseFollowTheModeAndPermissions) {
  struct Case {
    int32_t readable, writable, mode;
    Result expected;
  };
  // A mode needs the permissions it implies, so read-write fails on a stream that is only
  // readable. The values 3 and -1 are refused even with both permissions granted.
  const Case cases[] = {
      {1, 0, kStreamModeRead, kOk},
      {1, 0, kStreamModeReadWrite, kErrStreamNoAccess},
      {1, 0, kStreamModeWrite, kErrStreamNoAccess},
      {0, 1, kStreamModeRead, kErrStreamNoAccess},
      {0, 1, kStreamModeWrite, kOk},
      {1, 1, kStreamModeReadWrite, kOk},
      {1, 1, 3, kErrStreamBadMode},
      {1, 1, -1, kErrStreamBadMode},
  };
  // One handle serves every stream here in turn; releasing a stream, even one left open, does not
  // free it.
  TavHandle h = Handle("data");
  for (const Case& c : cases) {
    Ref<StreamTable> s = NewMemoryStream(h, c.readable, c.writable);
    EXPECT_EQ(s->Open(c.mode, 5), c.expected) << c.readable << c.writable << " mode " << c.mode;
  }
  Ref<StreamTable> s = NewMemoryStream(h, kMemoryReadable, kMemoryReadOnly);
  EXPECT_EQ(s->Close(), kErrStreamNotOpen);
  // Flush succeeds on a closed stream, unlike the calls around it.
  EXPECT_EQ(s->Flush(), kOk);
  uint32_t u = 0;
  char c = 0;
  EXPECT_EQ(s->GetPosition(&u), kErrStreamNotOpen);
  EXPECT_EQ(s->SetPosition(1), kErrStreamNotOpen);
  EXPECT_EQ(s->GetSize(&u), kErrStreamNotOpen);
  // Null locations are accepted once the stream is open, as shown further down, so this error
  // comes from the closed state alone.
  EXPECT_EQ(s->GetModes(nullptr, nullptr), kErrStreamNotOpen);
  EXPECT_EQ(s->Write(&c, 1, nullptr), kErrStreamNotOpen);
  // Even a read refused because the stream is closed resets the count to 0.
  uint32_t got = 7;
  EXPECT_EQ(s->Read(&c, 1, &got), kErrStreamNotOpen);
  EXPECT_EQ(got, 0u);
  // The option 5 is not checked against anything; GetModes hands it back unchanged.
  ASSERT_EQ(s->Open(kStreamModeRead, 5), kOk);
  EXPECT_EQ(s->Open(9, 0), kErrStreamAlreadyOpen);  // tested before the mode
  EXPECT_EQ(s->Write(&c, 1, nullptr), kErrStreamNoAccess);
  int32_t mode = -5;
  uint32_t option = 0;
  EXPECT_EQ(s->GetModes(&mode, &option), kOk);
  EXPECT_EQ(mode, kStreamModeRead);
  EXPECT_EQ(option, 5u);
  EXPECT_EQ(s->GetModes(nullptr, nullptr), kOk);
  EXPECT_EQ(s->GetSize(&u), kOk);
  EXPECT_EQ(u, 4u);
  EXPECT_EQ(s->Close(), kOk);
  // A new cycle starts at 0 and keeps the bytes.
  ASSERT_EQ(s->Open(kStreamModeRead, kOpenOptionNone), kOk);
  EXPECT_EQ(s->Read(&c, 1, nullptr), kOk);
  EXPECT_EQ(c, 'd');
}

TEST_F(MemoryStreamTest, ForwardingPassesEverythingToTheTarget) {
  TavHandle h = Handle("0123456789");
  Ref<StreamTable> target = NewMemoryStream(h, kMemoryReadable, kMemoryWritable);
  Ref<TavObject> object = NewObject();
  Ref<ITavStream> forward;
  ASSERT_EQ(tav::QueryInterfaceOf(object, forward.put()), kOk);
  // A borrowed pointer, valid while `forward` holds its reference; it gives access to
  // SetForwardingMode.
  auto* f = static_cast<StreamTable*>(forward.get());
  // The 4 is the target position at which a forwarded Open starts.
  ASSERT_EQ(f->SetForwardingMode(target.get(), 4), kOk);

  // With the target already open, the forwarder's Open fails although the forwarder itself was
  // never opened. The target must be closed again before the real Open below.
  ASSERT_EQ(target->Open(kStreamModeRead, kOpenOptionNone), kOk);
  EXPECT_EQ(f->Open(kStreamModeReadWrite, kOpenOptionStream), kErrStreamAlreadyOpen);  // the target's answer
  ASSERT_EQ(target->Close(), kOk);

  ASSERT_EQ(f->Open(kStreamModeReadWrite, kOpenOptionStream), kOk);
  uint32_t pos = 0;
  ASSERT_EQ(f->GetPosition(&pos), kOk);
  EXPECT_EQ(pos, 4u);  // absolute positions of the target
  // Two bytes written from 4 move the target itself to 6: the two streams share one position.
  ASSERT_EQ(f->Write("AB", 2, nullptr), kOk);
  ASSERT_EQ(target->GetPosition(&pos), kOk);
  EXPECT_EQ(pos, 6u);
  uint32_t size = 0;
  ASSERT_EQ(f->GetSize(&size), kOk);
  // The size is the target's full 10 bytes, not the 6 that follow the start position.
  EXPECT_EQ(size, 10u);
  int32_t mode = -1;
  ASSERT_EQ(f->GetModes(&mode, nullptr), kOk);
  EXPECT_EQ(mode, kStreamModeReadWrite);
  ASSERT_EQ(f->Close(), kOk);
  EXPECT_EQ(target->Close(), kErrStreamNotOpen);  // closing forwarded
  EXPECT_EQ(Contents(h), "0123AB6789");
}

}  // namespace
}  // namespace zorb::test
