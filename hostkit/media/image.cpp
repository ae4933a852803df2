#include "hostkit/media/image.h"

#include <utility>

#include "hostkit/host.h"
#include "hostkit/memory/guard.h"

namespace hostkit {
namespace {

// Answered only by the host's own images, so that an encoder can tell one
// (whose pixels it can read) from a foreign implementation.
constexpr tav::TavId kIID_HostImageObject{0xc8a727d2, 0x1286, 0x45b4, {0x97, 0xe8, 0xf7, 0x68, 0x6a, 0xf5, 0x06, 0x93}};

struct KnownKey {
  const char* key;
  uint32_t type;
};

// A foreign set cannot be enumerated: these are the keys worth copying.
constexpr KnownKey kKnownKeys[] = {
    {kKeyWidth, tav::kAttrInteger},  {kKeyHeight, tav::kAttrInteger},  {kKeyDepth, tav::kAttrInteger},
    {kKeyBigEndian, tav::kAttrFlag}, {kKeyQuality, tav::kAttrInteger}, {kKeyInterlaced, tav::kAttrFlag},
};

}  // namespace

Image::Image(Host& host) : Object(host.accounting()), host_(host), attributes_(new AttributeSet(host.accounting())) {}

tav::Result Image::GetAttributes(tav::HostAttributes** out) {
  if (out == nullptr) return tav::kErrBadParameter;
  *out = nullptr;
  return Guarded([&] {
    tav::Ref<AttributeSet> copy(new AttributeSet(accounting()));
    copy->CopyFrom(*attributes_.get());
    *out = copy.release();
    return tav::kOk;
  });
}

tav::Result Image::SetAttributes(tav::HostAttributes* attributes) {
  if (attributes == nullptr) return Fail(tav::kErrBadParameter, "no attributes given");
  return Guarded([&] {
    // Built aside and swapped in, so that a failure leaves the image as it was.
    tav::Ref<AttributeSet> copy(new AttributeSet(accounting()));
    if (const AttributeSet* own = AsAttributeSet(attributes)) {
      copy->CopyFrom(*own);
    } else {
      for (const KnownKey& k : kKnownKeys) {
        uint8_t value[4] = {};
        if (attributes->GetValue(k.type, value, sizeof value, k.key) != tav::kOk) continue;
        const uint32_t size = k.type == tav::kAttrFlag ? 1 : 4;
        if (const tav::Result r = copy->SetValue(k.type, value, size, k.key); r != tav::kOk) return r;
      }
    }
    attributes_ = std::move(copy);
    ClearError();
    return tav::kOk;
  });
}

tav::Result Image::WriteTo(tav::ITavStream*) { return Fail(tav::kErrNotHandled, "this image has no encoded form"); }

tav::Result Image::OpenPixels(std::unique_ptr<PixelRows>* out) {
  if (out != nullptr) out->reset();
  return Fail(tav::kErrNotHandled, "this image has no pixels to give");
}

tav::Result Image::Fail(tav::Result result, const char* message) noexcept {
  try {
    lastError_ = message;
  } catch (...) {
    lastError_.clear();
  }
  return result;
}

tav::Result Image::Fail(tav::Result result, std::string message) noexcept {
  lastError_ = std::move(message);
  return result;
}

void* Image::FindExtraInterface(const tav::TavId& iid) {
  return tav::SameId(iid, kIID_HostImageObject) ? this : nullptr;
}

Image* AsImage(tav::HostImage* image) { return OwnObject<Image>(image, kIID_HostImageObject); }

}  // namespace hostkit
