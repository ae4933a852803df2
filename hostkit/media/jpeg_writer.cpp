/*
 * Produces a JPEG from another image's pixels when WriteTo is called. The bytes come from the
 * host's trial results if an earlier encoding of the same pixel source with the same attributes
 * was kept. Otherwise the source's rows are opened and encoded into a vector through AppendTo.
 * Either way the complete data sits in memory before the stream gets a single Write, so a failed
 * encoding leaves the stream untouched.
 */
#include "hostkit/media/jpeg_writer.h"

#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hostkit/codecs/trial_results.h"
#include "hostkit/host.h"
#include "hostkit/media/jpeg.h"
#include "hostkit/memory/guard.h"

namespace hostkit {
namespace {

// Growing the vector may throw, which would end the process in a noexcept function, so the
// exception becomes a result that stops the encoder.
tav::Result AppendTo(void* context, const uint8_t* bytes, size_t count) noexcept {
  try {
    static_cast<std::vector<uint8_t>*>(context)->insert(static_cast<std::vector<uint8_t>*>(context)->end(), bytes,
                                                        bytes + count);
    return tav::kOk;
  } catch (...) {
    return tav::kErrOutOfMemory;
  }
}

// What decides the encoding besides the pixels' bytes: every attribute.
std::string AttributesText(const AttributeSet& attributes) {
  std::string text = "jpeg";
  for (const auto& [key, value] : attributes.items()) {
    // The type number goes in beside the bytes, so equal bytes of different types give different
    // texts.
    text += '\0' + key + '\0' + std::to_string(value.type) + ':';
    text.append(value.bytes.begin(), value.bytes.end());
  }
  return text;
}

class JpegWriterImage final : public Image {
 public:
  JpegWriterImage(Host& host, Image* source) : Image(host) {
    source_ = tav::Ref<Image>::Retain(source);
    attributes().CopyFrom(source->attributes());
    // Must follow CopyFrom, or the source's own quality and interlace values would replace these
    // defaults.
    if (SetInteger(&attributes(), kKeyQuality, kDefaultJpegQuality) != tav::kOk ||
        SetFlag(&attributes(), kKeyInterlaced, false) != tav::kOk) {
      throw std::bad_alloc();
    }
  }

  tav::Result WriteTo(tav::ITavStream* stream) override {
    if (stream == nullptr) return Fail(tav::kErrBadParameter, "no stream to write the JPEG data to");
    return Guarded([&] {
      JpegOptions options;
      options.quality = GetInteger(&attributes(), kKeyQuality).value_or(kDefaultJpegQuality);
      options.progressive = GetFlag(&attributes(), kKeyInterlaced).value_or(false);
      // A JPEG encoded during the module's trials is kept for its writing.
      TrialResults& trials = host().trialResults();
      const std::shared_ptr<const ByteSource> pixels = source_->pixelSource();
      const std::string detail = pixels != nullptr ? AttributesText(attributes()) : std::string();
      std::vector<uint8_t> jpeg;
      if (pixels == nullptr || !trials.Take(pixels.get(), detail, &jpeg)) {
        std::unique_ptr<PixelRows> rows;
        // The source's message is copied because the caller asks this image, not the source, for
        // the error.
        if (const tav::Result r = source_->OpenPixels(&rows); r != tav::kOk) return Fail(r, source_->lastError());
        std::string error;
        if (const tav::Result r = EncodeJpeg(*rows, options, AppendTo, &jpeg, &error); r != tav::kOk) {
          return Fail(r, std::move(error));
        }
        if (pixels != nullptr && trials.keeping()) trials.Keep(pixels, detail, jpeg);
      }
      // Checked before the cast to 32 bits: 4294967296 bytes would otherwise be passed as a count
      // of 0.
      if (jpeg.size() > UINT32_MAX) return Fail(tav::kErrOutOfMemory, "the JPEG data is larger than a stream holds");
      if (const tav::Result r = stream->Write(jpeg.data(), static_cast<uint32_t>(jpeg.size()), nullptr);
          r != tav::kOk) {
        return Fail(r, "the JPEG data cannot be written");
      }
      ClearError();
      return tav::kOk;
    });
  }

 private:
  tav::Ref<Image> source_;
};

}  // namespace

Image* NewJpegWriterImage(Host& host, Image* source) { return new JpegWriterImage(host, source); }

}  // namespace hostkit
