// Writes the seed corpora of the fuzz targets: a few small movie files made
// with the builder, and the containers the real module makes of them.
//
//   zorb_fuzz_seeds OUT_DIR [MODULE]
//
// writes OUT_DIR/movie/*.pkmv and OUT_DIR/container/*.zorb. The seeds are
// committed; run this again only when the formats change.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "hostkit/files/byte_stream.h"
#include "hostkit/host.h"
#include "hostkit/movie/movie_builder.h"
#include "hostkit/movie/movie_file.h"
#include "hostkit/movie_access/movie_access.h"
#include "support/module_host.h"

namespace {

using hostkit::ByteOrder;
using hostkit::MemberType;
using hostkit::MovieBuilder;
using hostkit::Property;
using hostkit::Str;
using hostkit::Sym;
using Bytes = std::vector<uint8_t>;

// Bytes that compress somewhat and differ from seed to seed.
Bytes Pattern(size_t n, uint32_t seed) {
  Bytes bytes(n);
  uint32_t state = seed;
  for (size_t i = 0; i < n; ++i) {
    state = state * 1103515245u + 12345u;
    bytes[i] = static_cast<uint8_t>(i / 5 + ((state >> 16) & 7));
  }
  return bytes;
}

// A 32-bit bitmap's rows: A, R, G, B per pixel, rows padded to even sizes.
Bytes Pixels32(int width, int height) {
  Bytes bytes;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      bytes.insert(bytes.end(), {0xFF, static_cast<uint8_t>(x * 40), static_cast<uint8_t>(y * 60), 0x80});
    }
  }
  return bytes;
}

struct Seed {
  std::string name;
  std::shared_ptr<const hostkit::Movie> movie;
  int32_t castLib;  // a cast-library container of this library too; 0: none
};

std::shared_ptr<const hostkit::Movie> Built(const MovieBuilder& b) {
  std::string error;
  auto movie = b.Build(&error);
  if (movie == nullptr) std::fprintf(stderr, "a seed movie cannot be built: %s\n", error.c_str());
  return movie;
}

// Two libraries, members of each type, a bitmap to recompress, a sound, an
// empty slot, an unused index, a chunk no table names and a score order.
std::shared_ptr<const hostkit::Movie> Mixed(ByteOrder order) {
  MovieBuilder b(order);
  b.SetConfig(Property("movieImageCompression", Sym{"Jpeg"}));
  b.SetConfig(Property("movieimageQuality", 60));
  const int32_t internal = b.AddCastLib("Internal", 2000);
  const int32_t shared = b.AddCastLib("Shared", 1990);
  const tav::MemberRef bitmap = b.AddMember(
      internal, MemberType::kBitmap,
      {{"width", 4}, {"height", 3}, {"depth", 32}, {"name", Str{"tile"}}, {"imageCompression", Sym{"Jpeg"}}});
  b.AddMemberChunk(bitmap, "BITD", Pixels32(4, 3));
  const tav::MemberRef sound = b.AddMember(internal, MemberType::kSound, {{"name", Str{"beep"}}});
  Bytes snd = {0x00, 0x00, 0x1F, 0x40, 0x00, 0x01, 0x00, 0x08};
  const Bytes samples = Pattern(41, 3);
  snd.insert(snd.end(), samples.begin(), samples.end());
  b.AddMemberChunk(sound, "snd ", snd);
  b.SkipIndices(1);
  const tav::MemberRef text = b.AddMemberAt(shared, 3, MemberType::kText);
  b.AddMemberChunk(text, "STXT", Pattern(77, 4));
  b.AddMemberChunk(text, "RTE0", Bytes{});
  const tav::MemberRef media = b.AddMember(shared, MemberType::kOther, {{"mediaFormat", Sym{"kTavCfFormat_MPEG4"}}});
  b.AddMemberChunk(media, "ediM", Pattern(300, 5));
  b.ShareChunk(media, b.AddMemberChunk(text, "FXmp", Pattern(9, 6)));
  b.AddChunk("junk", Pattern(3, 7));
  b.AddChunk("Thum");
  b.SetScoreOrder({media, bitmap, text, sound});
  return Built(b);
}

// The least a movie the module compresses holds: no cast library, an empty
// score order.
std::shared_ptr<const hostkit::Movie> Empty(ByteOrder order) {
  MovieBuilder b(order);
  b.SetScoreOrder({});
  return Built(b);
}

// One member owning the most chunks it may, of odd sizes, behind a run of
// unused indices.
std::shared_ptr<const hostkit::Movie> Full(ByteOrder order) {
  MovieBuilder b(order);
  const int32_t lib = b.AddCastLib("Only", 2000);
  b.SkipIndices(3);
  const tav::MemberRef script = b.AddMember(lib, MemberType::kScript, {{"name", Str{"go"}}});
  const char tags[][5] = {"Lscr", "Lnam", "Lctx", "ZZZZ", "FXmp", "CLUT"};
  uint32_t seed = 10;
  for (const auto& tag : tags) {
    b.AddMemberChunk(script, tag, Pattern(seed * 3 + 1, seed));
    ++seed;
  }
  b.SetScoreOrder({script});
  return Built(b);
}

bool WriteBytes(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) std::fprintf(stderr, "%s: cannot be written\n", path.c_str());
  return static_cast<bool>(out);
}

int32_t NoProgress(int32_t, int32_t) { return 0; }

// The module's container of the movie, or of one of its cast libraries.
tav::Result Compress(hostkit::Host& host, tav::ITavPlenkFileCompress& compress,
                     const std::shared_ptr<const hostkit::Movie>& movie, int32_t castLib, Bytes* out) {
  tav::Ref<tav::HostMovie> movieObject;
  if (const tav::Result r = hostkit::OpenMovie(host, movie, movieObject.put()); r != tav::kOk) return r;
  tav::Ref<tav::HostCastLib> lib;
  if (castLib != 0) {
    if (const tav::Result r = hostkit::OpenCastLib(movieObject.get(), castLib, lib.put()); r != tav::kOk) return r;
  }
  tav::Ref<hostkit::ByteStream> output(hostkit::ByteStream::New(host.accounting(), host.faults()));
  if (!output) return tav::kErrOutOfMemory;
  if (const tav::Result r = output->Open(tav::kStreamModeReadWrite, tav::kOpenOptionStream); r != tav::kOk) return r;
  const tav::Result r = lib ? compress.CompressCast(movieObject.get(), lib.get(), output.get(), NoProgress)
                            : compress.CompressMovie(movieObject.get(), output.get(), NoProgress);
  *out = output->data();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s OUT_DIR [MODULE]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path root = argv[1];
  const std::string modulePath = argc == 3 ? argv[2] : zorb::test::kBuiltModulePath;
  std::filesystem::create_directories(root / "movie");
  std::filesystem::create_directories(root / "container");

  const std::vector<Seed> seeds = {
      {"mixed-big", Mixed(ByteOrder::kBig), 2},
      {"mixed-little", Mixed(ByteOrder::kLittle), 1},
      {"empty-big", Empty(ByteOrder::kBig), 0},
      {"full-little", Full(ByteOrder::kLittle), 0},
  };
  hostkit::Host host;
  int status = 0;
  {
    std::unique_ptr<hostkit::LoadedModule> module;
    tav::Ref<tav::ITavPlenkFileCompress> compress;
    if (zorb::test::LoadModule(host, &module, zorb::test::Plugins::kStandard, modulePath) != tav::kOk ||
        host.CreateProvider(compress.put()) != tav::kOk) {
      std::fprintf(stderr, "%s: the module cannot be loaded\n", modulePath.c_str());
      return 1;
    }
    for (const Seed& seed : seeds) {
      if (seed.movie == nullptr) return 1;
      std::string error;
      const std::filesystem::path moviePath = root / "movie" / (seed.name + ".pkmv");
      if (hostkit::WriteMovieFile(*seed.movie, moviePath.string(), &error) != tav::kOk) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
      }
      std::vector<int32_t> runs = {0};
      if (seed.castLib != 0) runs.push_back(seed.castLib);
      for (const int32_t castLib : runs) {
        Bytes container;
        if (const tav::Result r = Compress(host, *compress.get(), seed.movie, castLib, &container); r != tav::kOk) {
          std::fprintf(stderr, "%s: cannot be compressed (%s)\n", seed.name.c_str(), tav::ResultName(r));
          status = 1;
          continue;
        }
        const std::string name = seed.name + (castLib != 0 ? "-cast" + std::to_string(castLib) : "") + ".zorb";
        if (!WriteBytes(root / "container" / name, container)) status = 1;
      }
    }
  }
  if (const std::string leaks = host.LeakReport(); !leaks.empty()) {
    std::fprintf(stderr, "leaked: %s\n", leaks.c_str());
    status = 1;
  }
  return status;
}
