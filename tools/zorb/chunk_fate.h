// What compressing did to a chunk, told the same way by `compress -v` and
// by `report`: where it went, by which compressor, and what became of a
// bitmap.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "container/container.h"
#include "hostkit/movie/movie.h"

namespace zorb::cli {

// Each chunk index's owning member, found in one pass over the members;
// null for a chunk no member owns.
std::vector<const hostkit::Member*> OwnersOf(const hostkit::Movie& movie);

// Why a bitmap stayed one: the member's settings the module goes by, read
// back from the movie.
std::string WhyBitmapStayed(const hostkit::Movie& movie, const hostkit::Member* owner);

// Where a listed chunk went: "in the initial load segment", "listed, not
// written", "stored as is", "by no listed compressor", or the name of the
// compressor that compressed it.
std::string WhereItWent(const container::Container& c, const container::MapEntry& e, container::Placement placement);

// For a bitmap ("BITD" in the movie), "became a JPEG ("ediM")" or "stayed a
// bitmap: <why>"; "" for any other chunk.
std::string WhatBecameOfIt(const hostkit::Movie& movie, const std::vector<const hostkit::Member*>& owners,
                           const container::MapEntry& e);

}  // namespace zorb::cli
