// Timer/counter readers and the refresh of their statistics streams.
#include "szrfloader/szrf_timer_counter_reader.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "model/reader_arrays.h"
#include "model/timer_counter_decoding.h"
#include "runtime/critical_section_guard.h"
#include "runtime/diagnostics.h"

namespace sorv::szrf {

SZRFTimerCounterDataReader::SZRFTimerCounterDataReader(IZSSStream* stream, IZSSStorage* reduced, double x0,
                                                       double interval, int64_t count, int32_t channelType,
                                                       double gateTime, int32_t pulseTimeout)
    : SZRFDataReader(stream, reduced, x0, interval, count),
      channelType_(channelType),
      gateTime_(gateTime),
      pulseTimeout_(pulseTimeout) {
  if (channelType >= 100) SORV_ASSERT_MESSAGE(runtime::kAssertInternal, "Unexpected channelType = %d", channelType);
}

// The version that marks statistics as made by the present decoding. RefreshStatistics writes it
// and IsTimerCounterParameter compares with it; angle data is counted separately from the other
// formats.
uint8_t SZRFTimerCounterDataReader::CurrentVersion() const {
  return format_ == kSampleAngle16 ? kAngleStatisticsVersion : kStatisticsVersion;
}

HRESULT TimerWordsAsPairs(HRESULT read, DataSourceResultType type, int32_t reduction, uint32_t format,
                          int32_t channelType, VARIANT* out) {
  // Raw timer words occur just in unreduced original data, so failed reads, other result types and
  // reduced data pass through untouched, as does the angle format.
  if (FAILED(read) || type != DataSourceResultType_Original || reduction > 1 || format == kSampleAngle16) return read;
  const VARTYPE vt = model::detail::ArrayTypeOf(*out);
  // Anything but an integer array is left as it is; only these three types are handed on for
  // conversion.
  if (vt != VT_I2 && vt != VT_I4 && vt != VT_I8) return read;
  return model::DataTimerCounterReaderCommon::ToTimerArray(out, channelType) == 0 ? read : E_OUTOFMEMORY;
}

HRESULT SZRFTimerCounterDataReader::ReadData(DataSourceResultType type, int64_t first, int32_t count,
                                             int32_t reduction, int64_t last, IDataSegment* owner, VARIANT* out) {
  return TimerWordsAsPairs(SZRFDataReader::ReadData(type, first, count, reduction, last, owner, out), type,
                           reduction, format_, channelType_, out);
}

HRESULT SZRFTimerCounterDataReader::ReadChunk(DataSourceResultType type, int64_t first, int32_t count,
                                              int32_t reduction, int64_t last, IDataSegment* owner,
                                              model::SampleChunk& chunk) {
  // These are the requests whose words ReadData turns into pairs. They take the general base path
  // instead of SZRFDataReader's own chunk reading, which handles everything else.
  if (type == DataSourceResultType_Original && reduction <= 1)
    return model::DataReaderBase::ReadChunk(type, first, count, reduction, last, owner, chunk);
  return SZRFDataReader::ReadChunk(type, first, count, reduction, last, owner, chunk);
}

// Levels count from 1, and one outside the list gives false. Both layout and version must match,
// so statistics left from an older decoding are not taken for current ones.
bool SZRFTimerCounterDataReader::IsTimerCounterParameter(int32_t level) {
  const std::vector<SZRFDataReaderParamsBase*> list = ReducedStreams();
  if (level <= 0 || static_cast<size_t>(level) > list.size()) return false;
  const SZRFDataReaderParamsBase& params = *list[level - 1];
  return params.layout == kStatisticsLayout && params.version == CurrentVersion();
}

bool SZRFTimerCounterDataReader::HasTimerCounterParameter(int32_t reduction) {
  int32_t level = -1;
  // The stored reduction must equal the one asked for. The order matters, because the first call
  // sets level for the second; if it stays -1, the second test fails.
  return GetStoredReduction(reduction, &level) == reduction && IsTimerCounterParameter(level);
}

namespace {

// One statistics stream being rewritten.
struct StatisticsBlock {
  // Not owned: it points at one of the reader's reduced streams.
  SZRFDataReaderParamsBase* params;
  int64_t record = 0;        // the next record's number (0-based)
  int64_t inBlock = 0;       // values in the current block
  int64_t blockSize = 0;     // values of the current block
  double minimum = 0, maximum = 0, sum = 0, sumOfSquares = 0;
  HRESULT failure = S_OK;

  // Gathers values until a block is full, then writes one record. The values 2, 5 and 3 in a block
  // of three give 2, 5, 10 and 38. Values of an unfinished last block are not written, and after a
  // failure further values are ignored.
  void Add(double x, CRITICAL_SECTION& lock) {
    if (FAILED(failure)) return;
    if (inBlock == 0) {
      minimum = maximum = x;
      sum = sumOfSquares = 0;
    }
    if (x > maximum) maximum = x;
    if (x < minimum) minimum = x;
    sum += x;
    sumOfSquares += x * x;
    if (++inBlock < blockSize) return;
    const double values[4] = {minimum, maximum, sum, sumOfSquares};
    int32_t written = 0;
    {
      runtime::CriticalSectionGuard guard(lock);
      // A record is four doubles, 32 bytes, so record 2 starts at byte 64. The lock is taken per
      // write and not for the whole pass.
      failure = params->WriteAt(record * 32, values, 32, &written);
    }
    if (SUCCEEDED(failure) && written != 32) failure = E_FAIL;
    ++record;
    inBlock = 0;
    // The first block may be of a different length. With firstRecordCount 3 and factor 4, samples
    // 1 to 3 make record 0 and samples 4 to 7 record 1.
    blockSize = params->factor;
  }
};

}  // namespace

// Rewrites the outdated statistics streams from freshly decoded samples. The decoder reads the
// data once, and each chunk feeds all the streams being rewritten.
HRESULT SZRFTimerCounterDataReader::RefreshStatistics(model::DataReaderBase& decoder) {
  std::vector<StatisticsBlock> blocks;
  for (SZRFDataReaderParamsBase* params : ReducedStreams()) {
    if (params->version == CurrentVersion() && params->layout == kStatisticsLayout) continue;
    if (!params->writable || params->stream() == nullptr) {
      runtime::DiagnosticsLog("SZRFStatStreamUpdater::UpdateParameterData",
                              "The StatStream must be updated but the SZRF file is not writable", runtime::kLogError);
      // The old statistics stay in the file, and the refresh carries on with the other streams
      // without reporting an error.
      continue;
    }
    StatisticsBlock block{params};
    block.blockSize = params->firstRecordCount;
    blocks.push_back(block);
  }
  if (blocks.empty()) return S_OK;
  int64_t n = 0;
  GetSampleCount(&n);
  n = std::min(n, GetCount());
  HRESULT result = S_OK;
  for (int64_t done = 0; done < n;) {
    ATL::Variant values;
    const auto ask = static_cast<int32_t>(std::min<int64_t>(n - done, model::kMaxChunkItems));
    result = decoder.ReadData(DataSourceResultType_Double64, done + 1, ask, 1, n, nullptr, &values);
    if (FAILED(result)) break;
    if (values.vt != (VT_ARRAY | VT_R8) || values.parray == nullptr) break;
    const auto k = static_cast<int64_t>(values.parray->rgsabound[0].cElements);
    if (k <= 0) break;
    const auto* x = static_cast<const double*>(values.parray->pvData);
    for (StatisticsBlock& block : blocks)
      for (int64_t i = 0; i < k; ++i) block.Add(x[i], ReaderLock());
    // Moves on by the number of values received, which may be smaller than the number asked for.
    done += k;
  }
  // The header last, and only over records that were all written.
  for (StatisticsBlock& block : blocks) {
    if (FAILED(block.failure) || FAILED(result)) {
      // Records of two decodings under one header: never read again.
      if (SUCCEEDED(result)) result = block.failure;
      block.params->factor = kUnusedFactor;
      continue;
    }
    INT identifier = 0;
    UCHAR properties[24] = {};
    // The block is read first and then patched, so that the identifier and the bytes not set here
    // keep their values. The layout goes into bytes 4 to 7, lowest byte first, and the version
    // into byte 20.
    HRESULT hr = block.params->GetProperties(&identifier, properties);
    if (SUCCEEDED(hr)) {
      for (int i = 0; i < 4; ++i) properties[4 + i] = static_cast<UCHAR>(kStatisticsLayout >> (8 * i));
      properties[20] = CurrentVersion();
      hr = block.params->SetProperties(identifier, properties);
    }
    if (SUCCEEDED(hr)) {
      // The copies in memory change after the stream has taken the new header, so
      // IsTimerCounterParameter accepts the records from here on.
      block.params->layout = kStatisticsLayout;
      block.params->version = CurrentVersion();
    } else {
      block.params->factor = kUnusedFactor;
      if (SUCCEEDED(result)) result = hr;
    }
  }
  return result;
}

}  // namespace sorv::szrf
