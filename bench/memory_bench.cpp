// Peak memory of the readers on hostile files: the built zorb runs inspect,
// verify, expand and unpack on containers and packages whose sizes lie (a
// few megabytes of noise claiming gigabytes), on valid bombs (a few
// megabytes that expand to gigabytes) and on maps out of all proportion,
// and the table shows each run's exit, peak resident memory and time. Every
// run must stay under 64 MiB; the benchmark fails when one does not.
//
//   zorb_memory_bench [--bomb-mib N] [--dir DIR] [--zorb PATH]
//
// N is the size a chunk bomb expands to (default 4095, the most a movie file
// holds); a package input expands to at most 2 GiB - 1. The files are made
// in DIR (default: a folder under the system's temporary folder) and
// removed at the end. PATH is the zorb to measure (default: the one built
// beside the benchmark), so that two builds can be compared.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "container/container.h"
#include "hostkit/files/file_descriptor.h"
#include "hostkit/files/whole_file.h"
#include "hostkit/movie/movie_builder.h"
#include "hostkit/movie/movie_file.h"
#include "support/field_writer.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kMiB = 1u << 20;
constexpr uint64_t kMemoryLimit = 64 * kMiB;
constexpr uint32_t kNoiseSize = 4u << 20;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "zorb_memory_bench: %s\n", what.c_str());
  std::exit(1);
}

using Writer = zorb::test::FieldWriter;

Bytes Zlib(const Bytes& in) {
  uLongf length = compressBound(static_cast<uLong>(in.size()));
  Bytes out(length);
  if (compress2(out.data(), &length, in.data(), static_cast<uLong>(in.size()), 9) != Z_OK) Die("compress2 failed");
  out.resize(length);
  return out;
}

// A zlib stream of `size` zero bytes, some 1,000 times smaller. Deflate
// forgets everything at a full flush, so every 1 MiB of zeros after one
// compresses to the same bytes: one such piece is made and repeated, then a
// final empty block and the checksum follow.
Bytes ZeroStream(uint64_t size) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) Die("deflateInit2 failed");
  Bytes zeros(kMiB, 0), piece(kMiB);
  z.next_in = zeros.data();
  z.avail_in = static_cast<uInt>(zeros.size());
  z.next_out = piece.data();
  z.avail_out = static_cast<uInt>(piece.size());
  if (deflate(&z, Z_FULL_FLUSH) != Z_OK || z.avail_in != 0) Die("deflate failed");
  piece.resize(piece.size() - z.avail_out);
  deflateEnd(&z);
  Bytes tail(kMiB, 0);
  z = z_stream{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  const auto rest = static_cast<uInt>(size % kMiB);
  z.next_in = zeros.data();
  z.avail_in = rest;
  z.next_out = tail.data();
  z.avail_out = static_cast<uInt>(tail.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) Die("deflate failed");
  tail.resize(tail.size() - z.avail_out);
  deflateEnd(&z);

  Bytes out = {0x78, 0xDA};
  for (uint64_t i = 0; i < size / kMiB; ++i) out.insert(out.end(), piece.begin(), piece.end());
  out.insert(out.end(), tail.begin(), tail.end());
  uLong adler = adler32(0, nullptr, 0);
  const uLong mib = adler32(adler32(0, nullptr, 0), zeros.data(), static_cast<uInt>(kMiB));
  for (uint64_t i = 0; i < size / kMiB; ++i) adler = adler32_combine(adler, mib, static_cast<z_off_t>(kMiB));
  adler = adler32(adler, zeros.data(), rest);
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(adler >> (8 * i)));
  return out;
}

// Bytes that are no zlib stream, from their first byte on.
Bytes Noise(uint32_t size) {
  Bytes b(size);
  uint32_t x = 0x9E3779B9;
  for (uint8_t& v : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v = static_cast<uint8_t>(x);
  }
  b[0] = 0xAB;
  return b;
}

struct Entry {
  uint32_t index, offset, compressedSize, uncompressedSize, compressorIndex;
  tav::Tag tag;
};

// A container taken apart: what the writer made, to be changed and put
// together again.
struct Parts {
  bool bigEndian = true;
  tav::Tag form = 0;
  Bytes fver, table;
  uint32_t mapCompressor = 0, mapVersion = 0;
  std::vector<Entry> entries;
  Bytes data;
  Bytes abmpBody;  // written instead of the map when not empty
  int32_t zlibCompressor = -1;
};

Parts PartsOf(const std::string& path) {
  container::Container c;
  if (const container::Status s = container::Container::OpenFile(path, &c); !s.ok()) Die(path + ": " + s.message);
  const Bytes file = hostkit::ReadWholeFile(path).bytes;
  Parts p;
  const container::Header& h = c.header();
  p.bigEndian = h.bigEndian;
  p.form = h.formType;
  const container::SectionInfo& fver = c.sections()[0];
  p.fver.assign(file.begin() + static_cast<long>(fver.bodyOffset),
                file.begin() + static_cast<long>(fver.bodyOffset + fver.length));
  Writer table(p.bigEndian);
  table.U16(static_cast<uint16_t>(c.compressors().size()));
  for (const container::Compressor& k : c.compressors()) {
    table.U32(k.id.data1).U16(k.id.data2).U16(k.id.data3);
    for (uint8_t b : k.id.data4) table.U8(b);
  }
  for (size_t i = 0; i < c.compressors().size(); ++i) {
    const container::Compressor& k = c.compressors()[i];
    table.Raw(Bytes(k.name.begin(), k.name.end())).U8(0);
    if (container::KindOf(k.id) == container::CompressorKind::kZlib) p.zlibCompressor = static_cast<int32_t>(i);
  }
  if (p.zlibCompressor < 0) Die(path + ": no zlib compressor in its table");
  p.table = table.bytes();
  p.mapCompressor = static_cast<uint32_t>(p.zlibCompressor);
  p.mapVersion = h.sourceVersionA;
  for (const container::MapEntry& e : c.entries()) {
    p.entries.push_back({static_cast<uint32_t>(e.index), static_cast<uint32_t>(e.offset), e.compressedSize,
                         e.uncompressedSize, static_cast<uint32_t>(e.compressorIndex), e.tag});
  }
  p.data.assign(file.begin() + static_cast<long>(h.dataStart), file.end());
  return p;
}

Bytes Assemble(const Parts& p) {
  Bytes abmp = p.abmpBody;
  if (abmp.empty()) {
    Writer m(p.bigEndian);
    m.Var(p.mapVersion).Var(p.entries.back().index).Var(static_cast<uint32_t>(p.entries.size()));
    for (const Entry& e : p.entries) {
      m.Var(e.index).Var(e.offset).Var(e.compressedSize).Var(e.uncompressedSize).Var(e.compressorIndex).U32(e.tag);
    }
    abmp = Writer(p.bigEndian)
               .Var(p.mapCompressor)
               .Var(static_cast<uint32_t>(m.bytes().size()))
               .Raw(Zlib(m.bytes()))
               .bytes();
  }
  const Bytes fcdr = Zlib(p.table);
  Writer w(p.bigEndian);
  w.U32(tav::MakeTag("Fver")).Var(static_cast<uint32_t>(p.fver.size())).Raw(p.fver);
  w.U32(tav::MakeTag("Fcdr")).Var(static_cast<uint32_t>(fcdr.size())).Raw(fcdr);
  w.U32(tav::MakeTag("ABMP")).Var(static_cast<uint32_t>(abmp.size())).Raw(abmp);
  w.U32(tav::MakeTag("FGEI")).U8(0);
  Writer c(p.bigEndian);
  c.U32(tav::MakeTag("RIFX")).U32(static_cast<uint32_t>(4 + w.bytes().size() + p.data.size())).U32(p.form);
  return c.Raw(w.bytes()).Raw(p.data).bytes();
}

Entry& EntryOf(Parts& p, int32_t index) {
  for (Entry& e : p.entries) {
    if (e.index == static_cast<uint32_t>(index)) return e;
  }
  Die("no entry " + std::to_string(index));
}

// Points the entry at `stored`, appended to the data area, claiming `size`.
void Restore(Parts& p, int32_t index, const Bytes& stored, uint32_t size) {
  Entry& e = EntryOf(p, index);
  // The data area again without the chunk's old bytes, the others moved up
  // over them: a reader refuses bytes that no chunk of the map covers.
  std::vector<Entry*> placed;
  for (Entry& other : p.entries) {
    if (&other != &e && other.offset != UINT32_MAX && other.compressedSize != 0) placed.push_back(&other);
  }
  std::sort(placed.begin(), placed.end(), [](const Entry* a, const Entry* b) { return a->offset < b->offset; });
  Bytes data;
  for (Entry* other : placed) {
    const auto from = p.data.begin() + static_cast<long>(other->offset);
    other->offset = static_cast<uint32_t>(data.size());
    data.insert(data.end(), from, from + static_cast<long>(other->compressedSize));
  }
  p.data = std::move(data);
  e.offset = static_cast<uint32_t>(p.data.size());
  e.compressedSize = static_cast<uint32_t>(stored.size());
  e.uncompressedSize = size;
  e.compressorIndex = static_cast<uint32_t>(p.zlibCompressor);
  p.data.insert(p.data.end(), stored.begin(), stored.end());
}

Bytes Package(const Bytes& stored, uint32_t size) {
  const auto n = static_cast<uint32_t>(stored.size());
  Writer w(true);
  w.U32(tav::MakeTag("RIFF")).U32(40 + n).U32(tav::MakeTag("Plux")).U32(tav::MakeTag("FILE")).U32(28 + n);
  w.U32(28).U32(0).U32(0).U32(size).U32(0).U32(n).U32(0);
  return w.Raw(stored).bytes();
}

void WriteFile(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) Die(path.string() + ": cannot be written");
}

// A movie of one member whose "XMED" holds `size` zero bytes, written with
// its zeros as holes, so a movie of gigabytes takes no disk.
std::string WriteMovie(const fs::path& path, uint32_t size) {
  const auto zeros = [](uint32_t, uint8_t* dest, uint32_t n) { std::memset(dest, 0, n); };
  hostkit::MovieBuilder b;
  const auto m = b.AddMember(b.AddCastLib("Bombs", 2000), hostkit::MemberType::kOther);
  b.AddMemberChunk(m, "XMED", std::make_shared<hostkit::GeneratedSource>(size, zeros));
  b.SetScoreOrder({m});
  std::string error;
  const auto movie = b.Build(&error);
  if (movie == nullptr) Die(error);
  std::vector<hostkit::Chunk> chunks = movie->chunks();
  if (hostkit::LayOutMovieFile(movie->byteOrder(), &chunks, &error) != tav::kOk) Die(error);
  const std::shared_ptr<hostkit::ChunkSource> imageSource = chunks[0].source();
  hostkit::ByteSource& image = *imageSource;
  hostkit::FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  Bytes head;
  hostkit::Put32(head, movie->byteOrder(), hostkit::kTagFileHeader);
  hostkit::Put32(head, movie->byteOrder(), static_cast<uint32_t>(image.size()));
  if (!fd.valid() || ::write(fd.get(), head.data(), head.size()) != 8) Die(path.string() + ": cannot be written");
  Bytes block(kMiB);
  for (uint64_t at = 0; at < image.size(); at += block.size()) {
    const auto n = static_cast<size_t>(std::min<uint64_t>(block.size(), image.size() - at));
    if (image.Read(at, block.data(), n) != tav::kOk) Die("movie image unreadable");
    if (std::all_of(block.begin(), block.begin() + static_cast<long>(n), [](uint8_t v) { return v == 0; })) continue;
    if (::pwrite(fd.get(), block.data(), n, static_cast<off_t>(8 + at)) != static_cast<ssize_t>(n)) {
      Die(path.string() + ": cannot be written");
    }
  }
  if (::ftruncate(fd.get(), static_cast<off_t>(8 + image.size())) != 0) Die(path.string() + ": cannot be sized");
  return path.string();
}

struct Run {
  int code = -1;
  uint64_t peak = 0;  // bytes
  double seconds = 0;
  std::string said;  // the last line of its output
};

std::string LastLine(const fs::path& path) {
  std::ifstream in(path);
  std::string line, last;
  while (std::getline(in, line)) {
    if (!line.empty()) last = line;
  }
  return last;
}

// Runs a command with its output in `out`, and prints its exit code and
// peak resident memory (KiB). A child's peak counts what its parent held at
// the fork, so the readers are started from this small process, exec'd
// afresh, never from the benchmark that holds the files it made.
int Launch(char** argv) {
  const char* out = argv[0];
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (std::freopen(out, "w", stdout) == nullptr || ::dup2(STDOUT_FILENO, STDERR_FILENO) < 0) ::_exit(127);
    ::execv(argv[1], argv + 1);
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::printf("%d %ld\n", code, usage.ru_maxrss);
  return 0;
}

std::string zorbBinary = ZORB_BINARY;

Run Zorb(const fs::path& dir, std::vector<std::string> args) {
  const fs::path out = dir / "run.out";
  const fs::path measured = dir / "run.measured";
  args.insert(args.begin(), {"/proc/self/exe", "--launch", out.string(), zorbBinary});
  std::fflush(stdout);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (std::freopen(measured.c_str(), "w", stdout) == nullptr) ::_exit(127);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  Run r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  long peakKiB = 0;
  std::ifstream(measured) >> r.code >> peakKiB;
  r.peak = static_cast<uint64_t>(peakKiB) * 1024;
  r.said = LastLine(out);
  return r;
}

struct Case {
  std::string what;
  std::vector<std::string> args;
  int expectedCode;
  std::string removeAfter;  // an output to delete once measured
};

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "--launch") == 0) return Launch(argv + 2);
  uint64_t bombMiB = 4095;
  fs::path dir = fs::temp_directory_path() / ("zorb-memory-bench-" + std::to_string(::getpid()));
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--bomb-mib" && i + 1 < argc) {
      bombMiB = std::stoull(argv[++i]);
    } else if (a == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (a == "--zorb" && i + 1 < argc) {
      zorbBinary = argv[++i];
    } else {
      Die("usage: zorb_memory_bench [--bomb-mib N] [--dir DIR] [--zorb PATH]");
    }
  }
  if (bombMiB == 0 || bombMiB > 4095) Die("--bomb-mib: 1 to 4095");
  fs::create_directories(dir);
  const auto path = [&](const char* name) { return (dir / name).string(); };
  const auto bombSize = static_cast<uint32_t>(bombMiB * kMiB);
  const uint32_t inputSize = std::min<uint32_t>(bombSize, INT32_MAX);
  std::printf("making the files in %s (chunk bombs of %llu MiB)...\n", dir.c_str(),
              static_cast<unsigned long long>(bombMiB));

  // The small movie, compressed by zorb, is what every container is made
  // from; its "XMED" is chunk `xmed`.
  const std::string small = WriteMovie(path("small.pkmv"), 4096);
  if (Zorb(dir, {"compress", small, "-o", path("small.zorb"), "-q", "--no-progress"}).code != 0) {
    Die("zorb compress failed: " + LastLine(dir / "run.out"));
  }
  const Parts base = PartsOf(path("small.zorb"));
  int32_t xmed = -1;
  for (const Entry& e : base.entries) {
    if (e.tag == tav::MakeTag("XMED")) xmed = static_cast<int32_t>(e.index);
  }
  const Bytes noise = Noise(kNoiseSize);
  {
    Parts p = base;
    p.abmpBody = Writer(p.bigEndian).Var(p.mapCompressor).Var(4100000000u).Raw(noise).bytes();
    WriteFile(path("lying-map.zorb"), Assemble(p));
  }
  {
    Parts p = base;
    Restore(p, xmed, noise, 4000000000u);
    WriteFile(path("lying-chunk.zorb"), Assemble(p));
  }
  const std::string bombMovie = WriteMovie(path("bomb.pkmv"), bombSize);
  {
    Parts p = base;
    Restore(p, xmed, ZeroStream(bombSize), bombSize);
    WriteFile(path("bomb.zorb"), Assemble(p));
  }
  for (const uint32_t index : {2147483646u, 20000000u, 2147483647u}) {
    Parts p = base;
    p.entries.push_back({index, 0, 0, 0, 0, tav::MakeTag("QQQQ")});
    Restore(p, static_cast<int32_t>(index), Zlib({1, 2, 3, 4}), 4);
    WriteFile(path(("index-" + std::to_string(index) + ".zorb").c_str()), Assemble(p));
  }
  WriteFile(path("lying.plux"), Package(noise, 4000000000u));
  WriteFile(path("bomb.plux"), Package(ZeroStream(inputSize), inputSize));

  const Case cases[] = {
      {"map of 4 MB noise claiming 4.1 GB", {"inspect", path("lying-map.zorb")}, 1, ""},
      {"chunk of 4 MB noise claiming 4 GB", {"inspect", path("lying-chunk.zorb")}, 0, ""},
      {"", {"verify", small, path("lying-chunk.zorb")}, 1, ""},
      {"", {"expand", path("lying-chunk.zorb"), "-o", path("out.pkmv"), "-f"}, 1, path("out.pkmv")},
      {"chunk bomb (valid)", {"inspect", path("bomb.zorb")}, 0, ""},
      {"", {"verify", bombMovie, path("bomb.zorb")}, 0, ""},
      {"", {"expand", path("bomb.zorb"), "-o", path("out.pkmv"), "-f"}, 0, path("out.pkmv")},
      {"input of 4 MB noise claiming 4 GB", {"unpack", path("lying.plux"), "-o", path("out"), "-f"}, 1, path("out")},
      {"input bomb (valid)", {"unpack", path("bomb.plux"), "-o", path("out"), "-f"}, 0, path("out")},
      {"chunk at index 2^31 - 2", {"expand", path("index-2147483646.zorb"), "-o", path("out.pkmv"), "-f"}, 1, ""},
      {"chunk at index 20,000,000", {"expand", path("index-20000000.zorb"), "-o", path("out.pkmv"), "-f"}, 1, ""},
      {"chunk at index 2^31 - 1", {"verify", small, path("index-2147483647.zorb")}, 1, ""},
  };
  std::printf("\n%-36s %-8s %8s %6s %9s  %s\n", "file", "command", "size", "exit", "peak RSS", "seconds, last line");
  bool within = true;
  for (const Case& c : cases) {
    const std::string file = c.args[1 + (c.args[0] == "verify" ? 1 : 0)];
    const Run r = Zorb(dir, c.args);
    const bool ok = r.peak < kMemoryLimit && r.code == c.expectedCode;
    within = within && ok;
    std::printf("%-36s %-8s %7.1fM %6d %7.1f MiB  %.2f s, %s%s\n", c.what.c_str(), c.args[0].c_str(),
                static_cast<double>(fs::file_size(file)) / kMiB, r.code, static_cast<double>(r.peak) / kMiB, r.seconds,
                r.said.substr(0, 100).c_str(), ok ? "" : "  <-- over budget or wrong exit");
    if (!c.removeAfter.empty()) fs::remove_all(c.removeAfter);
  }
  fs::remove_all(dir);
  std::printf("\n%s: every run %s 64 MiB\n", within ? "ok" : "FAILED", within ? "under" : "should stay under");
  return within ? 0 : 1;
}
