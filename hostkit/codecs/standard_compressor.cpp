// The standard compressor: one zlib stream at level 9 through zlib's own
// deflate, fed one block of the input per Continue so that memory stays
// bounded whatever the input's size.
#include <zlib.h>

#include <memory>
#include <new>

#include "hostkit/codecs/compressor_base.h"
#include "hostkit/codecs/compressors.h"

namespace hostkit {

namespace {

class StandardCompressor final : public CompressorBase {
 public:
  StandardCompressor(Accounting& accounting, FaultPlan& faults)
      : CompressorBase(accounting, faults, tav::kStandardCompressorId, kStandardCompressorName) {}

 private:
  ~StandardCompressor() override { Drop(); }

  tav::Result DoBegin(tav::ITavStream*) override {
    input_.reset(new uint8_t[kCompressorBlockSize]);
    output_.reset(new uint8_t[kCompressorBlockSize]);
    stream_ = z_stream{};
    if (deflateInit(&stream_, 9) != Z_OK) {
      Drop();
      return tav::kErrOutOfMemory;
    }
    deflating_ = true;
    return tav::kOk;
  }

  tav::Result DoContinue(tav::ITavStream* input, tav::ITavStream* output) override {
    uint32_t got = 0;
    const tav::Result r = input->Read(input_.get(), kCompressorBlockSize, &got);
    if (r != tav::kOk && r != tav::kErrEndOfStream) return r;
    // An input that yields nothing more is exhausted.
    if (got == 0) return tav::kErrCompressDone;
    stream_.next_in = input_.get();
    stream_.avail_in = got;
    return Deflate(output, Z_NO_FLUSH);
  }

  tav::Result DoFinish(tav::ITavStream*, tav::ITavStream* output) override { return Deflate(output, Z_FINISH); }

  void Drop() override {
    if (deflating_) deflateEnd(&stream_);
    deflating_ = false;
    input_.reset();
    output_.reset();
  }

  // Runs deflate until it has taken all pending input (or, finishing, has
  // written the stream's end), writing what it produces.
  tav::Result Deflate(tav::ITavStream* output, int flush) {
    for (;;) {
      stream_.next_out = output_.get();
      stream_.avail_out = kCompressorBlockSize;
      const int z = deflate(&stream_, flush);
      if (z == Z_STREAM_ERROR) return tav::kErrBadData;
      const size_t produced = kCompressorBlockSize - stream_.avail_out;
      if (const tav::Result r = WriteAll(output, output_.get(), produced); r != tav::kOk) return r;
      if (flush == Z_FINISH ? z == Z_STREAM_END : stream_.avail_in == 0 && stream_.avail_out != 0) return tav::kOk;
    }
  }

  z_stream stream_{};
  bool deflating_ = false;
  std::unique_ptr<uint8_t[]> input_;
  std::unique_ptr<uint8_t[]> output_;
};

}  // namespace

tav::Result NewStandardCompressor(Accounting& accounting, FaultPlan& faults, const tav::TavId& iid, void** out) {
  if (out == nullptr) return tav::kErrBadParameter;
  *out = nullptr;
  auto* compressor = new (std::nothrow) StandardCompressor(accounting, faults);
  if (compressor == nullptr) return tav::kErrOutOfMemory;
  const tav::Result r = compressor->QueryInterface(iid, out);
  compressor->Release();
  return r;
}

}  // namespace hostkit
