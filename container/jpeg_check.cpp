#include "container/jpeg_check.h"

#include <algorithm>
#include <csetjmp>
#include <string>
#include <vector>

// jpeglib.h uses FILE and size_t without declaring them.
// clang-format off
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include "container/wire.h"

namespace container {

namespace {

// libjpeg reports an error by calling error_exit, which jumps back into
// CheckJpeg; `pub` comes first, so libjpeg's pointer to it is one to the
// whole. Nothing with a destructor lives between the jump and its target.
struct Errors {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void ErrorExit(j_common_ptr info) {
  Errors* e = reinterpret_cast<Errors*>(info->err);
  (*info->err->format_message)(info, e->message);
  std::longjmp(e->jump, 1);
}

// A warning (damaged data that libjpeg would paper over, such as data that
// ends before the image does) ends the decoding as an error would: a few
// bytes that claim a picture of 65500 x 65500 pixels are not decoded to its
// end. Trace messages are dropped.
void EmitMessage(j_common_ptr info, int level) {
  if (level >= 0) return;
  Errors* e = reinterpret_cast<Errors*>(info->err);
  (*info->err->format_message)(info, e->message);
  std::longjmp(e->jump, 1);
}

// Input pulled from the chunk reader: first the bytes already read, then a
// block at a time. At the chunk's end, or when the reader fails, a warning,
// which ends the decoding.
struct Source {
  jpeg_source_mgr pub;
  ChunkReader* reader;
  std::span<const uint8_t> head;
  bool headGiven;
  std::vector<uint8_t>* block;
  Status* failure;
  const ChunkTap* tap;  // null for none
};

void InitSource(j_decompress_ptr) {}
void TermSource(j_decompress_ptr) {}

boolean FillInput(j_decompress_ptr info) noexcept {
  static const JOCTET kEnd[2] = {0xFF, JPEG_EOI};
  Source* s = reinterpret_cast<Source*>(info->src);
  if (!s->headGiven && !s->head.empty()) {
    s->headGiven = true;
    s->pub.next_input_byte = s->head.data();
    s->pub.bytes_in_buffer = s->head.size();
    return TRUE;
  }
  ChunkReader& r = *s->reader;
  const auto n = static_cast<size_t>(std::min<uint64_t>(r.size() - r.position(), s->block->size()));
  if (n > 0 && s->failure->ok()) {
    try {
      *s->failure = r.Read(s->block->data(), n);
    } catch (...) {
      s->failure->code = tav::kErrOutOfMemory;
    }
    if (s->failure->ok()) {
      if (s->tap != nullptr) (*s->tap)(s->block->data(), n);
      s->pub.next_input_byte = s->block->data();
      s->pub.bytes_in_buffer = n;
      return TRUE;
    }
  }
  // Only trivial objects live in this frame, so the jump out skips nothing.
  WARNMS(info, JWRN_JPEG_EOF);
  s->pub.next_input_byte = kEnd;  // for an error manager that returns
  s->pub.bytes_in_buffer = sizeof kEnd;
  return TRUE;
}

void SkipInput(j_decompress_ptr info, long count) noexcept {
  Source* s = reinterpret_cast<Source*>(info->src);
  while (count > 0) {
    if (s->pub.bytes_in_buffer == 0) (void)FillInput(info);
    const auto step = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(count), s->pub.bytes_in_buffer));
    s->pub.next_input_byte += step;
    s->pub.bytes_in_buffer -= step;
    count -= static_cast<long>(step);
  }
}

enum class Decoded { kWhole, kFailed, kStopped };

// The decoding itself: to the end of the image, or until libjpeg fails or
// the sink (if any) stops it. Plain data only in this frame, so the jump out
// of libjpeg skips no destructor. libjpeg is set up here too, since that can
// fail as well.
Decoded Decode(jpeg_decompress_struct* info, Errors* errors, Source* source, JpegRowSink* sink) {
  if (setjmp(errors->jump) != 0) return Decoded::kFailed;
  jpeg_create_decompress(info);
  info->mem->max_memory_to_use = static_cast<long>(kJpegMemory);
  info->src = &source->pub;
  (void)jpeg_read_header(info, TRUE);
  if (sink != nullptr) info->out_color_space = JCS_RGB;
  jpeg_start_decompress(info);
  if (sink != nullptr && !sink->Begin(info->output_width, info->output_height)) return Decoded::kStopped;
  const JDIMENSION stride = info->output_width * static_cast<JDIMENSION>(info->output_components);
  JSAMPARRAY row = (*info->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(info), JPOOL_IMAGE, stride, 1);
  while (info->output_scanline < info->output_height) {
    const JDIMENSION y = info->output_scanline;
    (void)jpeg_read_scanlines(info, row, 1);
    if (sink != nullptr && !sink->Row(y, row[0])) return Decoded::kStopped;
  }
  (void)jpeg_finish_decompress(info);
  return Decoded::kWhole;
}

// Destroys the decompressor on every path (nothing, when it was never
// created).
struct Decompressor {
  jpeg_decompress_struct info{};
  ~Decompressor() { jpeg_destroy_decompress(&info); }
};

Status Run(ChunkReader& reader, std::span<const uint8_t> head, const std::string& name, JpegRowSink* sink,
           const ChunkTap* tap) {
  std::vector<uint8_t> block(static_cast<size_t>(std::min<uint64_t>(reader.size(), kReadStep)));
  Status failure;
  Errors errors{};
  Decompressor d;
  d.info.err = jpeg_std_error(&errors.pub);
  errors.pub.error_exit = ErrorExit;
  errors.pub.emit_message = EmitMessage;
  Source source{};
  source.pub.init_source = InitSource;
  source.pub.fill_input_buffer = FillInput;
  source.pub.skip_input_data = SkipInput;
  source.pub.resync_to_restart = jpeg_resync_to_restart;
  source.pub.term_source = TermSource;
  source.reader = &reader;
  source.head = head;
  source.block = &block;
  source.failure = &failure;
  source.tap = tap != nullptr && *tap ? tap : nullptr;

  const Decoded decoded = Decode(&d.info, &errors, &source, sink);
  if (!failure) return failure;
  if (decoded == Decoded::kStopped) return Status::Ok();
  if (decoded == Decoded::kFailed) {
    const int code = errors.pub.msg_code;
    if (code == JERR_OUT_OF_MEMORY || code == JERR_NO_BACKING_STORE) {
      return Status{tav::kErrOutOfMemory, name + ": a JPEG of " + std::to_string(d.info.image_width) + " x " +
                                              std::to_string(d.info.image_height) + " pixels, more than " +
                                              std::to_string(kJpegMemory >> 20) + " MiB can decode"};
    }
    return Status::BadData(name + ": JPEG damaged: " + errors.message);
  }
  return source.tap != nullptr ? FinishTapped(reader, *tap) : reader.Finish();
}

}  // namespace

Status CheckJpeg(ChunkReader& reader, std::span<const uint8_t> head, const std::string& name) {
  return Run(reader, head, name, nullptr, nullptr);
}

Status CheckJpeg(ChunkReader& reader, std::span<const uint8_t> head, const std::string& name, const ChunkTap& tap) {
  return Run(reader, head, name, nullptr, &tap);
}

Status FinishTapped(ChunkReader& reader, const ChunkTap& tap) {
  if (!tap) return reader.Finish();
  std::vector<uint8_t> block(static_cast<size_t>(std::min<uint64_t>(reader.size() - reader.position(), kReadStep)));
  while (reader.position() < reader.size()) {
    const auto n = static_cast<size_t>(std::min<uint64_t>(reader.size() - reader.position(), block.size()));
    if (Status s = reader.Read(block.data(), n); !s) return s;
    tap(block.data(), n);
  }
  // The end of a chunk of no bytes is checked here, with no read to reach it.
  return reader.Finish();
}

Status DecodeJpegRows(ChunkReader& reader, std::span<const uint8_t> head, const std::string& name, JpegRowSink& sink) {
  return Run(reader, head, name, &sink, nullptr);
}

}  // namespace container
