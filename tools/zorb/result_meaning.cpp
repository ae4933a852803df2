// What the module's and the host's result codes mean, in the words the
// command line prints them with; kept apart so that tests can check the
// words without the rest of the command line.
#include "cli_support.h"

namespace zorb::cli {

// The text is what, a colon and the meaning: "a.zorb" with tav::kErrBadData gives "a.zorb: the
// data is damaged or not what was expected". The numeric code is not printed, so two codes that
// share a meaning cannot be told apart in the output.
std::string WithResult(const std::string& what, tav::Result result) { return what + ": " + ResultMeaning(result); }

// Each return is a string literal, so the pointer is never null, stays valid for the whole run and
// must not be freed. The phrases start in lower case and have no full stop because WithResult puts
// them after a colon.
const char* ResultMeaning(tav::Result result) {
  switch (result) {
    case tav::kOk:
      return "success";
    case tav::kErrOutOfMemory:
      return "memory ran out";
    case tav::kErrModuleInUse:
      return "objects of the module are still alive";
    case tav::kErrBadParameter:
      return "a call was given a value it does not take";
    case tav::kErrClassNotFound:
      return "the module offers no such class";
    case tav::kErrNotFound:
      return "a member, property or service that was asked for does not exist";
    case tav::kErrBadData:
      return "the data is damaged or not what was expected";
    case tav::kErrFileIo:
      return "a file could not be read or written";
    case tav::kErrStreamNotOpen:
      return "a stream was used while closed";
    case tav::kErrStreamAlreadyOpen:
      return "a stream was opened twice";
    case tav::kErrStreamBadMode:
      return "a stream was used in a way its mode does not allow";
    case tav::kErrEndOfStream:
      return "a read ran past the end of the data";
    case tav::kErrStreamNoAccess:
      return "a stream could not be opened";
    case tav::kErrCompressDone:
      return "a compressor asked to be finished";
    case tav::kErrNotHandled:
      return "a compressor declined the data";
    case tav::kErrEmpty:
      return "a cast library has no members";
    case tav::kErrCancelled:
      return "the run was cancelled";
    case tav::kErrLoadOrder:
      return "the load order cannot be made: the movie has no score order, or a member names a chunk it lacks";
    case tav::kErrSourceTooOld:
      return "the movie's version is below 1951, the oldest the module takes";
    case tav::kErrHeaderOverflow:
      return "the container's header outgrew the room kept for it";
    case tav::kErrDataAreaFull:
      return "the container would pass 2 GiB of compressed data, which its chunk map cannot address";
    // A code added to tav::Result without a case here still compiles and is reported with this
    // text, so give each new code its own case.
    default:
      return "a code the module and the host do not define";
  }
}

}  // namespace zorb::cli
