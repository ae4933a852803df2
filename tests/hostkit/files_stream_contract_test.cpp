// The rules every host output stream follows, run against the memory stream
// and the file stream alike.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "files_support.h"
#include "hostkit/files/byte_stream.h"
#include "hostkit/files/file_stream.h"
#include "hostkit/host.h"

namespace zorb::test {
namespace {

using hostkit::FaultKind;
using hostkit::Host;
using tav::HostOutputStream;

// Holds the memory stream and the file stream to the same result codes, counts, positions and
// content through their common HostOutputStream interface. The two kind structs differ only in how
// they make a stream; the fixture template owns the one it gets, and each test body is compiled
// once per kind. Tests act on the stream through s(), often after Fill has set a known start, and
// judge it with Content, Position and Size. Those helpers use the stream's own calls, so a broken
// seek or read can show up in a test about something else.
struct MemoryKind {
  static HostOutputStream* Make(Host& host, const TempDir&) {
    return hostkit::ByteStream::New(host.accounting(), host.faults());
  }
};

// Only this kind needs the directory; the memory kind takes the same parameter so that the fixture
// can call either Make alike.
struct FileKind {
  static HostOutputStream* Make(Host& host, const TempDir& dir) {
    return hostkit::FileStream::New(host.accounting(), host.faults(), dir.Path("stream.bin"));
  }
};

// GoogleTest builds a new fixture for each test, so no stream carries over from one test to the
// next. Because the base class depends on a template parameter, test bodies must reach its members
// through this->.
template <class Kind>
class StreamContract : public ::testing::Test {
 protected:
  void TearDown() override {
    // The fixture's own reference has to go first, or the stream would still be alive when the
    // leak report is taken.
    stream_.Reset();
    EXPECT_EQ(host_.LeakReport(), "");
  }

  // The pointer is borrowed: it is valid only while stream_ holds its reference.
  HostOutputStream* s() { return stream_.get(); }

  // Leaves the stream open for reading and writing, holding `bytes`, at
  // position 0.
  void Fill(const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(s()->Open(tav::kStreamModeReadWrite, tav::kOpenOptionNone), tav::kOk);
    // Open keeps old content and SetSize keeps the position, so both are reset. Without
    // SetPosition(0), a stream left at 21 would get the new bytes behind 21 zeros. A failed ASSERT
    // here leaves only Fill, not the test that called it.
    ASSERT_EQ(s()->SetSize(0), tav::kOk);
    ASSERT_EQ(s()->SetPosition(0), tav::kOk);
    ASSERT_EQ(s()->Write(bytes.data(), static_cast<uint32_t>(bytes.size()), nullptr), tav::kOk);
    ASSERT_EQ(s()->SetPosition(0), tav::kOk);
  }

  // The whole content, read through the stream; position and open state are
  // left as they were.
  std::vector<uint8_t> Content() {
    // The checks in this helper are EXPECTs because ASSERT cannot be used in a function that
    // returns a value. A stream that is already open must have read access, since no second Open
    // is made for it.
    uint32_t position = 0;
    uint32_t size = 0;
    EXPECT_EQ(s()->GetPosition(&position), tav::kOk);
    EXPECT_EQ(s()->GetSize(&size), tav::kOk);
    int32_t mode = -1;
    // GetModes fails on a closed stream, which makes it the test for whether Content has to open
    // the stream, and later close it, itself.
    const bool wasOpen = s()->GetModes(&mode, nullptr) == tav::kOk;
    if (!wasOpen) {
      EXPECT_EQ(s()->Open(tav::kStreamModeRead, tav::kOpenOptionNone), tav::kOk);
    }
    std::vector<uint8_t> bytes(size);
    EXPECT_EQ(s()->SetPosition(0), tav::kOk);
    // An empty vector may have a null data pointer, and an empty stream has nothing to read.
    if (size > 0) {
      EXPECT_EQ(s()->Read(bytes.data(), size, nullptr), tav::kOk);
    }
    EXPECT_EQ(s()->SetPosition(position), tav::kOk);
    if (!wasOpen) {
      EXPECT_EQ(s()->Close(), tav::kOk);
    }
    return bytes;
  }

  uint32_t Position() {
    // No test expects this start value, so a call that answers kOk without storing a position is
    // noticed.
    uint32_t position = 0xDEAD;
    EXPECT_EQ(s()->GetPosition(&position), tav::kOk);
    return position;
  }

  uint32_t Size() {
    uint32_t size = 0xDEAD;
    EXPECT_EQ(s()->GetSize(&size), tav::kOk);
    return size;
  }

  Host host_;
  TempDir dir_;
  // Declared last because members are built in order: Make needs host_ and dir_ to exist already.
  tav::Ref<HostOutputStream> stream_{Kind::Make(host_, dir_)};
};

using StreamKinds = ::testing::Types<MemoryKind, FileKind>;
TYPED_TEST_SUITE(StreamContract, StreamKinds);

TYPED_TEST(StreamContract, ClosedStreamRefusesDataCallsButAnswersPositioning) {
  ASSERT_TRUE(this->stream_);
  uint8_t byte = 7;
  // Starting at 99 shows that a refused Read still sets the count to 0 and does not leave it
  // untouched.
  uint32_t got = 99;
  EXPECT_EQ(this->s()->Close(), tav::kErrStreamNotOpen);
  EXPECT_EQ(this->s()->Read(&byte, 1, &got), tav::kErrStreamNotOpen);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(this->s()->Peek(&byte, 1, nullptr), tav::kErrStreamNotOpen);
  EXPECT_EQ(this->s()->Write(&byte, 1, nullptr), tav::kErrStreamNotOpen);
  EXPECT_EQ(this->s()->GetModes(nullptr, nullptr), tav::kErrStreamNotOpen);

  EXPECT_EQ(this->Size(), 0u);
  // Size and position calls work without Open. The seeks go to 5 and back by 2, giving 3; moving
  // on to 40 leaves the size at 12, since only a write or SetSize grows the stream.
  EXPECT_EQ(this->s()->SetSize(12), tav::kOk);
  EXPECT_EQ(this->s()->Seek(5, HostOutputStream::kSeekFromStart), tav::kOk);
  EXPECT_EQ(this->s()->Seek(-2, HostOutputStream::kSeekFromCurrent), tav::kOk);
  EXPECT_EQ(this->Position(), 3u);
  EXPECT_EQ(this->s()->SetPosition(40), tav::kOk);
  EXPECT_EQ(this->Position(), 40u);
  EXPECT_EQ(this->Size(), 12u);
  EXPECT_EQ(this->s()->Flush(), tav::kOk);
  EXPECT_EQ(this->Content(), std::vector<uint8_t>(12, 0));
}

TYPED_TEST(StreamContract, ModesDecideAccess) {
  struct Case {
    int32_t mode;
    tav::Result read;
    tav::Result write;
  };
  const Case cases[] = {
      {tav::kStreamModeRead, tav::kOk, tav::kErrStreamNoAccess},
      {tav::kStreamModeReadWrite, tav::kOk, tav::kOk},
      {tav::kStreamModeWrite, tav::kErrStreamNoAccess, tav::kOk},
  };
  this->Fill(Bytes("abcd"));
  ASSERT_EQ(this->s()->Close(), tav::kOk);
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode));
    // The position survives Close, so each mode has to be put back at the start.
    ASSERT_EQ(this->s()->SetPosition(0), tav::kOk);
    // The option 7 does not affect access here; GetModes must hand it back unchanged.
    ASSERT_EQ(this->s()->Open(c.mode, 7), tav::kOk);
    int32_t mode = -1;
    uint32_t option = 0;
    EXPECT_EQ(this->s()->GetModes(&mode, &option), tav::kOk);
    EXPECT_EQ(mode, c.mode);
    EXPECT_EQ(option, 7u);
    uint8_t byte = 0;
    uint32_t got = 99;
    EXPECT_EQ(this->s()->Read(&byte, 1, &got), c.read);
    // Peek gets no count place, so got still holds what Read reported when it is checked next.
    EXPECT_EQ(this->s()->Peek(&byte, 1, nullptr), c.read);
    EXPECT_EQ(got, c.read == tav::kOk ? 1u : 0u);
    uint32_t written = 99;
    EXPECT_EQ(this->s()->Write("Z", 1, &written), c.write);
    EXPECT_EQ(written, c.write == tav::kOk ? 1u : 0u);
    // SetSize changes content, so it needs write access too.
    EXPECT_EQ(this->s()->SetSize(4), c.write);
    EXPECT_EQ(this->s()->Close(), tav::kOk);
  }
  // Read-write mode reads "a" first and so writes its Z at position 1, giving "aZcd"; write mode
  // cannot read and writes at 0, giving "ZZcd". The refused write in read mode leaves no trace.
  EXPECT_EQ(this->Content(), Bytes("ZZcd"));
}

TYPED_TEST(StreamContract, OpenWhileOpenWidensAccessAndOneCloseCloses) {
  ASSERT_EQ(this->s()->SetSize(0), tav::kOk);  // the file stream opens only an existing file for reading
  EXPECT_EQ(this->s()->Open(3, 0), tav::kErrStreamBadMode);
  EXPECT_EQ(this->s()->Open(-1, 0), tav::kErrStreamBadMode);
  ASSERT_EQ(this->s()->Open(tav::kStreamModeRead, tav::kOpenOptionWhole), tav::kOk);
  // A bad mode is refused on an open stream too, and the Open after it shows that the stream is
  // still usable.
  EXPECT_EQ(this->s()->Open(3, 0), tav::kErrStreamBadMode);
  // This Open adds write access to the read access already granted, so GetModes reports
  // read-write.
  ASSERT_EQ(this->s()->Open(tav::kStreamModeWrite, tav::kOpenOptionStream), tav::kOk);
  int32_t mode = -1;
  uint32_t option = 0;
  EXPECT_EQ(this->s()->GetModes(&mode, &option), tav::kOk);
  EXPECT_EQ(mode, tav::kStreamModeReadWrite);
  EXPECT_EQ(option, 2u);
  EXPECT_EQ(this->s()->Write("xy", 2, nullptr), tav::kOk);
  // Opens are not counted: one Close ends both, and the next one finds the stream closed.
  EXPECT_EQ(this->s()->Close(), tav::kOk);
  EXPECT_EQ(this->s()->Close(), tav::kErrStreamNotOpen);
  EXPECT_EQ(this->s()->Write("xy", 2, nullptr), tav::kErrStreamNotOpen);
  EXPECT_EQ(this->Content(), Bytes("xy"));
}

TYPED_TEST(StreamContract, ContentAndPositionSurviveCloseAndOpen) {
  ASSERT_EQ(this->s()->Open(tav::kStreamModeWrite, tav::kOpenOptionStream), tav::kOk);
  ASSERT_EQ(this->s()->Write("hello world", 11, nullptr), tav::kOk);
  ASSERT_EQ(this->s()->Close(), tav::kOk);
  EXPECT_EQ(this->Position(), 11u);
  EXPECT_EQ(this->Size(), 11u);

  // Reopening for writing neither truncates nor rewinds: the next piece
  // follows the last one.
  ASSERT_EQ(this->s()->Open(tav::kStreamModeWrite, tav::kOpenOptionStream), tav::kOk);
  EXPECT_EQ(this->Position(), 11u);
  EXPECT_EQ(this->Size(), 11u);
  ASSERT_EQ(this->s()->Write("!", 1, nullptr), tav::kOk);
  ASSERT_EQ(this->s()->Close(), tav::kOk);

  ASSERT_EQ(this->s()->Open(tav::kStreamModeReadWrite, tav::kOpenOptionStream), tav::kOk);
  EXPECT_EQ(this->Position(), 12u);
  // Stepping back 12 from position 12 lands on 0. The Read that follows has no count place, so it
  // succeeds only if all 12 bytes are there.
  ASSERT_EQ(this->s()->Seek(-12, HostOutputStream::kSeekFromCurrent), tav::kOk);
  char text[12] = {};
  ASSERT_EQ(this->s()->Read(text, 12, nullptr), tav::kOk);
  EXPECT_EQ(std::string(text, 12), "hello world!");
  ASSERT_EQ(this->s()->Close(), tav::kOk);
}

TYPED_TEST(StreamContract, ReadsAndPeeks) {
  struct Case {
    const char* name;
    bool peek;
    uint32_t position;
    uint32_t count;
    bool withGot;
    tav::Result result;
    std::string bytes;  // what arrives; its length is the count reported
    uint32_t positionAfter;
  };
  // With a count place, a request beyond the end is shortened; without one the caller could not
  // learn of that, so the call fails whole. From position 6 of 10, asking for 10 gives "6789" and
  // position 10 in the first case, and kErrEndOfStream with the position still 6 in the second.
  // Peek follows the same rule but never moves the position.
  const Case cases[] = {
      {"whole", false, 0, 10, true, tav::kOk, "0123456789", 10},
      {"exactly what remains, no count place", false, 6, 4, false, tav::kOk, "6789", 10},
      {"shortened near the end", false, 6, 10, true, tav::kOk, "6789", 10},
      {"more than remains, no count place", false, 6, 10, false, tav::kErrEndOfStream, "", 6},
      {"at the end", false, 10, 1, true, tav::kErrEndOfStream, "", 10},
      {"past the end", false, 15, 1, true, tav::kErrEndOfStream, "", 15},
      {"zero bytes before the end", false, 3, 0, true, tav::kOk, "", 3},
      {"peek", true, 2, 3, true, tav::kOk, "234", 2},
      {"peek shortened", true, 8, 5, true, tav::kOk, "89", 8},
      {"peek more than remains, no count place", true, 8, 5, false, tav::kErrEndOfStream, "", 8},
      {"peek at the end", true, 10, 1, true, tav::kErrEndOfStream, "", 10},
  };
  this->Fill(Bytes("0123456789"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(this->s()->SetPosition(c.position), tav::kOk);
    char buffer[16];
    // The marker must survive right behind the reported bytes. The longest result is 10 bytes, so
    // a 16-byte buffer has room for it; for a failed call it is buffer[0], which proves that
    // nothing was copied.
    std::memset(buffer, '#', sizeof buffer);
    uint32_t got = 99;
    uint32_t* gotPlace = c.withGot ? &got : nullptr;
    const tav::Result r =
        c.peek ? this->s()->Peek(buffer, c.count, gotPlace) : this->s()->Read(buffer, c.count, gotPlace);
    EXPECT_EQ(r, c.result);
    if (c.withGot) {
      EXPECT_EQ(got, c.bytes.size());
    }
    EXPECT_EQ(std::string(buffer, c.bytes.size()), c.bytes);
    EXPECT_EQ(buffer[c.bytes.size()], '#') << "copied past what it reported";
    EXPECT_EQ(this->Position(), c.positionAfter);
  }
  EXPECT_EQ(this->s()->Close(), tav::kOk);
}

TYPED_TEST(StreamContract, WritesGrowTheStreamWithZeroGaps) {
  struct Case {
    const char* name;
    uint32_t position;
    std::string bytes;
    std::string content;  // '.' stands for a zero byte
  };
  // Writing "z" at 20 fills positions 10 to 19 with zeros and makes 21 bytes. An empty write at 30
  // succeeds but adds no gap, so the content stays at 10 bytes while the position stays at 30.
  const Case cases[] = {
      {"inside", 2, "ab", "01ab456789"},
      {"at the end", 10, "xy", "0123456789xy"},
      {"across the end", 6, "ABCDEFGH", "012345ABCDEFGH"},
      {"past the end", 20, "z", "0123456789..........z"},
      {"nothing, past the end", 30, "", "0123456789"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    this->Fill(Bytes("0123456789"));
    ASSERT_EQ(this->s()->SetPosition(c.position), tav::kOk);
    uint32_t written = 99;
    ASSERT_EQ(this->s()->Write(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), &written), tav::kOk);
    EXPECT_EQ(written, c.bytes.size());
    EXPECT_EQ(this->Position(), c.position + c.bytes.size());
    // The table uses dots because a zero byte inside a plain literal would end the string built
    // from it.
    std::string expected = c.content;
    for (char& ch : expected) {
      if (ch == '.') ch = '\0';
    }
    // Read back before and after Close: buffered and stored bytes agree.
    EXPECT_EQ(this->Content(), Bytes(expected));
    ASSERT_EQ(this->s()->Close(), tav::kOk);
    EXPECT_EQ(this->Content(), Bytes(expected));
  }
}

TYPED_TEST(StreamContract, SetSizeGrowsWithZerosOrCutsAndKeepsThePosition) {
  this->Fill(Bytes("0123456789"));
  EXPECT_EQ(this->Content(), Bytes("0123456789"));  // read once, so a read-ahead holds the bytes about to go
  ASSERT_EQ(this->s()->SetPosition(7), tav::kOk);
  // The cut leaves the position at 7, beyond the new end at 4.
  ASSERT_EQ(this->s()->SetSize(4), tav::kOk);
  EXPECT_EQ(this->Position(), 7u);
  EXPECT_EQ(this->Content(), Bytes("0123"));
  ASSERT_EQ(this->s()->Close(), tav::kOk);
  // Growing from 4 to 6 must show zeros, not the "45" that stood there before the cut. It is done
  // on a closed stream, which SetSize allows.
  ASSERT_EQ(this->s()->SetSize(6), tav::kOk);
  EXPECT_EQ(this->Content(), Bytes(std::string("0123\0\0", 6)));
  EXPECT_EQ(this->Position(), 7u);
}

TYPED_TEST(StreamContract, PositionsStayWithin32Bits) {
  const uint32_t last = std::numeric_limits<uint32_t>::max();
  ASSERT_EQ(this->s()->Open(tav::kStreamModeReadWrite, tav::kOpenOptionNone), tav::kOk);
  ASSERT_EQ(this->s()->SetPosition(last), tav::kOk);
  uint32_t written = 99;
  // One byte written at 4294967295 would leave the position at 4294967296, which 32 bits cannot
  // hold. The write is refused whole, while an empty write at the same place is fine.
  EXPECT_EQ(this->s()->Write("z", 1, &written), tav::kErrFileIo);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(this->s()->Write("z", 0, nullptr), tav::kOk);
  // The three refused seeks would go past the largest position, go below zero, and use an origin
  // that is not accepted. None of them may move the position.
  EXPECT_EQ(this->s()->Seek(1, HostOutputStream::kSeekFromCurrent), tav::kErrBadParameter);
  EXPECT_EQ(this->s()->Seek(-1, HostOutputStream::kSeekFromStart), tav::kErrBadParameter);
  EXPECT_EQ(this->s()->Seek(0, 2), tav::kErrBadParameter);
  EXPECT_EQ(this->Position(), last);
  // Neither the refused write nor the empty one filled the gap up to the position.
  EXPECT_EQ(this->Size(), 0u);
  EXPECT_EQ(this->s()->GetPosition(nullptr), tav::kErrBadParameter);
  EXPECT_EQ(this->s()->GetSize(nullptr), tav::kErrBadParameter);
  // The position is still the last one, where a one-byte write gives kErrFileIo, so this result
  // shows that the null buffer is noticed ahead of the range.
  EXPECT_EQ(this->s()->Write(nullptr, 1, nullptr), tav::kErrBadParameter);
  ASSERT_EQ(this->s()->Close(), tav::kOk);
}

TYPED_TEST(StreamContract, LargeContentInUnevenPieces) {
  // Pieces below, at and above the file stream's buffer size, so that every
  // path through its buffers is crossed.
  const std::vector<uint8_t> data = Pattern(300000);
  // One round of these lengths covers 242082 bytes. The second round ends at its fourth write,
  // which is cut from 65535 to the 56910 bytes left.
  const uint32_t writes[] = {1, 7, 1000, 65535, 65536, 70000, 3, 40000};
  ASSERT_EQ(this->s()->Open(tav::kStreamModeReadWrite, tav::kOpenOptionNone), tav::kOk);
  uint32_t at = 0;
  for (size_t i = 0; at < data.size(); ++i) {
    const uint32_t n = std::min<uint32_t>(writes[i % std::size(writes)], static_cast<uint32_t>(data.size()) - at);
    ASSERT_EQ(this->s()->Write(data.data() + at, n, nullptr), tav::kOk);
    at += n;
  }
  const uint32_t reads[] = {777, 100000, 1, 65536, 5000};
  // The first pass reads through the stream that did the writing; the end of each pass closes it
  // and opens it for reading only. The second pass therefore also leaves it open, which the Close
  // after the loop ends.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "before Close" : "after Close and Open");
    ASSERT_EQ(this->s()->SetPosition(0), tav::kOk);
    std::vector<uint8_t> back(data.size());
    at = 0;
    for (size_t i = 0; at < back.size(); ++i) {
      uint32_t got = 0;
      // The length is not cut to the room left in back: it relies on the stream shortening the
      // read at its end, which it does only when given a count place. The last read asks for 65536
      // with 27908 left.
      ASSERT_EQ(this->s()->Read(back.data() + at, reads[i % std::size(reads)], &got), tav::kOk);
      at += got;
    }
    uint32_t got = 99;
    EXPECT_EQ(this->s()->Read(back.data(), 1, &got), tav::kErrEndOfStream);
    EXPECT_EQ(got, 0u);
    EXPECT_TRUE(back == data);
    ASSERT_EQ(this->s()->Close(), tav::kOk);
    ASSERT_EQ(this->s()->Open(tav::kStreamModeRead, tav::kOpenOptionNone), tav::kOk);
  }
  ASSERT_EQ(this->s()->Close(), tav::kOk);
}

TYPED_TEST(StreamContract, InjectedFaultsFailOneCallAndChangeNothing) {
  struct Case {
    const char* name;
    FaultKind kind;
    std::function<tav::Result(HostOutputStream*)> call;
  };
  const Case cases[] = {
      {"Read", FaultKind::kFileRead,
       [](HostOutputStream* s) {
         char buffer[3];
         uint32_t got = 99;
         const tav::Result r = s->Read(buffer, 3, &got);
         // The call runs twice, first with the fault and then without, so the expected count
         // follows the result.
         EXPECT_EQ(got, r == tav::kOk ? 3u : 0u);
         return r;
       }},
      {"Peek", FaultKind::kFileRead,
       [](HostOutputStream* s) {
         char buffer[3];
         return s->Peek(buffer, 3, nullptr);
       }},
      {"Write", FaultKind::kFileWrite, [](HostOutputStream* s) { return s->Write("zz", 2, nullptr); }},
      {"SetPosition", FaultKind::kFileSeek, [](HostOutputStream* s) { return s->SetPosition(7); }},
      {"Seek", FaultKind::kFileSeek,
       [](HostOutputStream* s) { return s->Seek(2, HostOutputStream::kSeekFromCurrent); }},
      {"SetSize", FaultKind::kFileResize, [](HostOutputStream* s) { return s->SetSize(3); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case expects exactly one injected fault, so the plan and its count must not carry over
    // from the case before.
    this->host_.faults().Clear();
    this->Fill(Bytes("0123456789"));
    ASSERT_EQ(this->s()->SetPosition(4), tav::kOk);
    const std::vector<uint8_t> before = this->Content();

    // Armed only after the setup, because Fill and Content make the same kinds of calls and would
    // use up the fault meant for the call under test.
    this->host_.faults().FailAt(c.kind, 1);
    EXPECT_EQ(c.call(this->s()), tav::kErrFileIo);
    EXPECT_EQ(this->host_.faults().Injected(), 1u);
    EXPECT_EQ(this->Position(), 4u);
    // Content itself seeks and reads, so it can succeed only because the failed call has already
    // spent the fault.
    EXPECT_EQ(this->Content(), before);

    // Only the armed call fails.
    EXPECT_EQ(c.call(this->s()), tav::kOk);
    EXPECT_EQ(this->host_.faults().Injected(), 1u);
    ASSERT_EQ(this->s()->Close(), tav::kOk);
  }
  this->host_.faults().Clear();
}

}  // namespace
}  // namespace zorb::test
