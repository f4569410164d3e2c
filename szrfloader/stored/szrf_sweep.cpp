// SZRFSweep: one segment or sweep of an SZRF recorder and its readers.
#include "szrfloader/szrf_sweep.h"

#include "runtime/critical_section_guard.h"
#include "szrfloader/szrf_channel.h"
#include "szrfloader/szrf_data_reader.h"
#include "szrfloader/szrf_recorder.h"
#include "szrfloader/szrf_zss.h"

namespace sorv::szrf {

using ATL::Bstr;
using ATL::ComPtr;
using runtime::CriticalSectionGuard;

namespace {

// The most element names one item's storage is listed with; the engine's
// storages hold far fewer.
constexpr int kMaxListedElements = 1 << 20;

}  // namespace

void SZRFSweep::SetInfo(const SweepIndexRecord& record, model::DataTriggerBase* trigger) {
  storageNumber_ = record.storageNumber;
  triggerInfo_ = record.triggerBytes;
  SetTiming(record.start, record.interval, record.count, trigger);
}

void SZRFSweep::OpenStorages(bool continuous) {
  if (storage_) return;
  parameters_ = nullptr;
  names_.reset();
  auto* recorder = dynamic_cast<SZRFRecorder*>(GetRecorder());
  if (recorder) recorder->MakeSegmentName(continuous ? 1 : 0, storageNumber_, &storage_, &parameters_);
}

bool SZRFSweep::HasStream(bool continuous, std::u16string_view name) {
  CriticalSectionGuard guard(GetSweepLock());
  OpenStorages(continuous);
  if (!storage_) return false;
  if (!names_) {
    // Listed once: one look per channel then costs the same however many
    // channels the storage holds.
    names_.emplace();
    int count = 0;
    if (SUCCEEDED(storage_->GetElementCount(&count)))
      for (int i = 1; i <= std::min(count, kMaxListedElements); ++i) {  // numbered from 1
        Bstr element;
        zssFlags flags{};
        LONGLONG size = 0, discarded = 0;
        if (SUCCEEDED(storage_->GetElementInfo(i, &element, &flags, &size, &discarded)))
          names_->emplace(element.View());
      }
  }
  return names_->count(std::u16string(name)) != 0;
}

model::DataReaderBase* SZRFSweep::GetDataReader(model::DataReaderBase** reader, bool continuous,
                                                model::DataChannelBase* channel) {
  if (reader) *reader = nullptr;
  const LONG n = channel ? channel->GetIndex() : 0;
  if (n <= 0) return nullptr;
  CriticalSectionGuard guard(GetSweepLock());
  if (model::CRefCountedPtr<model::DataReaderBase> cached = GetCachedReader(n - 1)) {
    if (reader) *reader = cached.Detach();
    return reader ? *reader : nullptr;
  }
  OpenStorages(continuous);
  // The old interleaved layout, the other channel kinds and their readers
  // come with the channels of every kind: only analog channels read here.
  auto* analog = dynamic_cast<SZRFChannel*>(channel);
  if (!storage_ || analog == nullptr || dynamic_cast<SZRFPendingChannel*>(channel) != nullptr) return nullptr;
  auto* recorder = dynamic_cast<SZRFRecorder*>(GetRecorder());
  if (recorder == nullptr || recorder->IsOldLayout()) return nullptr;
  const OLECHAR* name = channel->GetInternalName();
  ComPtr<IZSSStream> stream;
  KeepErrorInfo quiet;  // a channel without a stream here has no data here
  if (name == nullptr || FAILED(storage_->OpenStream(Bstr(name), zssFlags_OpenStreamReadOnly, &stream)) || !stream)
    return nullptr;
  const model::SweepTiming timing = GetTiming();
  auto* made = new (std::nothrow) model::CRefCountedObjectImpl<SZRFDataReader>(stream, timing.start,
                                                                              timing.interval, timing.count);
  if (made == nullptr) return nullptr;
  model::CRefCountedPtr<model::DataReaderBase> held(made);
  CacheReader(n - 1, made);
  if (reader) *reader = held.Detach();
  return reader ? *reader : nullptr;
}

HRESULT SZRFSweep::SaveToStorage(LONG, ISaveRecording*, model::SaveInfoBase*, ISaveRecordingCallback*, int64_t,
                                 int64_t) {
  return E_NOTIMPL;
}

}  // namespace sorv::szrf
