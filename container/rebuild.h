// What a movie rebuilt from a container keeps of the two structures that
// name other chunks: the key table and the cast list, each without what the
// container does not hold. `zorb expand` and the fuzz targets share it, so
// the rule is written once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "hostkit/movie/movie_format.h"

namespace container {

// Whether the container holds the chunk of an index.
using HeldFn = std::function<bool(int32_t index)>;
// The bytes of a held chunk; false when they cannot be had.
using HeldBytesFn = std::function<bool(int32_t index, std::vector<uint8_t>* bytes)>;

// The key table without the entries whose child is not held. False with
// `problem` when the table cannot be decoded.
bool KeepHeldKeyEntries(hostkit::ByteOrder order, const HeldFn& held, std::vector<uint8_t>* keyTable,
                        std::string* problem);

// The cast list without the libraries the container does not hold whole: a
// library stays when its "CAS*" is held and so is every member record that
// names. (A "CAS*" may be held only because a member of the run's library
// owns it; its own members are not in the container.)
bool KeepHeldCastLibraries(hostkit::ByteOrder order, const HeldFn& held, const HeldBytesFn& bytesOf,
                           std::vector<uint8_t>* castList, std::string* problem);

}  // namespace container
