#include "hostkit/media/jpeg_writer.h"

#include <new>
#include <optional>
#include <string>
#include <utility>

#include "hostkit/host.h"
#include "hostkit/media/jpeg.h"
#include "hostkit/memory/guard.h"

namespace hostkit {
namespace {

tav::Result WriteToStream(void* context, const uint8_t* bytes, size_t count) noexcept {
  return static_cast<tav::ITavStream*>(context)->Write(bytes, static_cast<uint32_t>(count), nullptr);
}

class JpegWriterImage final : public Image {
 public:
  JpegWriterImage(Host& host, Image* source) : Image(host) {
    source_ = tav::Ref<Image>::Retain(source);
    attributes().CopyFrom(source->attributes());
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
      std::unique_ptr<PixelRows> rows;
      if (const tav::Result r = source_->OpenPixels(&rows); r != tav::kOk) return Fail(r, source_->lastError());
      std::string error;
      if (const tav::Result r = EncodeJpeg(*rows, options, WriteToStream, stream, &error); r != tav::kOk) {
        return Fail(r, std::move(error));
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
