// The public operations, run setup and teardown, the version check and the
// making of memory streams.
#include <cstring>

#include "module/object/class_id.h"
#include "module/run/file_compress.h"
#include "module/stream/stream_table.h"

namespace zorb {

namespace {

constexpr int32_t kMinimumSourceVersion = 1951;

// Every object a run holds a reference on, with where it comes from: one
// list for BeginRun to acquire and check and for EndRun to give back. A
// service is asked of the object's HostCallback, the format registry is
// created from the media-format class, and the caller's objects are retained.
// A field's identifier is its interface's, except for the two required
// services, which are plain ITavUnknown pointers known by their identifier.
enum class Held { kService, kMediaFormat, kCallers };

// In the order EndRun gives them back, which a host may rely on (a movie
// access service that still needs its source, say): the source and its cast
// library go before the movie access service, the progress monitor last.
template <class Visit>
void ForEachHeld(RunState& s, Visit visit) {
  visit(s.handles, Held::kService, nullptr);
  visit(s.values, Held::kService, nullptr);
  visit(s.requiredService2, Held::kService, &kIID_RequiredService2);
  visit(s.source, Held::kCallers, nullptr);
  visit(s.castLib, Held::kCallers, nullptr);
  visit(s.movieAccess, Held::kService, nullptr);
  visit(s.requiredService1, Held::kService, &kIID_RequiredService1);
  visit(s.formatRegistry, Held::kMediaFormat, nullptr);
  visit(s.output, Held::kCallers, nullptr);
  visit(s.packageInput1, Held::kCallers, nullptr);
  visit(s.packageInput2, Held::kCallers, nullptr);
  visit(s.progressMonitor, Held::kService, nullptr);
}

// Asks for every service, in the list's order, then creates the format
// registry; true when each one answered. A service that does not answer
// leaves its field null, and that is what is judged: the results themselves
// are not needed.
bool AcquireServices(RunState& s, HostCallback* callback) {
  bool complete = true;
  ForEachHeld(s, [&](auto*& field, Held held, const TavId* iid) {
    if (held != Held::kService) return;
    if (iid != nullptr) {
      (void)callback->QueryInterface(*iid, reinterpret_cast<void**>(&field));
    } else {
      (void)QueryInterfaceOf(callback, &field);
    }
    complete = complete && field != nullptr;
  });
  (void)CreateInstanceOf(callback, kCLSID_MediaFormat, &s.formatRegistry);
  return complete && s.formatRegistry != nullptr;
}

void ReleaseHeld(RunState& s) {
  ForEachHeld(s, [](auto*& field, Held, const TavId*) {
    if (field == nullptr) return;
    auto* object = field;
    field = nullptr;
    object->Release();
  });
}

}  // namespace

Result ZorbFile_ITavPlenkFileCompress::CompressMovie(HostMovie* movie, ITavStream* output, ProgressCallback progress) {
  if (movie == nullptr || output == nullptr) return kErrBadParameter;
  return RunCompression(movie, nullptr, output, progress);
}

Result ZorbFile_ITavPlenkFileCompress::CompressCast(HostMovie* movie, HostCastLib* castLib, ITavStream* output,
                                                    ProgressCallback progress) {
  if (movie == nullptr || castLib == nullptr || output == nullptr) return kErrBadParameter;
  return RunCompression(movie, castLib, output, progress);
}

Result ZorbFile_ITavPlenkFileCompress::RunCompression(HostMovie* movie, HostCastLib* castLib, ITavStream* output,
                                                      ProgressCallback progress) {
  Result result = BeginRun(movie, castLib, nullptr, output, nullptr);
  if (result == kOk) {
    State().progressCallback = progress;
    result = WriteCompressedMovie();
  }
  EndRun();
  return result;
}

template <class Compress>
Result ZorbFile_ITavPlenkFileCompress::CompressToFile(HostFile* file, Compress compress) {
  if (file->Exists() != 0) {
    if (file->IsFolder() != 0) return kErrBadParameter;
    if (const Result r = file->Truncate(0); r != kOk) return r;
  } else if (const Result r = file->Create(); r != kOk) {
    return r;
  }
  Ref<ITavStream> stream;
  Result result = file->GetStream(0, stream.put());
  if (result == kOk) result = stream->Open(kStreamModeReadWrite, kOpenOptionStream);
  if (result == kOk) result = compress(stream.get());
  // The stream is released without a Close: the host's stream flushes on
  // its last release.
  // The run's failure is what the caller needs to hear; a file that cannot be
  // deleted is left as it stands.
  if (result != kOk) (void)file->Delete();
  return result;
}

Result ZorbFile_ITavPlenkFileCompress::CompressMovieToFile(HostMovie* movie, HostFile* file,
                                                           ProgressCallback progress) {
  if (movie == nullptr || file == nullptr) return kErrBadParameter;
  return CompressToFile(file, [&](ITavStream* s) { return CompressMovie(movie, s, progress); });
}

Result ZorbFile_ITavPlenkFileCompress::CompressCastToFile(HostMovie* movie, HostCastLib* castLib, HostFile* file,
                                                          ProgressCallback progress) {
  if (movie == nullptr || castLib == nullptr || file == nullptr) return kErrBadParameter;
  return CompressToFile(file, [&](ITavStream* s) { return CompressCast(movie, castLib, s, progress); });
}

Result ZorbFile_ITavPlenkFileCompress::PackagePluxFile(HostFile* file, ITavStream* output, ProgressCallback progress,
                                                       HostFile* second, const uint8_t* tag) {
  if (file == nullptr || output == nullptr || file->Exists() == 0 || file->IsFolder() != 0) return kErrBadParameter;
  Result result = BeginRun(nullptr, nullptr, file, output, second);
  if (result == kOk) {
    RunState& s = State();
    if (tag != nullptr) std::memcpy(s.packageTag, tag, sizeof s.packageTag);
    s.progressCallback = progress;
    result = WritePackage();
  }
  EndRun();
  return result;
}

Result ZorbFile_ITavPlenkFileCompress::BeginRun(HostMovie* movie, HostCastLib* castLib, HostFile* packageInput1,
                                                ITavStream* output, HostFile* packageInput2) {
  RunState& s = State();
  ClearRunState(s);

  if (!AcquireServices(s, Callback())) return kErrBadParameter;

  s.source = Retain(movie);
  s.output = Retain(output);
  s.castLib = Retain(castLib);
  if (castLib != nullptr) {
    if (const Result r = castLib->GetCastLibId(movie, &s.castLibId); r != kOk) return r;
  }
  s.packageInput1 = Retain(packageInput1);
  s.packageInput2 = Retain(packageInput2);

  const struct {
    const char* name;
    TavSymbol* symbol;
  } names[] = {
      // A run reads only version, width, height, depth, mediaFormat and the
      // image settings. The others are made too, so that a host unable to make
      // a symbol fails every run here, at setup, whatever the movie holds.
      {"version", &s.symbols.version},
      {"modified", &s.symbols.modified},
      {"pathName", &s.symbols.pathName},
      {"rowBytes", &s.symbols.rowBytes},
      {"script", &s.symbols.script},
      {"width", &s.symbols.width},
      {"height", &s.symbols.height},
      {"depth", &s.symbols.depth},
      {"paletteRef", &s.symbols.paletteRef},
      {"mediaFormat", &s.symbols.mediaFormat},
      {"imageQuality", &s.symbols.imageQuality},
      {"movieimageQuality", &s.symbols.movieimageQuality},
      {"imageCompression", &s.symbols.imageCompression},
      {"movieImageCompression", &s.symbols.movieImageCompression},
      {"MovieSetting", &s.symbols.movieSetting},
      {"Jpeg", &s.symbols.jpeg},
      {"Gif", &s.symbols.gif},
      {"Standard", &s.symbols.standard},
  };
  for (const auto& n : names) {
    if (const Result r = s.values->StringToSymbol(n.name, n.symbol); r != kOk) return r;
  }

  if (const Result r = BuildRegistry(); r != kOk) return r;
  return CheckSourceVersion();
}

Result ZorbFile_ITavPlenkFileCompress::EndRun() {
  RunState& s = State();
  FreeRegistry();
  // Teardown goes on whatever the reader says: nothing is left to retry.
  if (s.movieReader != 0 && s.movieAccess != nullptr) (void)s.movieAccess->CloseMovieReader(&s.movieReader);
  ReleaseHeld(s);
  ClearRunState(s);
  return kOk;
}

Result ZorbFile_ITavPlenkFileCompress::CheckSourceVersion() {
  RunState& s = State();
  TavValue value{{kValueEmptyKind, 0}};
  Result result;
  if (s.castLib != nullptr) {
    result = s.castLib->GetProp(s.symbols.version, &value);
  } else if (s.source != nullptr) {
    result = s.source->GetProp(s.symbols.version, &value);
  } else {
    return kOk;
  }
  if (result != kOk) return result;
  int32_t version = 0;
  const Result converted = s.values->ValueToInteger(&value, &version);
  const Result released = s.values->ReleaseValue(&value);
  if (converted != kOk) return converted;
  if (released != kOk) return released;
  return version < kMinimumSourceVersion ? kErrSourceTooOld : kOk;
}

Result ZorbFile_ITavPlenkFileCompress::NewMemoryStream(TavHandle handle, int32_t readable, int32_t writable,
                                                       ITavStream** out) {
  *out = nullptr;
  if (const Result r = CreateInstanceOf(Callback(), kCLSID_ZorbFile, out); r != kOk) return r;
  // The object is of this module's own class, so its stream interface is ours.
  return static_cast<StreamTable*>(*out)->SetMemoryMode(State().handles, handle, readable, writable);
}

}  // namespace zorb
