// The host's file object over a path on disk.
#pragma once

#include <string>

#include "hostkit/memory/accounting.h"
#include "hostkit/object.h"
#include "module/host/host_movie.h"

namespace hostkit {

class PathFile final : public Object<tav::HostFile> {
 public:
  // A file object for `path`, with one reference for the caller; null when
  // memory runs out. The streams it hands out count their faults in `faults`.
  static PathFile* New(Accounting& accounting, FaultPlan& faults, std::string path);

  // 1 when something (file or folder) is at the path, else 0.
  int32_t Exists() override;
  // 1 when the path is a folder, else 0.
  int32_t IsFolder() override;
  // Makes the existing file `size` bytes long (0 empties it); kErrFileIo
  // when it is missing or cannot be changed, kErrBadParameter for a negative
  // size.
  tav::Result Truncate(int32_t size) override;
  // Creates an empty file when none is there; an existing file is left as
  // it is. kErrFileIo on failure.
  tav::Result Create() override;
  // A new FileStream over the path (closed; the file is opened on the
  // stream's first Open), with one reference for the caller. The stream
  // lives on its own: releasing this object does not end it. Flags must be 0.
  tav::Result GetStream(int32_t flags, tav::ITavStream** stream) override;
  // Removes the file; kErrFileIo when it cannot. A stream still open on it
  // keeps working on the removed file.
  tav::Result Delete() override;

  const std::string& path() const { return path_; }

 private:
  PathFile(Accounting& accounting, FaultPlan& faults, std::string path)
      : Object(accounting), faults_(faults), path_(std::move(path)) {}
  ~PathFile() override = default;

  FaultPlan& faults_;
  std::string path_;
};

}  // namespace hostkit
