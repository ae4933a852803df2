// The public operations, run setup and teardown, the version check and the
// making of memory streams.
#include <cstring>

#include "module/run/file_compress.h"
#include "module/shell/zorb_file.h"
#include "module/stream/stream_table.h"

namespace zorb {

namespace {

constexpr int32_t kMinimumSourceVersion = 1951;
// The open option the run passes for host files and whole-stream copies.
constexpr uint32_t kOpenOptionStream = 2;

template <class I>
void AddRefInto(I*& field, I* object) {
  field = object;
  if (object != nullptr) object->AddRef();
}

template <class I>
void ReleaseField(I*& field) {
  if (field != nullptr) {
    I* object = field;
    field = nullptr;
    object->Release();
  }
}

template <class I>
void QueryService(HostCallback* callback, const TavId& iid, I*& field) {
  callback->QueryInterface(iid, reinterpret_cast<void**>(&field));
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
  if (result != kOk) file->Delete();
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

  HostCallback* callback = Callback();
  QueryService(callback, kIID_HostHandles, s.handles);
  QueryService(callback, kIID_HostValues, s.values);
  QueryService(callback, kIID_RequiredService2, s.requiredService2);
  QueryService(callback, kIID_HostMovieAccess, s.movieAccess);
  QueryService(callback, kIID_RequiredService1, s.requiredService1);
  QueryService(callback, kIID_HostProgressMonitor, s.progressMonitor);
  callback->CreateInstance(kCLSID_MediaFormat, kIID_HostFormatRegistry, reinterpret_cast<void**>(&s.formatRegistry));
  if (s.handles == nullptr || s.values == nullptr || s.requiredService2 == nullptr || s.movieAccess == nullptr ||
      s.requiredService1 == nullptr || s.progressMonitor == nullptr || s.formatRegistry == nullptr) {
    return kErrBadParameter;
  }

  AddRefInto(s.source, movie);
  AddRefInto(s.output, output);
  AddRefInto(s.castLib, castLib);
  if (castLib != nullptr) {
    if (const Result r = castLib->GetCastLibId(movie, &s.castLibId); r != kOk) return r;
  }
  AddRefInto(s.packageInput1, packageInput1);
  AddRefInto(s.packageInput2, packageInput2);

  const struct {
    const char* name;
    TavSymbol* symbol;
  } names[] = {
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
  if (s.movieReader != 0 && s.movieAccess != nullptr) s.movieAccess->CloseMovieReader(&s.movieReader);
  ReleaseField(s.handles);
  ReleaseField(s.values);
  ReleaseField(s.requiredService2);
  ReleaseField(s.source);
  ReleaseField(s.castLib);
  ReleaseField(s.movieAccess);
  ReleaseField(s.requiredService1);
  ReleaseField(s.formatRegistry);
  ReleaseField(s.output);
  ReleaseField(s.packageInput1);
  ReleaseField(s.packageInput2);
  ReleaseField(s.progressMonitor);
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
  const Result r = Callback()->CreateInstance(kCLSID_ZorbFile, kIID_ITavStream, reinterpret_cast<void**>(out));
  if (r != kOk) return r;
  // The object is of this module's own class, so its stream interface is ours.
  return static_cast<StreamTable*>(*out)->SetMemoryMode(State().handles, handle, readable, writable);
}

}  // namespace zorb
