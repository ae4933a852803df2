// What both compressor plug-ins share: argument checks, the fault point,
// no exception leaving a call, and the name lookup.
#pragma once

#include <string>

#include "hostkit/object.h"
#include "module/host/compressors.h"

namespace hostkit {

class CompressorBase : public Object<tav::ITavGeneralCompressor> {
 public:
  tav::Result Begin(tav::ITavStream* input, tav::ITavStream* output) override;
  tav::Result Continue(tav::ITavStream* input, tav::ITavStream* output) override;
  tav::Result Finish(tav::ITavStream* input, tav::ITavStream* output, tav::TavId* compressorId) override;
  tav::Result Abort() override;
  tav::Result GetCompressorName(const tav::TavId& compressorId, char* name) override;

  // Writes all of [data, data + size) at the output's position.
  static tav::Result WriteAll(tav::ITavStream* output, const uint8_t* data, size_t size);

 protected:
  CompressorBase(Accounting& accounting, FaultPlan& faults, const tav::TavId& id, std::string name)
      : Object(accounting), faults_(faults), id_(id), name_(std::move(name)) {}

  // The run itself; each may throw std::bad_alloc. DoFinish's success ends
  // the run; Drop releases whatever a run holds.
  virtual tav::Result DoBegin(tav::ITavStream* input) = 0;
  virtual tav::Result DoContinue(tav::ITavStream* input, tav::ITavStream* output) = 0;
  virtual tav::Result DoFinish(tav::ITavStream* input, tav::ITavStream* output) = 0;
  virtual void Drop() = 0;

 private:
  template <class Step>
  tav::Result Guarded(Step step);

  FaultPlan& faults_;
  const tav::TavId id_;
  const std::string name_;
  bool running_ = false;
};

}  // namespace hostkit
