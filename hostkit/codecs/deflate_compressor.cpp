// The default general compressor: zlib streams through libdeflate at level
// 6. libdeflate compresses a whole buffer in one call, so Continue gathers
// the input and Finish compresses it.
#include <libdeflate.h>

#include <memory>
#include <new>
#include <vector>

#include "hostkit/codecs/compressor_base.h"
#include "hostkit/codecs/compressors.h"

namespace hostkit {

namespace {

class DeflateCompressor final : public CompressorBase {
 public:
  DeflateCompressor(Accounting& accounting, FaultPlan& faults)
      : CompressorBase(accounting, faults, kDeflateCompressorId, kDeflateCompressorName) {}

 private:
  ~DeflateCompressor() override { libdeflate_free_compressor(compressor_); }

  tav::Result DoBegin() override { return tav::kOk; }

  tav::Result DoContinue(tav::ITavStream* input, tav::ITavStream*) override {
    const size_t old = input_.size();
    input_.resize(old + kCompressorBlockSize);
    uint32_t got = 0;
    const tav::Result r = input->Read(input_.data() + old, kCompressorBlockSize, &got);
    input_.resize(old + got);
    if (r != tav::kOk && r != tav::kErrEndOfStream) return r;
    return got == 0 ? tav::kErrCompressDone : tav::kOk;
  }

  tav::Result DoFinish(tav::ITavStream* output) override {
    // Kept for the instance's life: it is the costly part to set up.
    if (compressor_ == nullptr) compressor_ = libdeflate_alloc_compressor(kDeflateCompressLevel);
    if (compressor_ == nullptr) return tav::kErrOutOfMemory;
    const size_t bound = libdeflate_zlib_compress_bound(compressor_, input_.size());
    const std::unique_ptr<uint8_t[]> packed(new uint8_t[bound]);
    const size_t size = libdeflate_zlib_compress(compressor_, input_.data(), input_.size(), packed.get(), bound);
    if (size == 0) return tav::kErrBadData;  // cannot happen with a bound-sized buffer
    return WriteAll(output, packed.get(), size);
  }

  void Drop() override { std::vector<uint8_t>().swap(input_); }

  libdeflate_compressor* compressor_ = nullptr;
  std::vector<uint8_t> input_;
};

}  // namespace

tav::Result NewDeflateCompressor(Accounting& accounting, FaultPlan& faults, const tav::TavId& iid, void** out) {
  if (out == nullptr) return tav::kErrBadParameter;
  *out = nullptr;
  auto* compressor = new (std::nothrow) DeflateCompressor(accounting, faults);
  if (compressor == nullptr) return tav::kErrOutOfMemory;
  const tav::Result r = compressor->QueryInterface(iid, out);
  compressor->Release();
  return r;
}

}  // namespace hostkit
