// The standard compressor: one zlib stream at the host's standard level,
// gathered a block per Continue so that memory stays bounded whatever the
// input's size; a long input's stretches are compressed on the host's
// workers, in the same bytes as on one thread.
//
// Nothing is stored on a sample's word: a package's input is often mostly
// compressed media with tables and text between, which the sample misses
// and a full pass still shrinks by a few percent, cheaply, since libdeflate
// stores the blocks it cannot shrink.
#include <new>
#include <vector>

#include "hostkit/codecs/compressor_base.h"
#include "hostkit/codecs/compressors.h"
#include "hostkit/codecs/stretch_gatherer.h"
#include "hostkit/host.h"

namespace hostkit {

namespace {

class StandardCompressor final : public CompressorBase {
 public:
  explicit StandardCompressor(Host& host)
      : CompressorBase(host.accounting(), host.faults(), tav::kStandardCompressorId,
                       DeflateCompressorName(host.options().standardLevel)),
        gatherer_(host.options().standardLevel, /*probe=*/false, host.workers(), host.cancelFlag()) {}

 private:
  ~StandardCompressor() override = default;

  tav::Result DoBegin(tav::ITavStream*) override { return tav::kOk; }

  tav::Result DoContinue(tav::ITavStream* input, tav::ITavStream* output) override {
    return gatherer_.Gather(input, output);
  }

  tav::Result DoFinish(tav::ITavStream*, tav::ITavStream* output) override {
    if (!gatherer_.whole()) return gatherer_.FinishStretches(output);
    std::vector<uint8_t> packed;
    gatherer_.PackWhole(&packed);
    return WriteAll(output, packed.data(), packed.size());
  }

  void Drop() override { gatherer_.Reset(); }

  StretchGatherer gatherer_;
};

}  // namespace

tav::Result NewStandardCompressor(Host& host, const tav::TavId& iid, void** out) {
  if (out == nullptr) return tav::kErrBadParameter;
  *out = nullptr;
  auto* compressor = new (std::nothrow) StandardCompressor(host);
  if (compressor == nullptr) return tav::kErrOutOfMemory;
  const tav::Result r = compressor->QueryInterface(iid, out);
  compressor->Release();
  return r;
}

}  // namespace hostkit
