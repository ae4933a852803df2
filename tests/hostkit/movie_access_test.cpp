// The movie access service and the movie, cast library and member objects,
// called through their interfaces as the module calls them.
#include "hostkit/movie_access/movie_access.h"

#include <gtest/gtest.h>

#include <cstring>

#include "host_test_support.h"
#include "hostkit/files/byte_stream.h"
#include "hostkit/movie/format_numbers.h"
#include "hostkit/movie_access/movie_objects.h"
#include "movie_support.h"

namespace hostkit::testing {
namespace {

using I = SampleIndices;
using tav::MakeTag;
using tav::Ref;

// Holds one sample movie opened as a movie object, its two cast libraries and the access service.
// These are null until a test calls Open, which may be called again to switch to another byte
// order.
class MovieAccessTest : public HostTest {
 protected:
  // What the fixture holds goes before the leak check.
  void TearDown() override {
    access_.Reset();
    lib1_.Reset();
    lib2_.Reset();
    movie_.Reset();
    HostTest::TearDown();
  }

  void Open(ByteOrder order = ByteOrder::kBig) {
    model_ = SampleMovie(order);
    ASSERT_NE(model_, nullptr);
    ASSERT_EQ(OpenMovie(host_, model_, movie_.put()), tav::kOk);
    ASSERT_EQ(OpenCastLib(movie_.get(), 1, lib1_.put()), tav::kOk);
    ASSERT_EQ(OpenCastLib(movie_.get(), 2, lib2_.put()), tav::kOk);
    void* service = nullptr;
    ASSERT_EQ(host_.QueryService(tav::kIID_HostMovieAccess, &service), tav::kOk);
    // The service comes back as a void pointer to its ITavUnknown, so it must pass through that
    // type before the cast down to HostMovieAccess.
    access_ = Ref<tav::HostMovieAccess>(static_cast<tav::HostMovieAccess*>(static_cast<tav::ITavUnknown*>(service)));
  }

  // The file number stands for the whole movie when lib is null, and otherwise for the view of
  // that cast library. The 4 is the size of the output in bytes.
  int32_t FileOf(tav::HostCastLib* lib) {
    int32_t id = 0;
    EXPECT_EQ(access_->GetProperty(tav::kPropMovieFileId, movie_.get(), lib, nullptr, &id, 4), tav::kOk);
    return id;
  }

  // The indices the enumeration yields, as the module's driver walks it.
  std::vector<int32_t> Enumerate(int32_t file) {
    std::vector<int32_t> seen;
    int32_t next = 0;
    // Index -1 asks for the first chunk. Each later call passes the index just seen and gets the
    // next one, until -1 comes back as the end.
    EXPECT_EQ(access_->GetChunkInfo(file, -1, nullptr, nullptr, &next), tav::kOk);
    // The size limit stops a walk that runs in circles. The list then comes out too long and fails
    // the caller's comparison instead of hanging the test.
    while (next != -1 && seen.size() <= static_cast<size_t>(I::kCount)) {
      seen.push_back(next);
      EXPECT_EQ(access_->GetChunkInfo(file, next, nullptr, nullptr, &next), tav::kOk);
    }
    return seen;
  }

  // The size can be asked before the stream is opened, and it sets the buffer. Read gets no count
  // location, so a short read would come back as an error instead of passing unnoticed.
  std::vector<uint8_t> ReadChunk(int32_t file, int32_t index) {
    Ref<tav::ITavStream> stream;
    uint8_t scratch[tav::kChunkScratchSize];
    EXPECT_EQ(access_->OpenChunk(file, index, scratch, stream.put(), nullptr, nullptr), tav::kOk);
    if (!stream) return {};
    uint32_t size = 0;
    EXPECT_EQ(stream->GetSize(&size), tav::kOk);
    std::vector<uint8_t> bytes(size);
    EXPECT_EQ(stream->Open(tav::kStreamModeRead, tav::kOpenOptionNone), tav::kOk);
    // An empty chunk is not read, as the vector may have no buffer to point to.
    if (size > 0) {
      EXPECT_EQ(stream->Read(bytes.data(), size, nullptr), tav::kOk);
    }
    EXPECT_EQ(stream->Close(), tav::kOk);
    return bytes;
  }

  // Offers 256 bytes and cuts the result to what was written, so a comparison covers the length as
  // well as the contents.
  std::vector<uint8_t> KeyTable(tav::MovieReader reader, uint8_t bigEndian) {
    std::vector<uint8_t> bytes(256);
    uint32_t written = 0;
    EXPECT_EQ(access_->WriteKeyTable(reader, bigEndian, 256, bytes.data(), &written), tav::kOk);
    bytes.resize(written);
    return bytes;
  }

  // Kept beside the objects so that tests can compare what the service returns with the stored
  // chunks, and can open the same model again after its movie object is gone.
  std::shared_ptr<const Movie> model_;
  Ref<tav::HostMovie> movie_;
  Ref<tav::HostCastLib> lib1_, lib2_;
  Ref<tav::HostMovieAccess> access_;
};

TEST_F(MovieAccessTest, MovieEnumerationListsEveryIndexInUse) {
  Open();
  const int32_t file = FileOf(nullptr);
  // Index 9 is absent because no chunk uses it. The walk must step over the gap from 8 to 10
  // rather than end there.
  EXPECT_EQ(Enumerate(file), (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13, 14, 15}));

  tav::Tag tag = 0;
  uint32_t size = 0;
  int32_t next = 0;
  EXPECT_EQ(access_->GetChunkInfo(file, I::kJunk, &tag, &size, &next), tav::kOk);
  EXPECT_EQ(tag, MakeTag("junk"));
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(next, I::kEmpty);
  EXPECT_EQ(access_->GetChunkInfo(file, I::kScore, nullptr, nullptr, &next), tav::kOk);
  // The score is the last chunk in the movie, so what follows it is the end mark.
  EXPECT_EQ(next, -1);
  EXPECT_EQ(access_->GetChunkInfo(file, 0, &tag, &size, nullptr), tav::kOk);
  EXPECT_EQ(tag, kTagFileHeader);
  EXPECT_EQ(size, model_->chunks()[0].size());
  // Three ways to miss: an index inside the range that is not in use, the first index past the
  // range, and a negative one that is not the -1 which starts a walk.
  for (const int32_t missing : {I::kUnused, I::kCount, -2}) {
    EXPECT_EQ(access_->GetChunkInfo(file, missing, &tag, &size, &next), tav::kErrNotFound) << missing;
  }
  // A file number that was never given out is refused even for the start of a walk.
  EXPECT_EQ(access_->GetChunkInfo(file + 100, -1, nullptr, nullptr, &next), tav::kErrNotFound);
  EXPECT_EQ(ReadChunk(file, I::kSound), kSampleSound);
}

// The file asked about last is answered without the service's lock: each
// answer must still be its own file's, and a closed file none.
TEST_F(MovieAccessTest, ChunkInfoFollowsTheFileAskedAndForgetsAClosedOne) {
  Open();
  const int32_t movieFile = FileOf(nullptr);
  const int32_t view1 = FileOf(lib1_.get());
  tav::Tag tag = 0;
  uint32_t size = 0;
  // Each round asks view 1, the movie, then view 1 again, so the remembered file changes inside a
  // round. The second round starts on the file that the first one ended with, which covers the
  // repeated case too.
  for (int round = 0; round < 2; ++round) {
    // The sound is the other library's: the movie lists it, view 1 does not.
    EXPECT_EQ(access_->GetChunkInfo(view1, I::kSound, &tag, &size, nullptr), tav::kErrNotFound);
    EXPECT_EQ(access_->GetChunkInfo(movieFile, I::kSound, &tag, &size, nullptr), tav::kOk);
    EXPECT_EQ(size, kSampleSound.size());
    EXPECT_EQ(access_->GetChunkInfo(view1, I::kBitmap, &tag, &size, nullptr), tav::kOk);
  }
  // View 1 was the last file asked about, so this closes exactly the one being remembered. An
  // answer from stale memory would show in the next call.
  lib1_.Reset();
  int32_t next = 0;
  EXPECT_EQ(access_->GetChunkInfo(view1, -1, nullptr, nullptr, &next), tav::kErrNotFound);
  // A failed call sets next to -1, so a walk over a closed file ends.
  EXPECT_EQ(next, -1);
  EXPECT_EQ(access_->GetChunkInfo(movieFile, I::kBitmap, &tag, &size, nullptr), tav::kOk);
  // The same check for the movie's own file, which the line above has just made the remembered
  // one.
  movie_.Reset();
  EXPECT_EQ(access_->GetChunkInfo(movieFile, I::kBitmap, &tag, &size, nullptr), tav::kErrNotFound);
}

TEST_F(MovieAccessTest, CastLibraryViewListsItsOwnChunksAndTheShapeOfAFile) {
  Open();
  const int32_t movieFile = FileOf(nullptr);
  const int32_t view1 = FileOf(lib1_.get());
  const int32_t view2 = FileOf(lib2_.get());
  EXPECT_NE(view1, movieFile);
  EXPECT_NE(view1, view2);
  // 0 to 2, then "KEY*", "PKCF", "MCsL", the library's "CAS*", its record
  // and what that member owns; no "Sord", no chunk of the other library, no
  // chunk no member owns.
  EXPECT_EQ(Enumerate(view1), (std::vector<int32_t>{0, 1, 2, 3, 4, 5, I::kSlots1, I::kRecord1, I::kBitmap}));
  EXPECT_EQ(Enumerate(view2), (std::vector<int32_t>{0, 1, 2, 3, 4, 5, I::kSlots2, I::kRecord2, I::kSound}));

  uint8_t scratch[tav::kChunkScratchSize];
  Ref<tav::ITavStream> stream;
  // A view does not merely leave foreign chunks out of its list: opening one by its index is
  // refused as well, and no stream is handed out.
  EXPECT_EQ(access_->OpenChunk(view1, I::kSound, scratch, stream.put(), nullptr, nullptr), tav::kErrNotFound);
  EXPECT_FALSE(stream);
  EXPECT_EQ(access_->GetChunkInfo(view1, I::kScore, nullptr, nullptr, nullptr), tav::kErrNotFound);
  // Indices stay the movie's.
  EXPECT_EQ(ReadChunk(view1, I::kBitmap), kSamplePixels);
}

TEST_F(MovieAccessTest, PropertyCodes) {
  for (const ByteOrder order : {ByteOrder::kBig, ByteOrder::kLittle}) {
    Open(order);
    // Starts as neither 0 nor 1, so a call that wrote nothing could not pass for either order.
    uint32_t byteOrder = 0xFFFFFFFF;
    ASSERT_EQ(access_->GetProperty(tav::kPropByteOrder, movie_.get(), lib1_.get(), nullptr, &byteOrder, 4), tav::kOk);
    EXPECT_EQ(byteOrder, order == ByteOrder::kBig ? 1u : 0u);
  }

  // The loop leaves the little-endian movie open, so the rest runs on that one. Tags and indices
  // still come back as plain host integers.
  const tav::MemberRef bitmap{1, 1};
  int32_t record = 0;
  ASSERT_EQ(access_->GetProperty(tav::kPropMemberRecordChunk, movie_.get(), nullptr, &bitmap, &record, 4), tav::kOk);
  EXPECT_EQ(record, I::kRecord1);
  // Both lists have six places of 4 bytes, hence the output size of 24. Unused places hold 0 in
  // the tag list and -1 in the index list, since 0 is a valid chunk index.
  uint32_t tags[6];
  ASSERT_EQ(access_->GetProperty(tav::kPropMemberChunkTags, movie_.get(), nullptr, &bitmap, tags, 24), tav::kOk);
  EXPECT_EQ(std::vector<uint32_t>(tags, tags + 6), (std::vector<uint32_t>{MakeTag("BITD"), 0, 0, 0, 0, 0}));
  int32_t chunks[6];
  ASSERT_EQ(access_->GetProperty(tav::kPropMemberChunks, movie_.get(), lib1_.get(), &bitmap, chunks, 24), tav::kOk);
  EXPECT_EQ(std::vector<int32_t>(chunks, chunks + 6), (std::vector<int32_t>{I::kBitmap, -1, -1, -1, -1, -1}));

  struct Refused {
    const char* what;
    int32_t code;
    tav::HostCastLib* lib;
    tav::MemberRef member;
    uint32_t outputSize;
    tav::Result result;
  };
  // A null lib asks the movie as a whole. Member {2, 3} does exist, but not in library 1, so
  // naming that library makes it not found. The size of 20 is too small because six places need 24
  // bytes.
  const Refused refused[] = {
      {"an empty slot", tav::kPropMemberChunks, nullptr, {2, 1}, 24, tav::kErrNotFound},
      {"an unknown library", tav::kPropMemberRecordChunk, nullptr, {3, 1}, 4, tav::kErrNotFound},
      {"member number 0", tav::kPropMemberRecordChunk, nullptr, {1, 0}, 4, tav::kErrNotFound},
      {"a member past the last slot", tav::kPropMemberChunks, nullptr, {1, 1000}, 24, tav::kErrNotFound},
      {"a member outside the view", tav::kPropMemberRecordChunk, lib1_.get(), {2, 3}, 4, tav::kErrNotFound},
      {"too little room", tav::kPropMemberChunks, nullptr, {1, 1}, 20, tav::kErrBadParameter},
      {"an unknown code", 28, nullptr, {1, 1}, 24, tav::kErrBadParameter},
  };
  for (const Refused& r : refused) {
    // The buffer has room for 24 bytes in every row. Only the size passed in is too small, so a
    // call that ignored it would not write out of bounds.
    int32_t out[6] = {};
    EXPECT_EQ(access_->GetProperty(r.code, movie_.get(), r.lib, &r.member, out, r.outputSize), r.result) << r.what;
  }
  // A cast library of another movie object's model is refused.
  Ref<tav::HostMovie> other;
  Ref<tav::HostCastLib> otherLib;
  // A second build of the same sample: the contents are equal, but the model is another object,
  // and that alone must be enough for the refusal.
  ASSERT_EQ(OpenMovie(host_, SampleMovie(ByteOrder::kBig), other.put()), tav::kOk);
  ASSERT_EQ(OpenCastLib(other.get(), 1, otherLib.put()), tav::kOk);
  int32_t id = 0;
  EXPECT_EQ(access_->GetProperty(tav::kPropMovieFileId, movie_.get(), otherLib.get(), nullptr, &id, 4),
            tav::kErrBadParameter);
}

TEST_F(MovieAccessTest, ChunkStreamReadsThroughTheSourceAndRefusesWriting) {
  Open();
  const int32_t file = FileOf(nullptr);
  uint8_t scratch[tav::kChunkScratchSize];
  Ref<tav::ITavStream> stream;
  tav::Tag tag = 0;
  uint32_t size = 0;
  ASSERT_EQ(access_->OpenChunk(file, I::kSound, scratch, stream.put(), &tag, &size), tav::kOk);
  EXPECT_EQ(tag, MakeTag("snd "));
  EXPECT_EQ(size, 10u);

  uint8_t b[16] = {};
  // Starts at 99 so that the 0 expected below can only come from the failing call, which clears
  // the count.
  uint32_t got = 99;
  EXPECT_EQ(stream->Read(b, 1, &got), tav::kErrStreamNotOpen);
  EXPECT_EQ(got, 0u);
  // Modes that would write are refused for lack of access, while an unknown mode such as 7 is a
  // bad mode. Neither attempt opens the stream, so the valid Open further down still works.
  EXPECT_EQ(stream->Open(tav::kStreamModeReadWrite, tav::kOpenOptionNone), tav::kErrStreamNoAccess);
  EXPECT_EQ(stream->Open(tav::kStreamModeWrite, tav::kOpenOptionNone), tav::kErrStreamNoAccess);
  EXPECT_EQ(stream->Open(7, 0), tav::kErrStreamBadMode);
  ASSERT_EQ(stream->Open(tav::kStreamModeRead, tav::kOpenOptionStream), tav::kOk);
  EXPECT_EQ(stream->Open(tav::kStreamModeRead, tav::kOpenOptionStream), tav::kErrStreamAlreadyOpen);
  int32_t mode = -1;
  uint32_t option = 0;
  // The stream reports back the mode and option it was opened with.
  EXPECT_EQ(stream->GetModes(&mode, &option), tav::kOk);
  EXPECT_EQ(mode, tav::kStreamModeRead);
  EXPECT_EQ(option, 2u);
  EXPECT_EQ(stream->Write(b, 1, &got), tav::kErrStreamNoAccess);

  EXPECT_EQ(stream->Peek(b, 4, nullptr), tav::kOk);
  EXPECT_EQ(stream->Read(b + 4, 4, nullptr), tav::kOk);
  EXPECT_EQ(std::vector<uint8_t>(b, b + 4), std::vector<uint8_t>(b + 4, b + 8));  // Peek did not move
  ASSERT_EQ(stream->SetPosition(8), tav::kOk);
  EXPECT_EQ(stream->Read(b, 4, nullptr), tav::kErrEndOfStream);  // 2 left, no count location
  // The refused read left the position at 8, so this one still finds the last 2 of the 10 bytes.
  // With a count location a short read succeeds and reports what it got.
  EXPECT_EQ(stream->Read(b, 4, &got), tav::kOk);
  EXPECT_EQ(got, 2u);
  EXPECT_EQ(b[0], 0x80);
  EXPECT_EQ(b[1], 0x81);
  // With nothing left at all, even a read that has a count location is an error.
  EXPECT_EQ(stream->Read(b, 4, &got), tav::kErrEndOfStream);
  EXPECT_EQ(got, 0u);
  uint32_t position = 0;
  EXPECT_EQ(stream->GetPosition(&position), tav::kOk);
  EXPECT_EQ(position, 10u);

  // A read the fault plan fails changes nothing; the next one succeeds.
  ASSERT_EQ(stream->SetPosition(2), tav::kOk);
  // The plan counts from when it is armed, so 1 means the very next read, however many came
  // before.
  host_.faults().FailAt(FaultKind::kFileRead, 1);
  EXPECT_EQ(stream->Read(b, 2, &got), tav::kErrFileIo);
  EXPECT_EQ(got, 0u);
  // Gets the bytes at offset 2, which shows that the failed read did not advance the position.
  EXPECT_EQ(stream->Read(b, 2, &got), tav::kOk);
  EXPECT_EQ(b[0], 0x1F);
  EXPECT_EQ(b[1], 0x40);
  host_.faults().Clear();

  // Every opening starts at the first byte.
  ASSERT_EQ(stream->Close(), tav::kOk);
  EXPECT_EQ(stream->Close(), tav::kErrStreamNotOpen);
  ASSERT_EQ(stream->Open(tav::kStreamModeRead, tav::kOpenOptionNone), tav::kOk);
  EXPECT_EQ(stream->GetPosition(&position), tav::kOk);
  EXPECT_EQ(position, 0u);
  EXPECT_EQ(stream->Close(), tav::kOk);

  // An empty chunk opens and ends at once.
  ASSERT_EQ(access_->OpenChunk(file, I::kEmpty, scratch, stream.put(), nullptr, &size), tav::kOk);
  EXPECT_EQ(size, 0u);
  ASSERT_EQ(stream->Open(tav::kStreamModeRead, tav::kOpenOptionNone), tav::kOk);
  EXPECT_EQ(stream->Read(b, 1, &got), tav::kErrEndOfStream);
  EXPECT_EQ(stream->Close(), tav::kOk);
}

TEST_F(MovieAccessTest, KeyTableOfAReaderInBothOrdersWithARetag) {
  Open(ByteOrder::kLittle);
  const int32_t file = FileOf(nullptr);
  tav::MovieReader reader = 0;
  ASSERT_EQ(access_->OpenMovieReader(file, &reader), tav::kOk);
  ASSERT_NE(reader, 0u);
  tav::MovieReader untouched = 0;
  // A second reader on the same file, there to show that a retag stays inside the reader it was
  // made through.
  ASSERT_EQ(access_->OpenMovieReader(file, &untouched), tav::kOk);
  EXPECT_NE(untouched, reader);

  // In the movie's own order the copy is the "KEY*" chunk as stored.
  EXPECT_EQ(KeyTable(reader, 0), BytesOf(*model_->ChunkAt(I::kKeyTable)));
  std::vector<uint8_t> big;
  // The second word is the number of entries. Each entry takes three words: the numbers of the
  // chunk and of the record that owns it, and the tag. That makes 8 + 2 * 12 = 32 bytes.
  for (uint32_t w : {12u, 2u, 8u, 7u, MakeTag("BITD"), 12u, 11u, MakeTag("snd ")}) Word(big, w);
  EXPECT_EQ(KeyTable(reader, 1), big);

  // The entry is found by owner record, chunk and current tag. Only its tag changes; the order and
  // the numbers stay.
  ASSERT_EQ(access_->RetagMemberChunk(reader, I::kRecord1, I::kBitmap, MakeTag("BITD"), MakeTag("ediM")), tav::kOk);
  std::vector<uint8_t> retagged;
  for (uint32_t w : {12u, 2u, 8u, 7u, MakeTag("ediM"), 12u, 11u, MakeTag("snd ")}) Word(retagged, w);
  EXPECT_EQ(KeyTable(reader, 1), retagged);
  EXPECT_EQ(KeyTable(untouched, 1), big);
  // The bitmap belongs to record 1, so there is no entry with record 2 as its owner to retag.
  EXPECT_EQ(access_->RetagMemberChunk(reader, I::kRecord2, I::kBitmap, MakeTag("BITD"), MakeTag("ediM")),
            tav::kErrNotFound);

  // Too little room: nothing written, and the room it needs.
  std::vector<uint8_t> dest(31, 0xEE);
  uint32_t written = 0;
  EXPECT_EQ(access_->WriteKeyTable(reader, 1, 31, dest.data(), &written), tav::kErrBadData);
  EXPECT_EQ(written, 32u);
  EXPECT_EQ(dest, std::vector<uint8_t>(31, 0xEE));

  EXPECT_NE(host_.LeakReport(), "");  // open readers are live objects
  ASSERT_EQ(access_->CloseMovieReader(&reader), tav::kOk);
  EXPECT_EQ(reader, 0u);
  // Closing sets the caller's number to 0, so a copy is kept to try the old number afterwards.
  tav::MovieReader closed = untouched;
  ASSERT_EQ(access_->CloseMovieReader(&untouched), tav::kOk);
  EXPECT_EQ(access_->CloseMovieReader(&closed), tav::kErrNotFound);
  EXPECT_EQ(access_->WriteKeyTable(closed, 1, 256, dest.data(), &written), tav::kErrNotFound);
  EXPECT_EQ(access_->OpenMovieReader(file + 100, &reader), tav::kErrNotFound);
}

TEST_F(MovieAccessTest, ViewReaderHoldsOnlyTheEntriesOfItsChunks) {
  Open();
  tav::MovieReader reader = 0;
  ASSERT_EQ(access_->OpenMovieReader(FileOf(lib2_.get()), &reader), tav::kOk);
  // Just the sound's entry: 8 + 12 = 20 bytes.
  std::vector<uint8_t> expected;
  for (uint32_t w : {12u, 1u, 12u, 11u, MakeTag("snd ")}) Word(expected, w);
  EXPECT_EQ(KeyTable(reader, 1), expected);
  // The same retag succeeds in a reader on the whole movie. Here the bitmap's entry is not in the
  // table.
  EXPECT_EQ(access_->RetagMemberChunk(reader, I::kRecord1, I::kBitmap, MakeTag("BITD"), MakeTag("ediM")),
            tav::kErrNotFound);
  EXPECT_EQ(access_->CloseMovieReader(&reader), tav::kOk);
}

TEST_F(MovieAccessTest, MemberRecordIsWrittenAtTheStreamsPosition) {
  for (const ByteOrder order : {ByteOrder::kBig, ByteOrder::kLittle}) {
    Open(order);
    Ref<ByteStream> out(ByteStream::New(host_.accounting(), host_.faults()));
    ASSERT_TRUE(out);
    ASSERT_EQ(out->Open(tav::kStreamModeReadWrite, tav::kOpenOptionStream), tav::kOk);
    // Puts the stream at position 2, so a record written from the start would overwrite these
    // bytes.
    ASSERT_EQ(out->Write("ab", 2, nullptr), tav::kOk);
    const tav::MemberRef bitmap{1, 1};
    ASSERT_EQ(access_->WriteMemberRecord(movie_.get(), lib1_.get(), &bitmap, out.get()), tav::kOk);
    std::vector<uint8_t> expected = {'a', 'b'};
    // The record goes out exactly as the movie stores it, in the movie's own byte order.
    const std::vector<uint8_t> record = BytesOf(*model_->ChunkAt(I::kRecord1));
    expected.insert(expected.end(), record.begin(), record.end());
    EXPECT_EQ(out->data(), expected);

    const tav::MemberRef sound{2, 3};
    EXPECT_EQ(access_->WriteMemberRecord(movie_.get(), lib1_.get(), &sound, out.get()), tav::kErrNotFound);
    EXPECT_EQ(access_->WriteMemberRecord(movie_.get(), nullptr, &sound, out.get()), tav::kOk);
    // The size is checked after both calls: the refused one must have added nothing, and the one
    // without a library adds the 28 bytes of the sound's record.
    EXPECT_EQ(out->data().size(), expected.size() + 28);
    EXPECT_EQ(out->Close(), tav::kOk);
  }
}

TEST_F(MovieAccessTest, SoundChunkIsTheStoredData) {
  Open();
  const tav::MemberRef sound{2, 3};
  Ref<tav::ITavStream> stream;
  tav::Tag tag = 0;
  uint32_t size = 0;
  ASSERT_EQ(access_->OpenSoundChunk(movie_.get(), &sound, I::kSound, stream.put(), &tag, &size), tav::kOk);
  EXPECT_EQ(tag, MakeTag("snd "));
  EXPECT_EQ(size, kSampleSound.size());
  std::vector<uint8_t> bytes(size);
  ASSERT_EQ(stream->Open(tav::kStreamModeRead, tav::kOpenOptionNone), tav::kOk);
  EXPECT_EQ(stream->Read(bytes.data(), size, nullptr), tav::kOk);
  EXPECT_EQ(bytes, kSampleSound);
  EXPECT_EQ(stream->Close(), tav::kOk);
  // An index without a chunk is not found, and the reference ends up null although it held a
  // stream before the call.
  EXPECT_EQ(access_->OpenSoundChunk(movie_.get(), &sound, I::kUnused, stream.put(), &tag, &size), tav::kErrNotFound);
  EXPECT_FALSE(stream);
}

TEST_F(MovieAccessTest, MovieAndMemberProperties) {
  Open();
  tav::HostValues* values = host_.values();
  // Reads a property as an integer from any of the three object kinds. From tells a movie or a
  // cast library by its object; whatever is neither is taken as a member, so nothing else may be
  // passed in. When the property is not read, the result is -12345, which no expectation below
  // uses.
  const auto integer = [&](tav::ITavUnknown* object, const char* name, tav::Result expected = tav::kOk) {
    tav::TavValue v{{tav::kValueEmptyKind, 0}};
    const tav::TavSymbol symbol = host_.Symbol(name);
    tav::Result r;
    if (auto* m = MovieObject::From(object)) {
      r = m->GetProp(symbol, &v);
    } else if (auto* l = CastLibObject::From(object)) {
      r = l->GetProp(symbol, &v);
    } else {
      r = static_cast<tav::HostMember*>(object)->GetProp(symbol, &v);
    }
    EXPECT_EQ(r, expected) << name;
    int32_t n = -12345;
    if (r == tav::kOk) {
      EXPECT_EQ(values->ValueToInteger(&v, &n), tav::kOk) << name;
    }
    // Runs on the failing path too, where the value is still the empty one it started as.
    EXPECT_EQ(values->ReleaseValue(&v), tav::kOk);
    return n;
  };

  EXPECT_EQ(integer(movie_.get(), "version"), 2000);
  EXPECT_EQ(integer(movie_.get(), "movieimageQuality"), 75);
  // The movie has its image quality only under the longer name. The short name must not be found
  // there.
  integer(movie_.get(), "imageQuality", tav::kErrNotFound);
  // A library answers with its own version, 1990 here, not with the movie's 2000.
  EXPECT_EQ(integer(lib2_.get(), "version"), 1990);
  EXPECT_EQ(integer(lib1_.get(), "VERSION"), 2000);  // names ignore case, as symbols do

  tav::TavValue v{{tav::kValueEmptyKind, 0}};
  ASSERT_EQ(movie_->GetProp(host_.Symbol("movieImageCompression"), &v), tav::kOk);
  tav::TavSymbol symbol = 0;
  EXPECT_EQ(values->ValueToSymbol(&v, &symbol), tav::kOk);
  EXPECT_EQ(symbol, host_.Symbol("Jpeg"));

  Ref<tav::HostMember> bitmap, sound, none;
  ASSERT_EQ(movie_->GetMember({1, 1}, bitmap.put()), tav::kOk);
  ASSERT_EQ(movie_->GetMember({2, 3}, sound.put()), tav::kOk);
  // Slot 2 of library 2 is empty although slot 3 is in use, so a gap is reported as not found.
  EXPECT_EQ(movie_->GetMember({2, 2}, none.put()), tav::kErrNotFound);
  EXPECT_FALSE(none);
  EXPECT_EQ(integer(bitmap.get(), "width"), 2);
  EXPECT_EQ(integer(bitmap.get(), "depth"), 32);
  integer(sound.get(), "depth", tav::kErrNotFound);
  // The media format reads as the host's format number; none is 0.
  EXPECT_EQ(integer(bitmap.get(), "mediaFormat"), static_cast<int32_t>(kFormatJpeg));
  EXPECT_EQ(integer(sound.get(), "mediaFormat"), 0);

  ASSERT_EQ(bitmap->GetProp(host_.Symbol("imageCompression"), &v), tav::kOk);
  EXPECT_EQ(values->ValueToSymbol(&v, &symbol), tav::kOk);
  EXPECT_EQ(symbol, host_.Symbol("Jpeg"));
  ASSERT_EQ(sound->GetProp(host_.Symbol("name"), &v), tav::kOk);
  EXPECT_EQ(host_.StringOf(v), "beep");
  EXPECT_NE(host_.LeakReport(), "");  // a string value is live until released
  EXPECT_EQ(values->ReleaseValue(&v), tav::kOk);
  ASSERT_EQ(lib1_->GetProp(host_.Symbol("name"), &v), tav::kOk);
  EXPECT_EQ(host_.StringOf(v), "Internal");
  EXPECT_EQ(values->ReleaseValue(&v), tav::kOk);
}

TEST_F(MovieAccessTest, CastLibraryMembersAndNumber) {
  MovieBuilder b;
  const int32_t empty = b.AddCastLib("Empty", 2000);
  const int32_t gaps = b.AddCastLib("Gaps", 2000);
  // Added in the order 2, 5, 3 and with slots 1 and 4 left free, so the results show that members
  // are listed by number and not in the order they were added.
  b.AddMemberAt(gaps, 2, MemberType::kText);
  b.AddMemberAt(gaps, 5, MemberType::kScript);
  b.AddMemberAt(gaps, 3, MemberType::kOther);
  std::string error;
  const auto model = b.Build(&error);
  ASSERT_NE(model, nullptr) << error;
  Ref<tav::HostMovie> movie;
  ASSERT_EQ(OpenMovie(host_, model, movie.put()), tav::kOk);
  Ref<tav::HostCastLib> none, withGaps, nothing;
  ASSERT_EQ(OpenCastLib(movie.get(), empty, none.put()), tav::kOk);
  ASSERT_EQ(OpenCastLib(movie.get(), gaps, withGaps.put()), tav::kOk);
  // Only two libraries were added, so number 3 does not exist.
  EXPECT_EQ(OpenCastLib(movie.get(), 3, nothing.put()), tav::kErrNotFound);

  int32_t n = -1;
  // A library without members has its own result, distinct from the one for a missing member.
  EXPECT_EQ(none->GetFirstMember(&n), tav::kErrEmpty);
  EXPECT_EQ(none->GetLastMember(&n), tav::kErrEmpty);
  ASSERT_EQ(withGaps->GetFirstMember(&n), tav::kOk);
  EXPECT_EQ(n, 2);
  ASSERT_EQ(withGaps->GetLastMember(&n), tav::kOk);
  EXPECT_EQ(n, 5);
  // Starts with the first member and passes each answer back in. The call gives the next number in
  // use, so it goes from 3 straight to 5, and the loop ends when nothing follows.
  std::vector<int32_t> walked = {2};
  while (withGaps->GetNextMember(walked.back(), &n) == tav::kOk) walked.push_back(n);
  EXPECT_EQ(walked, (std::vector<int32_t>{2, 3, 5}));
  EXPECT_EQ(withGaps->GetNextMember(5, &n), tav::kErrNotFound);

  ASSERT_EQ(withGaps->GetCastLibId(movie.get(), &n), tav::kOk);
  EXPECT_EQ(n, gaps);
  Ref<tav::HostMovie> other;
  ASSERT_EQ(OpenMovie(host_, SampleMovie(ByteOrder::kBig), other.put()), tav::kOk);
  // The number is looked up by model: a movie built separately does not contain this library,
  // while no movie at all is a bad parameter.
  EXPECT_EQ(withGaps->GetCastLibId(other.get(), &n), tav::kErrNotFound);
  EXPECT_EQ(withGaps->GetCastLibId(nullptr, &n), tav::kErrBadParameter);
}

TEST_F(MovieAccessTest, FileNumbersLiveAsLongAsTheirObjects) {
  MovieAccess* access = InstallMovieAccess(host_);
  // Installing again returns the service already there, so the pointer taken here sees the files
  // that Open registers later.
  EXPECT_EQ(InstallMovieAccess(host_), access);
  Open();
  EXPECT_EQ(InstallMovieAccess(host_), access);
  // One for the movie and one for each of the two cast libraries.
  EXPECT_EQ(access->openFiles(), 3u);
  const int32_t view = FileOf(lib1_.get());
  lib1_.Reset();
  EXPECT_EQ(access->openFiles(), 2u);
  EXPECT_EQ(access_->GetChunkInfo(view, -1, nullptr, nullptr, nullptr), tav::kErrNotFound);
  // The cast library keeps its movie's model alive after the movie object goes.
  movie_.Reset();
  Ref<tav::HostMovie> again;
  ASSERT_EQ(OpenMovie(host_, model_, again.put()), tav::kOk);
  int32_t n = 0;
  // The library was opened through the movie object that is now gone. It is still recognised
  // because both objects share the same model.
  EXPECT_EQ(lib2_->GetCastLibId(again.get(), &n), tav::kOk);
  EXPECT_EQ(n, 2);
  lib2_.Reset();
  again.Reset();
  // Each object takes its file number with it, so none may remain after the last one is released.
  EXPECT_EQ(access->openFiles(), 0u);
}

}  // namespace
}  // namespace hostkit::testing

namespace hostkit::testing {
namespace {

// A chunk two libraries' members share: each view's key table holds only
// the entry of its own member.
TEST_F(HostTest, AViewsKeyTableHoldsOnlyItsOwnMembersEntries) {
  MovieBuilder b;
  const int32_t one = b.AddCastLib("One", 2000);
  const int32_t two = b.AddCastLib("Two", 2000);
  const tav::MemberRef a = b.AddMember(one, MemberType::kOther);
  const int32_t shared = b.AddMemberChunk(a, "XMED", std::vector<uint8_t>(10, 1));
  const tav::MemberRef c = b.AddMember(two, MemberType::kOther);
  // The chunk now has two owners, one in each library. The table of view 2 must not carry the
  // entry of the owner in library 1.
  b.ShareChunk(c, shared);
  auto movie = b.Build();
  ASSERT_NE(movie, nullptr);
  Ref<tav::HostMovie> m;
  ASSERT_EQ(OpenMovie(host_, movie, m.put()), tav::kOk);
  Ref<tav::HostCastLib> lib;
  ASSERT_EQ(OpenCastLib(m.get(), 2, lib.put()), tav::kOk);
  void* service = nullptr;
  ASSERT_EQ(host_.QueryService(tav::kIID_HostMovieAccess, &service), tav::kOk);
  Ref<tav::HostMovieAccess> access(static_cast<tav::HostMovieAccess*>(static_cast<tav::ITavUnknown*>(service)));
  int32_t file = 0;
  ASSERT_EQ(access->GetProperty(tav::kPropMovieFileId, m.get(), lib.get(), nullptr, &file, 4), tav::kOk);
  tav::MovieReader reader = 0;
  ASSERT_EQ(access->OpenMovieReader(file, &reader), tav::kOk);
  std::vector<uint8_t> table(256);
  uint32_t written = 0;
  ASSERT_EQ(access->WriteKeyTable(reader, 1, 256, table.data(), &written), tav::kOk);
  table.resize(written);
  std::vector<KeyEntry> entries;
  std::string problem;
  // Decoded as big-endian because the table was asked for with 1 as its byte order.
  ASSERT_TRUE(DecodeKeyTable(ByteOrder::kBig, table, &entries, &problem)) << problem;
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].owner, movie->FindMember(c)->recordIndex);
  EXPECT_EQ(entries[0].child, shared);
  EXPECT_EQ(access->CloseMovieReader(&reader), tav::kOk);
}

// A bitmap an open reader has retagged "ediM" gets a record that says JPEG;
// retagged back, or once every reader that retagged it is closed, the record
// is its own again.
TEST_F(HostTest, MemberRecordFollowsTheRetagsOfOpenReaders) {
  MovieBuilder b;
  const int32_t one = b.AddCastLib("One", 2000);
  const tav::MemberRef bitmap = b.AddMember(one, MemberType::kBitmap, {{"width", 1}});
  const int32_t pixels = b.AddMemberChunk(bitmap, "BITD", std::vector<uint8_t>(4, 7));
  auto movie = b.Build();
  ASSERT_NE(movie, nullptr);
  const Member& member = *movie->FindMember(bitmap);
  Ref<tav::HostMovie> m;
  ASSERT_EQ(OpenMovie(host_, movie, m.put()), tav::kOk);
  void* service = nullptr;
  ASSERT_EQ(host_.QueryService(tav::kIID_HostMovieAccess, &service), tav::kOk);
  Ref<tav::HostMovieAccess> access(static_cast<tav::HostMovieAccess*>(static_cast<tav::ITavUnknown*>(service)));
  // Writes the member's record into a new stream each time, so every call shows the state at that
  // moment.
  const auto record = [&] {
    Ref<ByteStream> out(ByteStream::New(host_.accounting(), host_.faults()));
    EXPECT_EQ(out->Open(tav::kStreamModeReadWrite, tav::kOpenOptionStream), tav::kOk);
    EXPECT_EQ(access->WriteMemberRecord(m.get(), nullptr, &bitmap, out.get()), tav::kOk);
    EXPECT_EQ(out->Close(), tav::kOk);
    return out->data();
  };
  // The two records to tell apart: one from the member's own properties, the other with only the
  // media format replaced.
  const std::vector<uint8_t> own = EncodeMemberRecord(ByteOrder::kBig, member.type, member.properties.ToList());
  PropertyList properties = member.properties.ToList();
  SetProperty(properties, Property("mediaFormat", Sym{"kTavCfFormat_JPEG"}));
  const std::vector<uint8_t> jpeg = EncodeMemberRecord(ByteOrder::kBig, member.type, properties);

  int32_t file = 0;
  ASSERT_EQ(access->GetProperty(tav::kPropMovieFileId, m.get(), nullptr, nullptr, &file, 4), tav::kOk);
  tav::MovieReader reader = 0, other = 0;
  ASSERT_EQ(access->OpenMovieReader(file, &reader), tav::kOk);
  ASSERT_EQ(access->OpenMovieReader(file, &other), tav::kOk);
  const auto retag = [&](tav::MovieReader r, tav::Tag tag) {
    // An old tag of 0 matches the entry whatever its tag is now, so the same call works on the
    // first retag, the way back and a repeat.
    return access->RetagMemberChunk(r, member.recordIndex, pixels, 0, tag);
  };
  EXPECT_EQ(record(), own);
  ASSERT_EQ(retag(reader, MakeTag("ediM")), tav::kOk);
  EXPECT_EQ(record(), jpeg);
  ASSERT_EQ(retag(reader, MakeTag("BITD")), tav::kOk);
  EXPECT_EQ(record(), own) << "retagged back";
  ASSERT_EQ(retag(reader, MakeTag("ediM")), tav::kOk);
  // Repeated on purpose: a reader that retags the chunk twice still counts once. Otherwise closing
  // both readers would leave one retag over and the last check would not see the member's own
  // record.
  ASSERT_EQ(retag(reader, MakeTag("ediM")), tav::kOk);
  ASSERT_EQ(retag(other, MakeTag("ediM")), tav::kOk);
  ASSERT_EQ(access->CloseMovieReader(&reader), tav::kOk);
  EXPECT_EQ(record(), jpeg) << "the other reader still has it retagged";
  ASSERT_EQ(access->CloseMovieReader(&other), tav::kOk);
  EXPECT_EQ(record(), own) << "no reader is open";
}

}  // namespace
}  // namespace hostkit::testing
