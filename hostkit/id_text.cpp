/*
 * Turns identifiers into text for people to read. IdName walks a fixed table and answers with the
 * name of the first entry whose id matches. An id the table lacks is spelled out by IdText
 * instead, so the caller gets a printable string either way.
 */
#include "hostkit/id_text.h"

#include <cstdio>

#include "module/host/compressors.h"
#include "module/host/host_media.h"
#include "module/host/host_movie.h"
#include "module/host/host_registry.h"
#include "module/host/host_services.h"
#include "module/host/plenk_file_compress.h"

namespace hostkit {
namespace {

struct NamedId {
  const tav::TavId* id;
  const char* name;
};

// Entries point at the ids instead of copying them. An id left out of this table still prints, but
// as hex digits.
const NamedId kNames[] = {
    {&tav::kIID_ITavUnknown, "ITavUnknown"},
    {&tav::kIID_IClassFactory, "IClassFactory"},
    {&tav::kIID_HostHandles, "HostHandles"},
    {&tav::kIID_HostValues, "HostValues"},
    {&tav::kIID_HostMovieAccess, "HostMovieAccess"},
    {&tav::kIID_HostProgressMonitor, "HostProgressMonitor"},
    {&tav::kIID_HostAppInfo, "HostAppInfo"},
    {&tav::kIID_RequiredService1, "RequiredService1"},
    {&tav::kIID_RequiredService2, "RequiredService2"},
    {&tav::kCLSID_MediaFormat, "MediaFormat"},
    {&tav::kIID_HostFormatRegistry, "HostFormatRegistry"},
    {&tav::kIID_HostCodecCatalog, "HostCodecCatalog"},
    {&tav::kIID_HostFormatInfoFactory, "HostFormatInfoFactory"},
    {&tav::kIID_HostCodec, "HostCodec"},
    {&tav::kIID_ITavRegister, "ITavRegister"},
    {&tav::kIID_ITavStream, "ITavStream"},
    {&tav::kIID_ITavPlenkFileCompress, "ITavPlenkFileCompress"},
    {&tav::kIID_ITavGeneralCompressor, "ITavGeneralCompressor"},
    {&tav::kIID_ITavTypedCompressor, "ITavTypedCompressor"},
    {&tav::kIID_ITavImageCompressor, "ITavImageCompressor"},
    {&tav::kCLSID_StandardCompressor, "StandardCompressor"},
};

}  // namespace

std::string IdText(const tav::TavId& id) {
  // The text is 38 characters: 32 hex digits, four hyphens and two braces. With the terminating
  // zero it fills 39 of the 40 bytes, so nothing is cut off.
  char text[40];
  std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", id.data1, id.data2, id.data3,
                id.data4[0], id.data4[1], id.data4[2], id.data4[3], id.data4[4], id.data4[5], id.data4[6], id.data4[7]);
  return text;
}

std::string IdName(const tav::TavId& id) {
  for (const NamedId& n : kNames) {
    if (tav::SameId(*n.id, id)) return n.name;
  }
  return IdText(id);
}

}  // namespace hostkit
