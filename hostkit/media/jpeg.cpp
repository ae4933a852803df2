#include "hostkit/media/jpeg.h"

#include <algorithm>
#include <csetjmp>
#include <string>

// jpeglib.h uses FILE and size_t without declaring them.
// clang-format off
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

namespace hostkit {
namespace {

constexpr size_t kOutputStep = 64 * 1024;

// libjpeg's error manager, extended with the jump back into this file and
// the text of the first complaint. Standard layout, `pub` first, so that
// libjpeg's pointer to `pub` is a pointer to the whole.
struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  bool warned;
};

ErrorManager* ErrorsOf(j_common_ptr info) { return reinterpret_cast<ErrorManager*>(info->err); }

[[noreturn]] void ErrorExit(j_common_ptr info) {
  ErrorManager* e = ErrorsOf(info);
  (*info->err->format_message)(info, e->message);
  std::longjmp(e->jump, 1);
}

// Warnings (damaged data that libjpeg would paper over) are kept for the
// caller instead of going to standard error.
void OutputMessage(j_common_ptr info) {
  ErrorManager* e = ErrorsOf(info);
  if (e->warned) return;
  (*info->err->format_message)(info, e->message);
  e->warned = true;
}

void InstallErrors(ErrorManager* e, jpeg_error_mgr** slot) {
  *slot = jpeg_std_error(&e->pub);
  e->pub.error_exit = ErrorExit;
  e->pub.output_message = OutputMessage;
  e->message[0] = '\0';
  e->warned = false;
}

tav::Result ResultOf(const ErrorManager& e) {
  return e.pub.msg_code == JERR_OUT_OF_MEMORY ? tav::kErrOutOfMemory : tav::kErrBadData;
}

// Error texts are a courtesy: without memory for one, the result still says
// what kind of failure it was.
template <class Make>
void SetError(std::string* error, Make make) noexcept {
  if (error == nullptr) return;
  try {
    *error = make();
  } catch (...) {
    error->clear();
  }
}

void SetError(std::string* error, const char* what, const char* detail = "") noexcept {
  SetError(error, [&] { return std::string(what) + detail; });
}

// A destination that hands every full buffer to the caller's writer.
struct Destination {
  jpeg_destination_mgr pub;
  JpegWriteFn write;
  void* context;
  uint8_t* buffer;
  tav::Result failure;
};

Destination* DestinationOf(j_compress_ptr info) { return reinterpret_cast<Destination*>(info->dest); }

void Put(j_compress_ptr info, size_t count) {
  Destination* d = DestinationOf(info);
  if (count == 0) return;
  const tav::Result r = d->write(d->context, d->buffer, count);
  if (r != tav::kOk) {
    d->failure = r;
    info->err->msg_code = JERR_FILE_WRITE;
    (*info->err->error_exit)(reinterpret_cast<j_common_ptr>(info));
  }
}

void InitDestination(j_compress_ptr info) {
  Destination* d = DestinationOf(info);
  d->pub.next_output_byte = d->buffer;
  d->pub.free_in_buffer = kOutputStep;
}

boolean EmptyOutputBuffer(j_compress_ptr info) {
  // libjpeg asks for the whole buffer to be written, whatever free_in_buffer says.
  Put(info, kOutputStep);
  InitDestination(info);
  return TRUE;
}

void TermDestination(j_compress_ptr info) { Put(info, kOutputStep - DestinationOf(info)->pub.free_in_buffer); }

struct CompressJob {
  jpeg_compress_struct info;
  ErrorManager errors;
  Destination destination;
  const PixelRows* rows;
  uint8_t* row;
  int quality;
  bool progressive;
};

// Every libjpeg call of one encoding, under the error handler: a failure
// jumps back to the setjmp and returns false. Nothing in this frame or in
// the frames it calls needs destruction, as a long jump requires.
bool CompressUnderHandler(CompressJob* job) {
  if (setjmp(job->errors.jump) != 0) return false;
  jpeg_compress_struct* info = &job->info;
  jpeg_create_compress(info);
  info->dest = &job->destination.pub;
  info->image_width = job->rows->width();
  info->image_height = job->rows->height();
  info->input_components = 3;
  info->in_color_space = JCS_RGB;
  jpeg_set_defaults(info);
  // Forced baseline: quantizers stay 8-bit even at the lowest qualities.
  jpeg_set_quality(info, job->quality, TRUE);
  info->optimize_coding = TRUE;
  if (job->progressive) jpeg_simple_progression(info);
  jpeg_start_compress(info, TRUE);
  while (info->next_scanline < info->image_height) {
    job->rows->Row(info->next_scanline, job->row);
    JSAMPROW scanline = job->row;
    jpeg_write_scanlines(info, &scanline, 1);
  }
  jpeg_finish_compress(info);
  return true;
}

struct DecompressJob {
  jpeg_decompress_struct info;
  ErrorManager errors;
  const uint8_t* data;
  size_t size;
  uint8_t* rgb;  // output_width x output_height x 3
};

bool ReadHeaderUnderHandler(DecompressJob* job) {
  if (setjmp(job->errors.jump) != 0) return false;
  jpeg_create_decompress(&job->info);
  jpeg_mem_src(&job->info, job->data, static_cast<unsigned long>(job->size));
  jpeg_read_header(&job->info, TRUE);
  job->info.out_color_space = JCS_RGB;
  jpeg_calc_output_dimensions(&job->info);
  return true;
}

bool DecompressUnderHandler(DecompressJob* job) {
  if (setjmp(job->errors.jump) != 0) return false;
  jpeg_decompress_struct* info = &job->info;
  jpeg_start_decompress(info);
  const size_t stride = size_t{info->output_width} * 3;
  while (info->output_scanline < info->output_height) {
    JSAMPROW scanline = job->rgb + stride * info->output_scanline;
    jpeg_read_scanlines(info, &scanline, 1);
  }
  jpeg_finish_decompress(info);
  return true;
}

// The libjpeg objects are destroyed on every path; destroying one that was
// never created (its memory manager still null) is harmless.
struct CompressGuard {
  CompressJob job{};
  ~CompressGuard() { jpeg_destroy_compress(&job.info); }
};

struct DecompressGuard {
  DecompressJob job{};
  ~DecompressGuard() { jpeg_destroy_decompress(&job.info); }
};

}  // namespace

tav::Result DecodeJpeg(const uint8_t* data, size_t size, JpegImage* out, std::string* error) {
  if (error != nullptr) error->clear();
  if (out == nullptr || (data == nullptr && size != 0)) return tav::kErrBadParameter;
  *out = JpegImage{};
  DecompressGuard guard;
  DecompressJob& job = guard.job;
  InstallErrors(&job.errors, &job.info.err);
  job.data = data;
  job.size = size;
  if (!ReadHeaderUnderHandler(&job)) {
    SetError(error, "not a JPEG file: ", job.errors.message);
    return ResultOf(job.errors);
  }
  const uint64_t pixels = uint64_t{job.info.output_width} * job.info.output_height;
  if (pixels > kMaxJpegPixels) {
    SetError(error, [&] {
      return "a JPEG image of " + std::to_string(job.info.output_width) + " x " +
             std::to_string(job.info.output_height) + " pixels is larger than this reader accepts";
    });
    return tav::kErrBadData;
  }
  if (job.info.output_components != 3) {
    SetError(error, "a JPEG image whose colours do not convert to RGB");
    return tav::kErrBadData;
  }
  try {
    out->rgb.resize(pixels * 3);
  } catch (...) {
    SetError(error, "no memory for the JPEG image's pixels");
    return tav::kErrOutOfMemory;
  }
  job.rgb = out->rgb.data();
  const bool decoded = DecompressUnderHandler(&job);
  if (!decoded || job.errors.warned) {
    SetError(error, "damaged JPEG data: ", job.errors.message);
    out->rgb = std::vector<uint8_t>();
    return decoded ? tav::kErrBadData : ResultOf(job.errors);
  }
  out->width = job.info.output_width;
  out->height = job.info.output_height;
  out->progressive = job.info.progressive_mode != 0;
  return tav::kOk;
}

tav::Result EncodeJpeg(const PixelRows& rows, const JpegOptions& options, JpegWriteFn write, void* context,
                       std::string* error) {
  if (error != nullptr) error->clear();
  if (write == nullptr) return tav::kErrBadParameter;
  std::vector<uint8_t> buffer;
  std::vector<uint8_t> row;
  try {
    buffer.resize(kOutputStep);
    row.resize(size_t{rows.width()} * 3);
  } catch (...) {
    SetError(error, "no memory for JPEG encoding");
    return tav::kErrOutOfMemory;
  }
  CompressGuard guard;
  CompressJob& job = guard.job;
  InstallErrors(&job.errors, &job.info.err);
  job.destination.pub.init_destination = InitDestination;
  job.destination.pub.empty_output_buffer = EmptyOutputBuffer;
  job.destination.pub.term_destination = TermDestination;
  job.destination.write = write;
  job.destination.context = context;
  job.destination.buffer = buffer.data();
  job.destination.failure = tav::kOk;
  job.rows = &rows;
  job.row = row.data();
  job.quality = std::clamp(options.quality, 0, 100);
  job.progressive = options.progressive;
  if (CompressUnderHandler(&job)) return tav::kOk;
  if (job.destination.failure != tav::kOk) {
    SetError(error, "the JPEG data could not be written");
    return job.destination.failure;
  }
  SetError(error, "JPEG encoding failed: ", job.errors.message);
  return ResultOf(job.errors);
}

}  // namespace hostkit
