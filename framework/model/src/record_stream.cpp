// The record streams of both loaders.
#include "model/record_stream.h"

#include <algorithm>
#include <cstring>

namespace sorv::model {

// Reads fixed-size records and raw bytes from either kind of stream through bytes_, after Open has
// bound it and TakeFacts has accepted its facts. Positions count from the first readable byte, and
// facts_.discarded is added just before a read. Record and ReadAt leave the cursor alone, while
// Read and NextRecord advance it on success. Record pointers lead into record_ or run_, so a later
// call can overwrite them.
HRESULT RecordStream::Open(IZSSStream* stream, HRESULT damaged) {
  bytes_.Bind(stream);
  return TakeFacts(damaged);
}

HRESULT RecordStream::Open(IJssStream* stream, HRESULT damaged) {
  bytes_.Bind(stream);
  return TakeFacts(damaged);
}

HRESULT RecordStream::TakeFacts(HRESULT damaged) {
  // Reset before the first check, so a failed Open leaves the stream closed.
  open_ = false;
  cursor_ = 0;
  runSize_ = 0;
  runStart_ = 0;
  runsFailed_ = false;
  facts_ = StreamFacts();
  if (!bytes_.IsBound()) return E_POINTER;
  StreamFacts facts;
  const HRESULT hr = bytes_.ReadFacts(&facts);
  if (FAILED(hr)) return hr;
  if (!facts.Consistent()) return damaged;
  facts_ = facts;
  open_ = true;
  return S_OK;
}

bool RecordStream::ReadAt(int64_t position, void* buffer, int64_t count) {
  // Comparing count with what is left avoids the overflow that position + count could have.
  if (!open_ || position < 0 || count < 0 || position > Readable() || count > Readable() - position) return false;
  int64_t read = 0;
  return SUCCEEDED(bytes_.ReadAt(facts_.discarded + position, buffer, count, &read)) && read == count;
}

const uint8_t* RecordStream::Record(int64_t index, int32_t size) {
  if (size <= 0 || index < 0 || index >= RecordCount(size)) return nullptr;
  record_.resize(static_cast<size_t>(size));
  return ReadAt(index * size, record_.data(), size) ? record_.data() : nullptr;
}

bool RecordStream::SeekTo(int64_t position) {
  if (!open_ || position < 0 || position > Readable()) return false;
  cursor_ = position;
  return true;
}

bool RecordStream::Read(void* buffer, int64_t count) {
  if (!ReadAt(cursor_, buffer, count)) return false;
  cursor_ += count;
  return true;
}

const uint8_t* RecordStream::NextRecord(int32_t size) {
  if (size <= 0) return nullptr;
  // SeekTo need not drop the run: a cursor outside it fails this test.
  auto inRun = [&] {
    const int64_t at = cursor_ - runStart_;
    return at >= 0 && at <= static_cast<int64_t>(runSize_) && size <= static_cast<int64_t>(runSize_) - at;
  };
  // With 100 bytes left, size 30 and a longer kRecordRun, want is 90; a record larger than
  // kRecordRun is still read whole.
  if (!inRun() && !runsFailed_ && open_ && cursor_ <= Readable() && size <= Readable() - cursor_) {
    // Whole records up to the run's length, never past the readable bytes.
    const int64_t want = std::max<int64_t>(size, std::min(Readable() - cursor_, kRecordRun) / size * size);
    if (runRoom_ < static_cast<size_t>(want)) {
      // Cleared first, so an allocation that throws leaves no run marked as loaded.
      runSize_ = 0;
      run_ = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(want));
      runRoom_ = static_cast<size_t>(want);
    }
    int64_t read = 0;
    const HRESULT hr = bytes_.ReadAt(facts_.discarded + cursor_, run_.get(), want, &read);
    runSize_ = SUCCEEDED(hr) ? static_cast<size_t>(std::clamp<int64_t>(read, 0, want)) : 0;
    runStart_ = cursor_;
    // After a failure the records are read one at a time, as Read does, so
    // that the ones before the damage are kept.
    runsFailed_ = FAILED(hr);
  }
  const uint8_t* record = nullptr;
  if (inRun()) {
    record = run_.get() + (cursor_ - runStart_);
    cursor_ += size;
  } else {
    record_.resize(static_cast<size_t>(size));
    if (Read(record_.data(), size)) record = record_.data();
  }
  return record;
}

}  // namespace sorv::model
