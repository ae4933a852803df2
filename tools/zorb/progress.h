// Progress on standard error while a run goes on.
#pragma once

#include <chrono>
#include <cstdint>

#include "hostkit/files/file_stream.h"
#include "hostkit/object.h"

namespace zorb::cli {

enum class ProgressStyle { kNone, kBar, kLines };

// A bar when standard error is a terminal, percentage lines otherwise,
// nothing when quiet.
ProgressStyle ChooseProgressStyle(bool quiet, bool noProgress);

// The module reports through a plain function, so the one progress display
// of the process is global.
//
// The module reports after each chunk; a large chunk takes long, so between
// its reports the display follows the output as it grows (Written), at the
// rate of reported progress per output byte seen so far (one byte read per
// byte written before there is any), never going back and stopping short of
// 100% until Finish.
// On a terminal: a bar, the bytes read of the total and the rate, redrawn a
// few times a second. Elsewhere: a line at most every 2 seconds, and a last
// one at 100%.
class Progress {
 public:
  // `totalBytes`: the bytes the run reads, which the display counts in.
  static void Start(ProgressStyle style, const char* label, uint64_t totalBytes);
  // Whether a display is on (Start with a style other than kNone, and no
  // Finish since).
  static bool Active();
  // The callback handed to the module.
  static int32_t Report(int32_t done, int32_t total);
  // The output has grown to `bytes`.
  static void Written(uint64_t bytes);
  // For a run the host does itself: `bytes` of the total are done.
  static void Done(uint64_t bytes);
  // Ends the display: when the run `completed`, it shows 100% first.
  static void Finish(bool completed);
};

// The output stream handed to the module: every call goes to the file
// stream, and each write tells Progress how far the output reaches.
class ProgressStream final : public hostkit::Object<tav::HostOutputStream> {
 public:
  // With a reference of its own to `file`, and one for the caller.
  static ProgressStream* New(hostkit::FileStream* file);

  tav::Result Open(int32_t mode, uint32_t option) override { return file_->Open(mode, option); }
  tav::Result Close() override { return file_->Close(); }
  tav::Result Read(void* buffer, uint32_t count, uint32_t* got) override { return file_->Read(buffer, count, got); }
  tav::Result Peek(void* buffer, uint32_t count, uint32_t* got) override { return file_->Peek(buffer, count, got); }
  tav::Result Write(const void* buffer, uint32_t count, uint32_t* written) override;
  tav::Result GetPosition(uint32_t* position) override { return file_->GetPosition(position); }
  tav::Result SetPosition(uint32_t position) override { return file_->SetPosition(position); }
  tav::Result GetSize(uint32_t* size) override { return file_->GetSize(size); }
  tav::Result Flush() override { return file_->Flush(); }
  tav::Result GetModes(int32_t* mode, uint32_t* option) override { return file_->GetModes(mode, option); }
  tav::Result Seek(int32_t offset, int32_t origin) override { return file_->Seek(offset, origin); }
  tav::Result SetSize(uint32_t size) override { return file_->SetSize(size); }

 private:
  explicit ProgressStream(hostkit::FileStream* file);
  ~ProgressStream() override;

  hostkit::FileStream* file_;
  uint64_t reach_ = 0;  // the furthest end of a write so far
};

}  // namespace zorb::cli
