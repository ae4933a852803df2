/*
 * Gives out the pixels of bitmap data held in a stream. OpenPixels turns the image's current
 * attributes into a checked layout, reads the stream into one block of host memory and hands both
 * to a row source, which decodes a row each time one is asked for. Once it has returned, the rows
 * depend on neither the stream nor the attributes, so attributes must be set before the pixels are
 * opened.
 */
#include "hostkit/media/bitmap_reader.h"

#include <optional>
#include <utility>

#include "hostkit/codecs/compressors.h"
#include "hostkit/host.h"
#include "hostkit/memory/guard.h"
#include "hostkit/movie_access/chunk_stream.h"

namespace hostkit {
namespace {

// A block of host memory, freed when it goes out of scope.
class HostBlock {
 public:
  HostBlock(tav::HostAllocator* allocator, uint32_t size)
      : allocator_(allocator), bytes_(allocator->AllocBlock(size)) {}
  ~HostBlock() { allocator_->FreeBlock(bytes_); }
  // A copy would free the same block a second time.
  HostBlock(const HostBlock&) = delete;
  HostBlock& operator=(const HostBlock&) = delete;
  uint8_t* bytes() const { return static_cast<uint8_t*>(bytes_); }

 private:
  // Borrowed: the allocator must outlive the block, and with it any rows still in use.
  tav::HostAllocator* allocator_;
  void* bytes_;
};

class BitmapRows final : public PixelRows {
 public:
  BitmapRows(const BitmapLayout& layout, std::unique_ptr<HostBlock> data) : layout_(layout), data_(std::move(data)) {}
  uint32_t width() const override { return layout_.width; }
  uint32_t height() const override { return layout_.height; }
  // Decoding reports no errors, so it relies on ReadData having matched the block's size to this
  // same layout.
  void Row(uint32_t y, uint8_t* rgb) const noexcept override { DecodeBitmapRow(layout_, data_->bytes(), y, rgb); }

 private:
  BitmapLayout layout_;
  std::unique_ptr<HostBlock> data_;
};

// Closes a stream that this reader opened.
struct CloseStream {
  tav::ITavStream* stream;
  ~CloseStream() {
    if (stream != nullptr) stream->Close();
  }
};

class BitmapImage final : public Image {
 public:
  BitmapImage(Host& host, tav::ITavStream* stream) : Image(host) {
    stream_ = tav::Ref<tav::ITavStream>::Retain(stream);
    // 16-bit pixels are words in the movie's byte order; a chunk of the
    // host's own movies knows it.
    if (const ChunkStream* chunk = ChunkStream::From(stream)) {
      // SetAttributes replaces the whole set, this flag included. A caller that wants to keep the
      // order starts from the set GetAttributes gives; without the flag the layout falls back to
      // big-endian.
      SetFlag(&attributes(), kKeyBigEndian, chunk->order() == ByteOrder::kBig);
      pixels_ = chunk->source();
      // A bitmap read during the module's trials is compressed next, to be
      // weighed against its JPEG: the workers make that piece while the
      // JPEG is being encoded.
      MakeTrialPieceAhead(host, pixels_);
    }
  }

  std::shared_ptr<const ByteSource> pixelSource() const override { return pixels_; }

  tav::Result WriteTo(tav::ITavStream*) override {
    return Fail(tav::kErrNotHandled, "a bitmap reader's image has no encoded form; encode it with a writer");
  }

  tav::Result OpenPixels(std::unique_ptr<PixelRows>* out) override {
    if (out == nullptr) return tav::kErrBadParameter;
    out->reset();
    return Guarded([&] {
      BitmapLayout layout;
      std::string error;
      if (const tav::Result r = LayoutFromAttributes(attributes(), &layout, &error); r != tav::kOk) {
        return Fail(r, std::move(error));
      }
      std::unique_ptr<HostBlock> data;
      if (const tav::Result r = ReadData(layout, &data); r != tav::kOk) return r;
      *out = std::make_unique<BitmapRows>(layout, std::move(data));
      ClearError();
      return tav::kOk;
    });
  }

 private:
  tav::Result ReadData(const BitmapLayout& layout, std::unique_ptr<HostBlock>* out) {
    tav::ITavStream* s = stream_.get();
    const tav::Result opened = s->Open(tav::kStreamModeRead, 0);
    // A stream its owner left open is read as it is, and left open.
    const bool ownOpen = opened == tav::kOk;
    if (!ownOpen && opened != tav::kErrStreamAlreadyOpen) {
      return Fail(opened, "the bitmap data cannot be opened for reading");
    }
    // Declared before the first early return below, so a stream opened here is closed on each of
    // those paths. Null leaves the owner's open stream alone.
    CloseStream closer{ownOpen ? s : nullptr};
    // Taken before any seek, because an owner who left the stream open expects to find it where it
    // was.
    uint32_t position = 0;
    uint32_t size = 0;
    if (const tav::Result r = s->GetPosition(&position); r != tav::kOk) return Fail(r, "bitmap data: no position");
    if (const tav::Result r = s->GetSize(&size); r != tav::kOk) return Fail(r, "bitmap data: no size");
    // Checked before the allocation, and for equality: shorter data would let the row decoder run
    // past the block, and longer data means the attributes describe some other bitmap.
    if (size != layout.DataSize()) {
      return Fail(tav::kErrBadData, "bitmap data of " + std::to_string(size) + " bytes, but " +
                                        std::to_string(layout.width) + " x " + std::to_string(layout.height) +
                                        " pixels of depth " + std::to_string(layout.depth) + " need " +
                                        std::to_string(layout.DataSize()));
    }
    auto block = std::make_unique<HostBlock>(host().allocator(), size);
    if (block->bytes() == nullptr) return Fail(tav::kErrOutOfMemory, "no memory for the bitmap data");
    if (const tav::Result r = s->SetPosition(0); r != tav::kOk) return Fail(r, "bitmap data: cannot seek");
    if (const tav::Result r = s->Read(block->bytes(), size, nullptr); r != tav::kOk) {
      return Fail(r, "bitmap data: read failed");
    }
    // Failing here gives no pixels although the data was read: *out is set only once the position
    // is restored.
    if (const tav::Result r = s->SetPosition(position); r != tav::kOk) return Fail(r, "bitmap data: cannot seek");
    *out = std::move(block);
    return tav::kOk;
  }

  tav::Ref<tav::ITavStream> stream_;
  // Null when the stream is not a chunk of the host's own movies; pixels are read through stream_
  // in both cases.
  std::shared_ptr<const ByteSource> pixels_;
};

}  // namespace

tav::Result LayoutFromAttributes(AttributeSet& attributes, BitmapLayout* layout, std::string* error) {
  const std::optional<int32_t> width = GetInteger(&attributes, kKeyWidth);
  const std::optional<int32_t> height = GetInteger(&attributes, kKeyHeight);
  const std::optional<int32_t> depth = GetInteger(&attributes, kKeyDepth);
  // Writes through `error` unchecked, so callers must pass a string.
  const auto fail = [error](std::string message) {
    *error = std::move(message);
    return tav::kErrBadData;
  };
  // Names only the first gap, in the order width, height, depth: with width and depth both absent,
  // the message gives the width key.
  if (!width || !height || !depth) {
    return fail(std::string("the bitmap's integer attribute ") +
                (!width    ? kKeyWidth
                 : !height ? kKeyHeight
                           : kKeyDepth) +
                " is missing");
  }
  // Must come before the casts to unsigned below, where a width of -1 would turn into 4294967295.
  if (*width <= 0 || *height <= 0) {
    return fail("a bitmap of " + std::to_string(*width) + " x " + std::to_string(*height) + " pixels has no pixels");
  }
  if (*depth != 16 && *depth != 32) {
    return fail("bitmaps of depth " + std::to_string(*depth) + " are not decoded (only 16 and 32)");
  }
  // The layout is filled in only after every check has passed, so a failure leaves the caller's
  // untouched.
  layout->width = static_cast<uint32_t>(*width);
  layout->height = static_cast<uint32_t>(*height);
  layout->depth = static_cast<uint32_t>(*depth);
  layout->bigEndian = GetFlag(&attributes, kKeyBigEndian).value_or(true);
  return tav::kOk;
}

Image* NewBitmapImage(Host& host, tav::ITavStream* stream) { return new BitmapImage(host, stream); }

}  // namespace hostkit
