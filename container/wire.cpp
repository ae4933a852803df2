#include "container/wire.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <memory>

namespace container {

namespace {

struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// LIBDEFLATE_SUCCESS when the stream ends at the last of its `length`
// bytes having filled exactly `room` bytes.
libdeflate_result Decompress(const uint8_t* packed, size_t length, uint8_t* out, size_t room) {
  // One per thread, for as long as the thread runs.
  thread_local std::unique_ptr<libdeflate_decompressor, DecompressorFree> decompressor;
  if (decompressor == nullptr) decompressor.reset(libdeflate_alloc_decompressor());
  if (decompressor == nullptr) return LIBDEFLATE_BAD_DATA;
  size_t used = 0;
  const libdeflate_result r =
      libdeflate_zlib_decompress_ex(decompressor.get(), packed, length, out, room, &used, nullptr);
  return r == LIBDEFLATE_SUCCESS && used != length ? LIBDEFLATE_BAD_DATA : r;
}

}  // namespace

bool InflateWhole(const uint8_t* packed, size_t length, uint8_t* out, size_t size) {
  return Decompress(packed, length, out, size) == LIBDEFLATE_SUCCESS;
}

bool InflateWhole(std::span<const uint8_t> packed, uint64_t size, std::vector<uint8_t>* out) {
  constexpr uint64_t kFirstRoom = 1u << 20;
  for (uint64_t room = std::min(size, kFirstRoom);; room = std::min(size, room * 4)) {
    // Each try starts afresh, so the last one's bytes go first, and the room
    // is taken exactly: a vector's growth would hold up to twice the size.
    if (out->capacity() < room) {
      std::vector<uint8_t>().swap(*out);
      out->reserve(static_cast<size_t>(room));
    }
    out->resize(static_cast<size_t>(room));
    const libdeflate_result r = Decompress(packed.data(), packed.size(), out->data(), out->size());
    if (r == LIBDEFLATE_SUCCESS && room == size) return true;
    if (r != LIBDEFLATE_INSUFFICIENT_SPACE || room == size) break;
  }
  out->clear();
  return false;
}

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
  const auto next = [this](uint8_t* b) {
    if (position_ >= bytes_.size()) return false;
    *b = bytes_[position_++];
    return true;
  };
  return DecodeVarInt(field, position_, next, value);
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

// Ends the inflate state on every path. `windowBits` as inflateInit2 takes
// it: the default reads a zlib stream, a negative one raw deflate.
class Inflater {
 public:
  explicit Inflater(int windowBits = MAX_WBITS) { ok_ = inflateInit2(&z_, windowBits) == Z_OK; }
  ~Inflater() {
    if (ok_) inflateEnd(&z_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  bool ok() const { return ok_; }
  z_stream& z() { return z_; }
  // Becomes a copy of `from`'s state, window included.
  bool CopyOf(z_stream& from) {
    if (ok_) inflateEnd(&z_);
    z_ = z_stream{};
    ok_ = inflateCopy(&z_, &from) == Z_OK;
    return ok_;
  }

 private:
  z_stream z_{};
  bool ok_ = false;
};

Status ZlibError(const z_stream& z, int code) {
  std::string what = code == Z_MEM_ERROR ? "zlib ran out of memory" : "corrupt zlib data";
  if (z.msg != nullptr) what += std::string(" (") + z.msg + ")";
  return Status::BadData(what);
}

}  // namespace

// The stream's two-byte header (and a dictionary's identifier) and its
// Adler-32 trailer are read here, and the deflate data between them by zlib
// as raw deflate: libdeflate's checksum is several times faster than zlib's
// own, which took a fifth of the time. Every failure is the one zlib gives
// for the whole stream, found at the same byte.
struct InflateStream::State {
  Inflater inflater{-MAX_WBITS};
  std::vector<uint8_t> input;  // one step of the stored bytes
  std::vector<uint8_t> scrap;  // where Finish drops what it expands
  uint8_t head[6] = {};        // the header, and a dictionary's identifier
  size_t headHave = 0;
  size_t headNeed = 2;  // 6 once the header asks for a dictionary
  bool headDone = false;
  bool bodyEnded = false;  // the last deflate block ended
  uint32_t trailer = 0;
  int trailerHave = 0;
  uint32_t adler = 1;  // of everything expanded so far
};

InflateStream::InflateStream(hostkit::ByteSource& source, uint64_t offset, uint64_t length, uint64_t expected)
    : source_(source), offset_(offset), length_(length), expected_(expected) {
  if (expected > UINT32_MAX || expected > length * kMaxDeflateRatio) {
    status_ = Status::BadData("claims " + std::to_string(expected) + " expanded bytes, more than " +
                              std::to_string(length) + " compressed bytes can hold");
    return;
  }
  state_ = std::make_unique<State>();
  if (!state_->inflater.ok()) status_ = Status{tav::kErrOutOfMemory, "zlib could not start"};
}

InflateStream::~InflateStream() = default;

Status InflateStream::Read(uint8_t* dest, size_t n) {
  if (!status_) return status_;
  if (n > expected_ - produced_) {
    return Status::BadParameter("read of " + std::to_string(n) + " bytes at " + std::to_string(produced_) +
                                " passes the expanded size " + std::to_string(expected_));
  }
  status_ = Fill(dest, n);
  if (status_) produced_ += n;
  if (status_ && produced_ == expected_) status_ = CheckEnd();
  return status_;
}

Status InflateStream::Finish() {
  if (status_ && produced_ < expected_ && state_->scrap.empty()) state_->scrap.resize(kReadStep);
  while (status_ && produced_ < expected_) {
    (void)Read(state_->scrap.data(), static_cast<size_t>(std::min<uint64_t>(kReadStep, expected_ - produced_)));
  }
  if (status_) status_ = CheckEnd();
  return status_;
}

std::unique_ptr<InflateStream> InflateStream::Copy(bool shared) const {
  if (!status_ || state_ == nullptr || ended_) return nullptr;
  auto copy = std::make_unique<InflateStream>(source_, offset_, length_, expected_);
  if (!copy->status_) return nullptr;
  const State& from = *state_;
  State& to = *copy->state_;
  if (!to.inflater.CopyOf(state_->inflater.z())) return nullptr;
  // The input not taken yet is read again by the copy, which holds none
  // until it reads.
  const z_stream& z = state_->inflater.z();
  to.inflater.z().next_in = nullptr;
  to.inflater.z().avail_in = 0;
  std::copy(std::begin(from.head), std::end(from.head), std::begin(to.head));
  to.headHave = from.headHave;
  to.headNeed = from.headNeed;
  to.headDone = from.headDone;
  to.bodyEnded = from.bodyEnded;
  to.trailer = from.trailer;
  to.trailerHave = from.trailerHave;
  to.adler = from.adler;
  copy->consumed_ = consumed_ - z.avail_in;
  copy->produced_ = produced_;
  copy->checked_ = checked_;
  copy->shared_ = shared;
  return copy;
}

Status InflateStream::Refill() {
  if (consumed_ == length_) return Status::BadData("zlib stream truncated (ends before its final block)");
  std::vector<uint8_t>& step = state_->input;
  if (step.empty()) step.resize(static_cast<size_t>(std::min<uint64_t>(length_, kInflateInputStep)));
  const size_t n = static_cast<size_t>(std::min<uint64_t>(length_ - consumed_, step.size()));
  if (shared_) {
    if (!hostkit::InRange(offset_ + consumed_, n, source_.size())) return Status::BadData("read past the end");
    if (const tav::Result r = source_.ReadShared(offset_ + consumed_, step.data(), n); r != tav::kOk) {
      return Status{r, std::string("shared read failed (") + tav::ResultName(r) + ")"};
    }
  } else if (Status s = ReadRange(source_, offset_ + consumed_, step.data(), n); !s) {
    return s;
  }
  consumed_ += n;
  z_stream& z = state_->inflater.z();
  z.next_in = step.data();
  z.avail_in = static_cast<uInt>(n);
  return Status::Ok();
}

Status InflateStream::Step() {
  State& st = *state_;
  z_stream& z = st.inflater.z();
  if (z.avail_in == 0) {
    if (Status s = Refill(); !s) return s;
  }
  if (!st.headDone) {
    // The bytes come as the input does, perhaps a step at a time.
    while (z.avail_in != 0 && st.headHave < st.headNeed && st.headHave < sizeof st.head) {
      st.head[st.headHave++] = *z.next_in++;
      --z.avail_in;
      if (st.headHave == 2) {
        if (Status s = CheckHeader(); !s) return s;
      }
    }
    if (st.headHave < st.headNeed) return Status::Ok();
    if (st.headNeed > 2) return Status::BadData("zlib stream asks for a preset dictionary");
    st.headDone = true;
    if (z.avail_in == 0) return Status::Ok();
  }
  if (!st.bodyEnded) {
    uint8_t* const from = z.next_out;
    const int code = inflate(&z, Z_NO_FLUSH);
    st.adler = libdeflate_adler32(st.adler, from, static_cast<size_t>(z.next_out - from));
    if (code != Z_OK && code != Z_STREAM_END && code != Z_BUF_ERROR) return ZlibError(z, code);
    if (code != Z_STREAM_END) return Status::Ok();
    st.bodyEnded = true;
  }
  while (z.avail_in != 0 && st.trailerHave < 4) {
    st.trailer = st.trailer << 8 | *z.next_in++;
    --z.avail_in;
    ++st.trailerHave;
  }
  if (st.trailerHave < 4) return Status::Ok();
  if (st.trailer != st.adler) return Status::BadData("corrupt zlib data (incorrect data check)");
  ended_ = true;
  return Status::Ok();
}

// The two header bytes, checked in the order zlib checks them.
Status InflateStream::CheckHeader() {
  State& st = *state_;
  const unsigned cmf = st.head[0], flg = st.head[1];
  if ((cmf << 8 | flg) % 31 != 0) return Status::BadData("corrupt zlib data (incorrect header check)");
  if ((cmf & 0x0F) != Z_DEFLATED) return Status::BadData("corrupt zlib data (unknown compression method)");
  if ((cmf >> 4) + 8 > MAX_WBITS) return Status::BadData("corrupt zlib data (invalid window size)");
  // A dictionary's identifier follows; zlib reads it before it asks.
  if ((flg & 0x20) != 0) st.headNeed = 6;
  return Status::Ok();
}

// Exactly `n` bytes of output, or why not.
Status InflateStream::Fill(uint8_t* dest, size_t n) {
  z_stream& z = state_->inflater.z();
  z.next_out = dest;
  z.avail_out = static_cast<uInt>(n);
  while (z.avail_out != 0) {
    if (ended_) {
      return Status::BadData("zlib stream expands to " + std::to_string(produced_ + (n - z.avail_out)) + " bytes, " +
                             std::to_string(expected_) + " recorded");
    }
    if (Status s = Step(); !s) return s;
  }
  return Status::Ok();
}

// At the recorded size: the stream must end here, with no byte more to give
// and none of its stored bytes left over.
Status InflateStream::CheckEnd() {
  if (checked_) return Status::Ok();
  z_stream& z = state_->inflater.z();
  if (!ended_) {
    uint8_t spare = 0;
    z.next_out = &spare;
    z.avail_out = 1;
    while (!ended_ && z.avail_out != 0) {
      if (Status s = Step(); !s) return s;
    }
    if (z.avail_out == 0) {
      return Status::BadData("zlib stream expands past its recorded " + std::to_string(expected_) + " bytes");
    }
  }
  if (z.avail_in != 0 || consumed_ != length_) {
    return Status::BadData(std::to_string(length_ - consumed_ + z.avail_in) +
                           " bytes follow the zlib stream within its recorded size");
  }
  checked_ = true;
  return Status::Ok();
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
