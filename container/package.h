// The reader of a plug-in package, as the module writes it. All numbers are
// big-endian 32-bit words; P is even (a single zero byte precedes it when the
// writer began at an odd position):
//
//   P+0   "RIFF"   P+4  form size: 40 + packedSize1 + packedSize2
//   P+8   "Plux"   P+12 "FILE"   P+16 chunk size: 28 + packedSize1 + packedSize2
//   P+20  28, tagWord1, tagWord2, inputSize1, inputSize2, packedSize1, packedSize2
//   P+48  the first input as a zlib stream, then the second.
//
// Open checks the layout against the bytes there are; each input is read and
// expanded when asked for.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "container/status.h"
#include "container/wire.h"
#include "hostkit/files/byte_source.h"

namespace container {

struct PackageHeader {
  uint64_t riffOffset = 0;  // P
  uint32_t formSize = 0;
  uint32_t chunkSize = 0;
  uint32_t headerSize = 0;
  uint32_t tagWord1 = 0;
  uint32_t tagWord2 = 0;
  uint32_t inputSize1 = 0;
  uint32_t inputSize2 = 0;
  uint32_t packedSize1 = 0;
  uint32_t packedSize2 = 0;
  // The caller's 8-byte tag in its own order (the file holds bytes 3, 2, 1,
  // 0, 7, 6, 5, 4); all zero when the package has no second input.
  std::array<uint8_t, 8> tag{};
};

class Package {
 public:
  Package() = default;
  Package(Package&&) noexcept;
  Package& operator=(Package&&) noexcept;
  ~Package();

  // Reads the package that a writer began at `start` in `source`, which it
  // keeps; the package must end where the source does. On failure *out is
  // left empty and the status says which field is wrong.
  static Status Open(std::shared_ptr<hostkit::ByteSource> source, Package* out, uint64_t start = 0);
  static Status OpenFile(const std::string& path, Package* out, uint64_t start = 0);
  static Status OpenBytes(std::vector<uint8_t> bytes, Package* out, uint64_t start = 0);

  const PackageHeader& header() const { return header_; }
  bool hasSecondInput() const { return header_.inputSize2 != 0 || header_.tagWord1 != 0 || header_.tagWord2 != 0; }

  // Input 1 or 2, expanded and checked against its recorded size, handed to
  // `sink` in order in steps of at most kReadStep bytes, so an input is
  // never held whole. The last step comes only once the input has been
  // checked to its end; a sink's failure stops the expansion and is
  // returned. An empty input calls `sink` never.
  using Sink = std::function<Status(const uint8_t* bytes, size_t n)>;
  Status ReadInput(int which, const Sink& sink);
  // The same input whole, for small ones.
  Status ExpandInput(int which, std::vector<uint8_t>* bytes);

 private:
  // A stream of input 1 or 2; null for an empty input.
  Status OpenInput(int which, std::unique_ptr<InflateStream>* stream) const;

  std::shared_ptr<hostkit::ByteSource> source_;
  PackageHeader header_;
};

}  // namespace container
