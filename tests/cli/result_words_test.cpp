// The words a failure's result code is printed with. A run whose data area
// passes 2 GiB costs gigabytes of real bytes, so the line it ends with is
// checked here, from the code the module returns for it.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "cli_support.h"

namespace zorb::cli {
namespace {

TEST(ResultWords, ADataAreaPast2GiBIsNamedByItsLimit) {
  EXPECT_EQ(WithResult("compressing big.pkmv into big.zorb failed", tav::kErrDataAreaFull),
            "compressing big.pkmv into big.zorb failed: the container would pass 2 GiB of "
            "compressed data, which its chunk map cannot address");
}

// Every code the module and the host declare has words of its own.
TEST(ResultWords, EveryDeclaredCodeHasItsOwnWords) {
  const tav::Result codes[] = {
      tav::kErrOutOfMemory,       tav::kErrModuleInUse,   tav::kErrBadParameter,   tav::kErrClassNotFound,
      tav::kErrNotFound,          tav::kErrBadData,       tav::kErrFileIo,         tav::kErrStreamNotOpen,
      tav::kErrStreamAlreadyOpen, tav::kErrStreamBadMode, tav::kErrEndOfStream,    tav::kErrStreamNoAccess,
      tav::kErrCompressDone,      tav::kErrNotHandled,    tav::kErrEmpty,          tav::kErrCancelled,
      tav::kErrLoadOrder,         tav::kErrSourceTooOld,  tav::kErrHeaderOverflow, tav::kErrDataAreaFull,
  };
  const std::string unknown = ResultMeaning(0x12345);
  std::set<std::string> seen;
  for (const tav::Result r : codes) {
    SCOPED_TRACE(tav::ResultName(r));
    EXPECT_NE(std::string(tav::ResultName(r)), "unknown result");
    EXPECT_NE(ResultMeaning(r), unknown);
    EXPECT_TRUE(seen.insert(ResultMeaning(r)).second);
  }
}

}  // namespace
}  // namespace zorb::cli
