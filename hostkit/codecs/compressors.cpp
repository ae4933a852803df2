/*
 * Makes both compressors creatable by class identifier, then gives the deflate one a registry
 * entry and fills in its attributes. The first registry failure ends the work, leaving the earlier
 * registrations in place.
 */
#include "hostkit/codecs/compressors.h"

#include "hostkit/codecs/piece_codec.h"
#include "hostkit/host.h"

namespace hostkit {

tav::Result InstallCompressors(Host& host) {
  // The factories hold the host by reference, so it must outlive them.
  host.RegisterClass(tav::kCLSID_StandardCompressor,
                     [&host](const tav::TavId& iid, void** out) { return NewStandardCompressor(host, iid, out); });
  host.RegisterClass(kCLSID_DeflateCompressor,
                     [&host](const tav::TavId& iid, void** out) { return NewDeflateCompressor(host, iid, out); });

  tav::HostAttributes* entry = nullptr;
  if (const tav::Result r =
          host.registry()->AddEntry(nullptr, kCLSID_DeflateCompressor, tav::kIID_ITavGeneralCompressor, &entry);
      r != tav::kOk) {
    return r;
  }
  if (entry == nullptr) return tav::kErrNotFound;
  // Fitted levels rank as level 5, the level they replace.
  const int32_t level = host.options().compressLevel == kFittedLevels ? 5 : host.options().compressLevel;
  const int32_t speed = kDeflateSpeed;
  if (const tav::Result r = entry->SetValue(tav::kAttrInteger, &level, sizeof level, "CompressLevel"); r != tav::kOk) {
    return r;
  }
  if (const tav::Result r = entry->SetValue(tav::kAttrInteger, &speed, sizeof speed, "Speed"); r != tav::kOk) {
    return r;
  }
  // Built from the option itself, not from level: under kFittedLevels the entry's CompressLevel is
  // 5 while its name says the levels are fitted.
  const std::string name = DeflateCompressorName(host.options().compressLevel);
  return entry->SetValue(tav::kAttrString, name.c_str(), 0, "Name");
}

}  // namespace hostkit
