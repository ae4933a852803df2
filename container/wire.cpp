#include "container/wire.h"

#include <zlib.h>

#include <algorithm>

namespace container {

Status ReadRange(hostkit::ByteSource& source, uint64_t offset, void* buffer, size_t count) {
  const uint64_t size = source.size();
  if (!hostkit::InRange(offset, count, size)) {
    return Status::BadData("read of " + std::to_string(count) + " bytes at " + std::to_string(offset) +
                           " runs past the end (" + std::to_string(size) + " bytes)");
  }
  const tav::Result r = source.Read(offset, buffer, count);
  if (r == tav::kOk) return Status::Ok();
  std::string why = source.lastError();
  return Status{r, why.empty() ? std::string("read failed (") + tav::ResultName(r) + ")" : std::move(why)};
}

Status ByteReader::Need(const char* field, size_t count) const {
  if (count <= remaining()) return Status::Ok();
  return Status::BadData(std::string(field) + ": truncated (needs " + std::to_string(count) + " bytes at " +
                         std::to_string(position_) + ", " + std::to_string(remaining()) + " left)");
}

Status ByteReader::VarInt(const char* field, uint32_t* value) {
  uint64_t v = 0;
  for (int i = 0; i < 5; ++i) {
    if (position_ >= bytes_.size()) {
      return Status::BadData(std::string(field) + ": variable-length integer truncated at " +
                             std::to_string(position_));
    }
    const uint8_t b = bytes_[position_++];
    v = v << 7 | (b & 0x7F);
    if ((b & 0x80) == 0) {
      if (v > UINT32_MAX) {
        return Status::BadData(std::string(field) + ": variable-length integer exceeds 32 bits");
      }
      *value = static_cast<uint32_t>(v);
      return Status::Ok();
    }
  }
  return Status::BadData(std::string(field) + ": variable-length integer longer than 5 bytes at " +
                         std::to_string(position_ - 5));
}

Status ByteReader::U8(const char* field, uint8_t* value) {
  if (Status s = Need(field, 1); !s) return s;
  *value = bytes_[position_++];
  return Status::Ok();
}

Status ByteReader::U16(const char* field, uint16_t* value) {
  if (Status s = Need(field, 2); !s) return s;
  const uint8_t* b = bytes_.data() + position_;
  *value = bigEndian_ ? static_cast<uint16_t>(b[0] << 8 | b[1]) : static_cast<uint16_t>(b[1] << 8 | b[0]);
  position_ += 2;
  return Status::Ok();
}

Status ByteReader::U32(const char* field, uint32_t* value) {
  if (Status s = Need(field, 4); !s) return s;
  *value = TagFromBytes(bytes_.data() + position_, bigEndian_);
  position_ += 4;
  return Status::Ok();
}

Status ByteReader::Tag(const char* field, tav::Tag* value) { return U32(field, value); }

Status ByteReader::Bytes(const char* field, size_t count, std::span<const uint8_t>* out) {
  if (Status s = Need(field, count); !s) return s;
  *out = bytes_.subspan(position_, count);
  position_ += count;
  return Status::Ok();
}

namespace {

// Ends the inflate state on every path.
class Inflater {
 public:
  Inflater() { ok_ = inflateInit(&z_) == Z_OK; }
  ~Inflater() {
    if (ok_) inflateEnd(&z_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  bool ok() const { return ok_; }
  z_stream& z() { return z_; }

 private:
  z_stream z_{};
  bool ok_ = false;
};

Status ZlibError(const z_stream& z, int code) {
  std::string what = code == Z_MEM_ERROR ? "zlib ran out of memory" : "corrupt zlib data";
  if (z.msg != nullptr) what += std::string(" (") + z.msg + ")";
  return Status::BadData(what);
}

constexpr size_t kInputBlock = 64 * 1024;

Status InflateRangeInto(hostkit::ByteSource& source, uint64_t offset, uint64_t length, uint64_t expected,
                        std::vector<uint8_t>* out) {
  if (expected > UINT32_MAX || expected > length * kMaxDeflateRatio) {
    return Status::BadData("claims " + std::to_string(expected) + " expanded bytes, more than " +
                           std::to_string(length) + " compressed bytes can hold");
  }
  Inflater inflater;
  if (!inflater.ok()) return Status{tav::kErrOutOfMemory, "zlib could not start"};
  z_stream& z = inflater.z();
  out->resize(static_cast<size_t>(expected));
  z.next_out = out->data();
  z.avail_out = static_cast<uInt>(expected);
  // Once the output is full, one spare byte catches a stream that expands
  // past its recorded size.
  uint8_t spare = 0;
  bool usingSpare = false;

  std::vector<uint8_t> block(static_cast<size_t>(std::min<uint64_t>(length, kInputBlock)));
  uint64_t consumed = 0;
  for (;;) {
    if (z.avail_in == 0) {
      if (consumed == length) return Status::BadData("zlib stream truncated (ends before its final block)");
      const size_t n = static_cast<size_t>(std::min<uint64_t>(length - consumed, block.size()));
      if (Status s = ReadRange(source, offset + consumed, block.data(), n); !s) return s;
      consumed += n;
      z.next_in = block.data();
      z.avail_in = static_cast<uInt>(n);
    }
    if (z.avail_out == 0) {
      if (usingSpare) {
        return Status::BadData("zlib stream expands past its recorded " + std::to_string(expected) + " bytes");
      }
      z.next_out = &spare;
      z.avail_out = 1;
      usingSpare = true;
    }
    const int code = inflate(&z, Z_NO_FLUSH);
    if (code == Z_STREAM_END) break;
    if (code == Z_NEED_DICT) return Status::BadData("zlib stream asks for a preset dictionary");
    if (code != Z_OK && code != Z_BUF_ERROR) return ZlibError(z, code);
  }
  if (usingSpare && z.avail_out == 0) {
    return Status::BadData("zlib stream expands past its recorded " + std::to_string(expected) + " bytes");
  }
  if (!usingSpare && z.avail_out != 0) {
    return Status::BadData("zlib stream expands to " + std::to_string(expected - z.avail_out) + " bytes, " +
                           std::to_string(expected) + " recorded");
  }
  if (z.avail_in != 0 || consumed != length) {
    return Status::BadData(std::to_string(length - consumed + z.avail_in) +
                           " bytes follow the zlib stream within its recorded size");
  }
  return Status::Ok();
}

}  // namespace

// What a failed expansion leaves is never handed out half-made.
Status InflateRange(hostkit::ByteSource& source, uint64_t offset, uint64_t length, uint64_t expected,
                    std::vector<uint8_t>* out) {
  out->clear();
  Status s = InflateRangeInto(source, offset, length, expected, out);
  if (!s) out->clear();
  return s;
}

Status InflateUnsized(std::span<const uint8_t> input, uint64_t limit, std::vector<uint8_t>* out) {
  out->clear();
  if (input.empty()) return Status::BadData("zlib stream missing (no bytes)");
  Inflater inflater;
  if (!inflater.ok()) return Status{tav::kErrOutOfMemory, "zlib could not start"};
  z_stream& z = inflater.z();
  z.next_in = const_cast<Bytef*>(input.data());
  z.avail_in = static_cast<uInt>(input.size());
  const uint64_t cap = std::min<uint64_t>(limit, input.size() * kMaxDeflateRatio);
  int code = Z_OK;
  size_t produced = 0;
  while (code != Z_STREAM_END) {
    if (produced == out->size()) {
      if (out->size() >= cap) return Status::BadData("zlib stream expands past " + std::to_string(cap) + " bytes");
      const uint64_t grown = std::min<uint64_t>(cap, std::max<uint64_t>(256, out->size() * 2));
      out->resize(static_cast<size_t>(grown));
    }
    z.next_out = out->data() + produced;
    z.avail_out = static_cast<uInt>(out->size() - produced);
    code = inflate(&z, Z_NO_FLUSH);
    produced = out->size() - z.avail_out;
    if (code == Z_NEED_DICT) return Status::BadData("zlib stream asks for a preset dictionary");
    if (code == Z_BUF_ERROR && z.avail_in == 0 && z.avail_out != 0) {
      return Status::BadData("zlib stream truncated (ends before its final block)");
    }
    if (code != Z_OK && code != Z_STREAM_END && code != Z_BUF_ERROR) return ZlibError(z, code);
  }
  out->resize(produced);
  if (z.avail_in != 0) return Status::BadData(std::to_string(z.avail_in) + " bytes follow the zlib stream");
  return Status::Ok();
}

}  // namespace container
