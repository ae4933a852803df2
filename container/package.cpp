/*
 * Opens a RIFF-framed package at a given position in a byte source and expands its one or two
 * compressed inputs on demand. The file and memory entry points both wrap their bytes in a source
 * and hand it to one parser, which reads the fixed 48-byte front and checks its sizes against each
 * other and against the source length. The source and header are stored only after every check has
 * passed, so later reads take their offsets and sizes from the header without checking them again.
 * Expansion must therefore follow a successful open; before that the source is null and a read is
 * refused.
 */
#include "container/package.h"

#include <algorithm>

#include "container/wire.h"
#include "hostkit/files/file_source.h"
#include "hostkit/tag_text.h"

namespace container {

namespace {

constexpr tav::Tag kTagRiff = tav::MakeTag("RIFF");
constexpr tav::Tag kTagPlux = tav::MakeTag("Plux");
constexpr tav::Tag kTagFile = tav::MakeTag("FILE");
constexpr uint32_t kHeaderSize = 28;
// "RIFF", size, "Plux", "FILE", size, seven words.
constexpr uint64_t kFixedSize = 48;

std::string N(uint64_t v) { return std::to_string(v); }

}  // namespace

Package::Package(Package&&) noexcept = default;
Package& Package::operator=(Package&&) noexcept = default;
Package::~Package() = default;

Status Package::OpenFile(const std::string& path, Package* out, uint64_t start) {
  *out = Package();
  // Open also clears *out, but it is not reached when the file cannot be opened, so the reset
  // above covers that path.
  std::shared_ptr<hostkit::FileSource> file;
  std::string error;
  if (const tav::Result r = hostkit::FileSource::Open(path, &file, &error); r != tav::kOk) return Status{r, error};
  return Open(std::move(file), out, start);
}

Status Package::OpenBytes(std::vector<uint8_t> bytes, Package* out, uint64_t start) {
  return Open(std::make_shared<hostkit::MemorySource>(std::move(bytes)), out, start);
}

Status Package::Open(std::shared_ptr<hostkit::ByteSource> source, Package* out, uint64_t start) {
  *out = Package();
  const uint64_t total = source->size();
  // A start equal to the total passes here: an even one then fails the fixed-size check with 0
  // bytes, an odd one fails in the padding branch. With start no greater than total, the unsigned
  // subtractions below cannot wrap.
  if (start > total) return Status::BadParameter("package: start " + N(start) + " is past the end (" + N(total) + ")");
  PackageHeader h;
  h.riffOffset = start;
  if (start % 2 != 0) {
    // The writer pads to an even position with one zero byte.
    uint8_t pad = 0xFF;
    // Keeps start + 1 from exceeding total, which would make total - riffOffset wrap to a huge
    // number and pass the size check.
    if (start == total) return Status::BadData("package: no bytes at " + N(start));
    if (Status s = ReadRange(*source, start, &pad, 1); !s) return s.In("package");
    if (pad != 0) return Status::BadData("package: the byte at odd start " + N(start) + " is not the zero pad");
    h.riffOffset = start + 1;
  }
  if (total - h.riffOffset < kFixedSize) {
    return Status::BadData("package: " + N(total - h.riffOffset) + " bytes from \"RIFF\" on, fewer than the " +
                           N(kFixedSize) + " of its fixed part");
  }
  uint8_t fixed[kFixedSize];
  if (Status s = ReadRange(*source, h.riffOffset, fixed, sizeof fixed); !s) return s.In("package");
  // The twelve 4-byte fields below take up exactly the 48 bytes already read, so no read can run
  // short and the results are dropped.
  ByteReader r(fixed, true);
  tav::Tag riff = 0, plux = 0, file = 0;
  (void)r.Tag("RIFF", &riff);
  (void)r.U32("form size", &h.formSize);
  (void)r.Tag("form type", &plux);
  (void)r.Tag("FILE", &file);
  (void)r.U32("chunk size", &h.chunkSize);
  (void)r.U32("headerSize", &h.headerSize);
  (void)r.U32("tagWord1", &h.tagWord1);
  (void)r.U32("tagWord2", &h.tagWord2);
  (void)r.U32("inputSize1", &h.inputSize1);
  (void)r.U32("inputSize2", &h.inputSize2);
  (void)r.U32("packedSize1", &h.packedSize1);
  (void)r.U32("packedSize2", &h.packedSize2);

  if (riff != kTagRiff)
    return Status::BadData("package: magic " + hostkit::TagText(riff) + " at " + N(h.riffOffset) +
                           ", expected \"RIFF\"");
  if (plux != kTagPlux) return Status::BadData("package: form type " + hostkit::TagText(plux) + ", expected \"Plux\"");
  if (file != kTagFile) return Status::BadData("package: chunk " + hostkit::TagText(file) + ", expected \"FILE\"");
  // The form size leaves out "RIFF" and itself, 8 bytes. With packed sizes 100 and 20 the form
  // size is 160 and 168 bytes must remain. The sum is widened to 64 bits so that a form size near
  // the 32-bit limit cannot wrap into a match. Equality also rejects trailing bytes.
  if (static_cast<uint64_t>(h.formSize) + 8 != total - h.riffOffset) {
    return Status::BadData("package: form size " + N(h.formSize) + " disagrees with the " +
                           N(total - h.riffOffset - 8) + " bytes after it");
  }
  // The 12 bytes are "Plux", "FILE" and the chunk size word: a form of 160 holds a chunk of 148.
  // The form size is at least 40 by now, so the subtraction in the message cannot wrap.
  if (static_cast<uint64_t>(h.chunkSize) + 12 != h.formSize) {
    return Status::BadData("FILE: chunk size " + N(h.chunkSize) + ", the form holds " + N(h.formSize - 12));
  }
  if (h.headerSize != kHeaderSize) return Status::BadData("FILE: header size " + N(h.headerSize) + ", expected 28");
  // Added in 64 bits, since two 32-bit sizes can overflow 32 bits and wrap to a sum that happens
  // to match.
  const uint64_t packed = static_cast<uint64_t>(h.packedSize1) + h.packedSize2;
  if (packed + kHeaderSize != h.chunkSize) {
    return Status::BadData("FILE: packed sizes " + N(h.packedSize1) + " + " + N(h.packedSize2) +
                           " disagree with the chunk's " + N(h.chunkSize - kHeaderSize) + " bytes of data");
  }
  const uint32_t inputs[2] = {h.inputSize1, h.inputSize2};
  const uint32_t packs[2] = {h.packedSize1, h.packedSize2};
  for (int k = 0; k < 2; ++k) {
    const std::string name = "FILE: input " + N(k + 1);
    // An input is either absent, with both sizes zero, or present with both nonzero. OpenInput and
    // ReadInput rely on this: a stream that exists has at least one byte to deliver.
    if ((inputs[k] == 0) != (packs[k] == 0)) {
      return Status::BadData(name + ": " + N(inputs[k]) + " bytes, " + N(packs[k]) + " stored");
    }
    // Turns down an impossible expanded size before any caller allocates or inflates on the
    // strength of it.
    if (static_cast<uint64_t>(inputs[k]) > packs[k] * kMaxDeflateRatio) {
      return Status::BadData(name + ": " + N(inputs[k]) + " bytes cannot come from " + N(packs[k]) +
                             " compressed bytes");
    }
  }
  // Each tag word was written as a little-endian word, most significant
  // byte first.
  for (int i = 0; i < 4; ++i) {
    // Shifting from the low end undoes the reversal: a tagWord1 of 0x44434241 gives tag bytes 41
    // 42 43 44 in hex.
    h.tag[static_cast<size_t>(i)] = static_cast<uint8_t>(h.tagWord1 >> (8 * i));
    h.tag[static_cast<size_t>(4 + i)] = static_cast<uint8_t>(h.tagWord2 >> (8 * i));
  }
  out->source_ = std::move(source);
  out->header_ = h;
  return Status::Ok();
}

Status Package::OpenInput(int which, std::unique_ptr<InflateStream>* stream) const {
  stream->reset();
  if (!source_) return Status::BadParameter("package: not open");
  if (which != 1 && which != 2) {
    return Status::BadParameter("package: there is no input " + N(static_cast<uint64_t>(which)));
  }
  const PackageHeader& h = header_;
  const uint64_t data = h.riffOffset + kFixedSize;
  // The inputs lie back to back after the fixed part: with riffOffset 0 and packedSize1 100, the
  // first starts at 48 and the second at 148.
  const uint64_t offset = which == 1 ? data : data + h.packedSize1;
  const uint32_t packed = which == 1 ? h.packedSize1 : h.packedSize2;
  const uint32_t size = which == 1 ? h.inputSize1 : h.inputSize2;
  // An empty input has no stream at all.
  if (packed != 0) *stream = std::make_unique<InflateStream>(*source_, offset, packed, size);
  return Status::Ok();
}

Status Package::ReadInput(int which, const Sink& sink) {
  std::unique_ptr<InflateStream> stream;
  // A null stream with a good status is an empty input, so this returns success without calling
  // the sink.
  if (Status s = OpenInput(which, &stream); !s || stream == nullptr) return s;
  const std::string name = "FILE: input " + N(static_cast<uint64_t>(which));
  std::vector<uint8_t> step(static_cast<size_t>(std::min<uint64_t>(stream->size(), kReadStep)));
  Status s;
  while (s && stream->position() < stream->size()) {
    // The last step is cut to what remains, so no read asks for more than the recorded size.
    const auto n = static_cast<size_t>(std::min<uint64_t>(step.size(), stream->size() - stream->position()));
    // Only the stream's own errors get the input's name; a sink's status passes through as it was
    // given.
    s = stream->Read(step.data(), n).In(name);
    if (s) s = sink(step.data(), n);
  }
  return s ? stream->Finish().In(name) : s;
}

Status Package::ExpandInput(int which, std::vector<uint8_t>* bytes) {
  // Cleared first, so an empty input or a failed open leaves no earlier contents behind.
  bytes->clear();
  std::unique_ptr<InflateStream> stream;
  if (Status s = OpenInput(which, &stream); !s || stream == nullptr) return s;
  return ReadToEnd(*stream, bytes).In("FILE: input " + N(static_cast<uint64_t>(which)));
}

}  // namespace container
