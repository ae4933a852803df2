// The outcome of a reader operation: a result code and, on failure, one line
// saying what is wrong and where ("ABMP: entry count 900 needs more bytes than
// the map body holds").
#pragma once

#include <string>
#include <utility>

#include "module/host/tav_types.h"

namespace container {

struct Status {
  // kOk; kErrBadData for a damaged container or package; kErrFileIo when the
  // bytes cannot be read; kErrBadParameter for a call that makes no sense
  // (a chunk the map does not list).
  tav::Result code = tav::kOk;
  std::string message;

  bool ok() const { return code == tav::kOk; }
  explicit operator bool() const { return ok(); }

  static Status Ok() { return {}; }
  static Status BadData(std::string message) { return {tav::kErrBadData, std::move(message)}; }
  static Status FileIo(std::string message) { return {tav::kErrFileIo, std::move(message)}; }
  static Status BadParameter(std::string message) { return {tav::kErrBadParameter, std::move(message)}; }

  // The same failure with `where` in front ("chunk 12: " + message).
  Status In(const std::string& where) const { return ok() ? *this : Status{code, where + ": " + message}; }
};

}  // namespace container
