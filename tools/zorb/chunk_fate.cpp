#include "chunk_fate.h"

#include "hostkit/tag_text.h"

namespace zorb::cli {

namespace {

constexpr tav::Tag kTagBitmap = tav::MakeTag("BITD");

// Over a member's properties or the movie's configuration.
template <class List>
std::string SymbolOf(const List& list, const char* name) {
  const std::optional<hostkit::PropertyView> p = hostkit::LookUpProperty(list, name);
  return p && p->kind == hostkit::PropertyKind::kSymbol ? std::string(p->text) : "";
}

}  // namespace

// Why a bitmap stayed one: the member's settings the module goes by, read
// back from the movie. Only bitmaps of more than 8 bits per pixel whose
// image compression (or, set to "MovieSetting", the movie's) is "Jpeg" with
// a quality from 0 to 100 are tried as JPEG, and the JPEG is kept only when
// it compresses no larger than the bitmap does.

std::string WhyBitmapStayed(const hostkit::Movie& movie, const hostkit::Member* owner) {
  if (owner == nullptr) return "no member owns it";
  const std::optional<hostkit::PropertyView> depth = hostkit::LookUpProperty(owner->properties, "depth");
  if (!depth || depth->kind != hostkit::PropertyKind::kInteger || depth->integer < 9) {
    return "JPEG is only for more than 8 bits per pixel";
  }
  std::string setting = SymbolOf(owner->properties, "imageCompression");
  const char* qualityName = "imageQuality";
  std::optional<hostkit::PropertyView> quality;
  if (setting == "MovieSetting") {
    setting = SymbolOf(movie.config(), "movieImageCompression");
    if (setting != "Jpeg") return "the movie's image compression is " + (setting.empty() ? "not set" : setting);
    qualityName = "movieimageQuality";
    quality = hostkit::LookUpProperty(movie.config(), qualityName);
  } else if (setting != "Jpeg") {
    return "its image compression is " + (setting.empty() ? "not set" : setting);
  } else {
    quality = hostkit::LookUpProperty(owner->properties, qualityName);
  }
  if (!quality || quality->kind != hostkit::PropertyKind::kInteger || quality->integer < 0 || quality->integer > 100) {
    return std::string("no ") + qualityName + " from 0 to 100";
  }
  return "its settings ask for JPEG, but the JPEG compressed larger";
}

std::vector<const hostkit::Member*> OwnersOf(const hostkit::Movie& movie) {
  std::vector<const hostkit::Member*> owners(static_cast<size_t>(movie.chunkCount()), nullptr);
  for (const hostkit::Member& m : movie.members()) {
    for (const hostkit::KeyEntry& k : m.chunks) {
      if (k.child >= 0 && k.child < movie.chunkCount()) owners[static_cast<size_t>(k.child)] = &m;
    }
  }
  return owners;
}

std::string WhereItWent(const container::Container& c, const container::MapEntry& e, container::Placement placement) {
  if (placement == container::Placement::kNotWritten) return "listed, not written";
  if (placement == container::Placement::kSegment) return "in the initial load segment";
  const bool known = e.compressorIndex >= 0 && static_cast<size_t>(e.compressorIndex) < c.compressors().size();
  if (!known) return "by no listed compressor";
  const container::Compressor& k = c.compressors()[static_cast<size_t>(e.compressorIndex)];
  if (container::KindOf(k.id) == container::CompressorKind::kStored) return "stored as is";
  return k.name;
}

std::string WhatBecameOfIt(const hostkit::Movie& movie, const std::vector<const hostkit::Member*>& owners,
                           const container::MapEntry& e) {
  const hostkit::Chunk* source = movie.ChunkAt(e.index);
  if (source == nullptr || source->tag != kTagBitmap) return "";
  if (e.tag != source->tag) return "became a JPEG (" + hostkit::TagText(e.tag) + ")";
  const size_t at = static_cast<size_t>(e.index);
  return "stayed a bitmap: " + WhyBitmapStayed(movie, at < owners.size() ? owners[at] : nullptr);
}

}  // namespace zorb::cli
