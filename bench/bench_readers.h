// Readers for the benchmarks: a DataReaderBase over a plain file of
// little-endian int16 samples (sample 1 at offset 0), reading with pread,
// straight into the chunk's storage for the framework's reductions.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "model/data_reader.h"
#include "platform/oleauto.h"

namespace sorv::bench {

class FileInt16Reader : public model::DataReaderBase {
 public:
  // Opens the file read-only; an unopenable file reads as no samples.
  explicit FileInt16Reader(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    struct stat info {};
    if (fd_ >= 0 && fstat(fd_, &info) == 0) count_ = static_cast<int64_t>(info.st_size) / 2;
  }
  ~FileInt16Reader() override {
    if (fd_ >= 0) close(fd_);
  }

  // A VT_I2 vector of the samples first .. first + count - 1 (clipped to
  // `last` and the file); E_INVALIDARG for a first outside the file.
  HRESULT ReadData(DataSourceResultType, int64_t first, int32_t count, int32_t reduction, int64_t last,
                   IDataSegment* owner, VARIANT* out) override {
    VariantInit(out);
    if (reduction > 1) return ReadSamples(first, count, reduction, 1, last, owner, out);
    const int64_t n = Clip(first, count, last);
    if (n < 0) return E_INVALIDARG;
    if (n == 0) return S_OK;
    SAFEARRAY* array = SafeArrayCreateVector(VT_I2, 0, static_cast<ULONG>(n));
    if (array == nullptr) return E_OUTOFMEMORY;
    const int64_t got = ReadInto(first, n, array->pvData);
    if (got <= 0) {
      SafeArrayDestroy(array);
      return got < 0 ? E_FAIL : S_OK;
    }
    out->vt = VT_ARRAY | VT_I2;
    out->parray = array;
    return S_OK;
  }
  // Raw chunks go straight into the chunk's storage (one buffer per read).
  HRESULT ReadChunk(DataSourceResultType type, int64_t first, int32_t count, int32_t reduction, int64_t last,
                    IDataSegment* owner, model::SampleChunk& chunk) override {
    if (reduction > 1) return DataReaderBase::ReadChunk(type, first, count, reduction, last, owner, chunk);
    const int64_t n = Clip(first, count, last);
    if (n < 0) return E_INVALIDARG;
    void* storage = chunk.Storage(static_cast<size_t>(std::max<int64_t>(n, 1)) * 2);
    const int64_t got = n == 0 ? 0 : ReadInto(first, n, storage);
    if (got < 0) return E_FAIL;
    chunk.SetStored(VT_I2, static_cast<size_t>(got), false);
    return S_OK;
  }
  int64_t SampleIndexAtTime(double time) override { return static_cast<int64_t>(time); }
  HRESULT BestReductionFactor(int32_t*) override { return S_OK; }
  bool GetSampleCount(int64_t* count) override {
    *count = count_;
    return true;
  }

 private:
  // Samples to read from first, or -1 for a first outside the file.
  int64_t Clip(int64_t first, int32_t count, int64_t last) const {
    if (first < 1 || first > count_) return -1;
    return std::max<int64_t>(0, std::min<int64_t>({static_cast<int64_t>(count), last - first + 1, count_ - first + 1}));
  }
  // Reads n samples from first into target; the samples read, -1 on error.
  int64_t ReadInto(int64_t first, int64_t n, void* target) const {
    size_t done = 0;
    const size_t bytes = static_cast<size_t>(n) * 2;
    while (done < bytes) {
      const ssize_t got = pread(fd_, static_cast<char*>(target) + done, bytes - done,
                                static_cast<off_t>((first - 1) * 2 + static_cast<int64_t>(done)));
      if (got < 0) return -1;
      if (got == 0) break;
      done += static_cast<size_t>(got);
    }
    return static_cast<int64_t>(done / 2);
  }

  int fd_;
  int64_t count_ = 0;
};

}  // namespace sorv::bench
