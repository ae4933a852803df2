#include "hostkit/codecs/compressors.h"

#include "hostkit/host.h"

namespace hostkit {

tav::Result InstallCompressors(Host& host) {
  Accounting& accounting = host.accounting();
  FaultPlan& faults = host.faults();
  host.RegisterClass(tav::kCLSID_StandardCompressor, [&accounting, &faults](const tav::TavId& iid, void** out) {
    return NewStandardCompressor(accounting, faults, iid, out);
  });
  host.RegisterClass(kCLSID_DeflateCompressor, [&accounting, &faults](const tav::TavId& iid, void** out) {
    return NewDeflateCompressor(accounting, faults, iid, out);
  });

  tav::HostAttributes* entry = nullptr;
  if (const tav::Result r =
          host.registry()->AddEntry(nullptr, kCLSID_DeflateCompressor, tav::kIID_ITavGeneralCompressor, &entry);
      r != tav::kOk) {
    return r;
  }
  if (entry == nullptr) return tav::kErrNotFound;
  const int32_t level = kDeflateCompressLevel;
  const int32_t speed = kDeflateSpeed;
  if (const tav::Result r = entry->SetValue(tav::kAttrInteger, &level, sizeof level, "CompressLevel"); r != tav::kOk) {
    return r;
  }
  if (const tav::Result r = entry->SetValue(tav::kAttrInteger, &speed, sizeof speed, "Speed"); r != tav::kOk) {
    return r;
  }
  return entry->SetValue(tav::kAttrString, kDeflateCompressorName, 0, "Name");
}

}  // namespace hostkit
