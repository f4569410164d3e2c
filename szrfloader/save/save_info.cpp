/*
 * Writes the bookkeeping of a saved recording: time marks that tell which ranges or sweeps were
 * taken from which source file, and for each recorder the numbered data storages with the index
 * records that name them. Storages and streams are made on first use and kept in members for later
 * calls. CreateSegmentStorage has to run for a kind of data before OpenParameterStorage, which
 * places parameters in the data storage made by the former. Time mark and index records are
 * appended whole, and a failed append cuts the stream back to its former size.
 */
#include "szrfloader/save_info.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "model/serialized_variant.h"
#include "model/xml_helpers.h"
#include "runtime/diagnostics.h"

namespace sorv::szrf {

using model::UnsetDouble;
using model::WriteVariantToStream;

using runtime::DiagnosticsLog;
using runtime::kLogError;

namespace {

using ATL::Bstr;
using ATL::ComPtr;

// Written into the index stream's property block as well as used as the number of bytes per
// record, so a change to the struct changes the file format in both places.
constexpr INT kIndexRecordSize = static_cast<INT>(sizeof(SegmentIndexRecord));
constexpr size_t kMaxElementName = 100;

// The 24-byte property block of a stream.
struct PropertyBlock {
  // Values are copied bytewise because the doubles lie at offsets 4 and 12, which are not aligned
  // for them. Bytes that are not put stay zero. There is no range check: offset plus value size
  // must not exceed 24.
  BYTE bytes[24] = {};
  void PutInt(size_t offset, INT value) { std::memcpy(bytes + offset, &value, sizeof value); }
  void PutDouble(size_t offset, double value) { std::memcpy(bytes + offset, &value, sizeof value); }
};

// The stream's size, or -1 when it cannot be had.
LONGLONG StreamSize(IZSSStream* stream) {
  Bstr name;
  zssFlags flags{};
  LONGLONG size = 0, discarded = 0;
  if (FAILED(stream->GetInfo(&name, &flags, &size, &discarded))) return -1;
  return size;
}

// Opens the child storage, else creates it, with flags 0x20001.
HRESULT OpenOrCreateStorage(IZSSStorage* parent, BSTR name, IZSSStorage** out) {
  HRESULT hr = parent->OpenStorage(name, zssFlags_OpenStorage, out);
  // Success without a storage counts as missing, since the server can answer an open that way. The
  // create below then decides the result.
  if (SUCCEEDED(hr) && *out != nullptr) return hr;
  if (*out != nullptr) {
    (*out)->Release();
    *out = nullptr;
  }
  hr = parent->CreateStorage(name, zssFlags_CreateStorage, out);
  if (SUCCEEDED(hr) && *out == nullptr) hr = E_UNEXPECTED;
  return hr;
}

}  // namespace

// ---- SZRFMainframeSaveInfo -------------------------------------------------

SZRFMainframeSaveInfo::SZRFMainframeSaveInfo(IUnknown* target, const OLECHAR* sourceFile)
    : target_(target), sourceFile_(sourceFile != nullptr ? sourceFile : u"") {}

SZRFMainframeSaveInfo::~SZRFMainframeSaveInfo() = default;

// Leaves null when there is no target or when it is not a storage; callers test the pointer, as no
// error is returned. The caller owns the reference it gets.
void SZRFMainframeSaveInfo::GetTargetStorage(IZSSStorage** storage) {
  if (storage == nullptr) return;
  *storage = nullptr;
  if (target_) target_.QueryInterface(storage);
}

// Opens the time mark stream once and keeps it. "Administration" must already exist in the target,
// whereas a missing "Timemarks" stream is created. The member is set just at the end, so after a
// failure the next segment tries again.
HRESULT SZRFMainframeSaveInfo::OpenTimemarks() {
  if (timemarks_) return S_OK;
  if (!administration_) {
    ComPtr<IZSSStorage> target;
    GetTargetStorage(&target);
    if (!target) return E_POINTER;
    HRESULT hr = target->OpenStorage(Bstr(u"Administration"), zssFlags_OpenStorage, &administration_);
    if (FAILED(hr) || !administration_) {
      administration_ = nullptr;
      return FAILED(hr) ? hr : E_UNEXPECTED;
    }
  }
  Bstr name(u"Timemarks");
  ComPtr<IZSSStream> stream;
  HRESULT hr = administration_->OpenStream(name, zssFlags_OpenStream, &stream);
  if (FAILED(hr) || !stream) {
    stream = nullptr;
    hr = administration_->CreateStream(name, zssFlags_CreateStream, &stream);
    if (FAILED(hr) || !stream) return FAILED(hr) ? hr : E_UNEXPECTED;
    // Only a newly created stream gets its property block, starting with the head size; one that
    // was there keeps its own.
    PropertyBlock properties;
    properties.PutInt(0, kTimemarkHeadSize);
    stream->SetProperties(kIdentifierTimemarks, properties.bytes);
  }
  timemarks_ = stream;
  return S_OK;
}

// Turns a short write into a failure, so callers need to check just the result. The cast is there
// because Write takes a pointer to non-const data.
HRESULT WriteWhole(IZSSStream* stream, const void* data, INT size) {
  if (stream == nullptr) return E_POINTER;
  INT written = 0;
  HRESULT hr = stream->Write(static_cast<UCHAR*>(const_cast<void*>(data)), size, &written);
  if (SUCCEEDED(hr) && written != size) hr = HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
  return hr;
}

// Appends a record of a fixed head and serialized values. The values' size is known only after
// they are written, so the head goes out with a provisional length that is corrected afterwards.
// The stream ends up positioned behind the new record, or at its old end after a failure.
HRESULT AppendTimemarkRecord(IZSSStream* stream, INT kind, double time, double time2, INT valueCount,
                             std::span<const VARIANT* const> values) {
  if (stream == nullptr) return E_POINTER;
  const LONGLONG size = StreamSize(stream);
  if (size < 0) return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
  LONGLONG begin = 0;
  HRESULT hr = stream->Seek(size, zssSeekFlags_Begin, &begin);
  if (SUCCEEDED(hr) && begin != size) hr = HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
  if (FAILED(hr)) return hr;

  BYTE head[kTimemarkHeadSize];
  // Provisional: the length of a record without values. The fields below fill 28 bytes, so the
  // head size must be at least that.
  INT length = kTimemarkHeadSize;
  std::memcpy(head + 0, &length, 4);
  std::memcpy(head + 4, &kind, 4);
  std::memcpy(head + 8, &time, 8);
  std::memcpy(head + 16, &time2, 8);
  std::memcpy(head + 24, &valueCount, 4);

  hr = WriteWhole(stream, head, kTimemarkHeadSize);
  for (const VARIANT* value : values)
    if (SUCCEEDED(hr)) hr = WriteVariantToStream(stream, value);
  LONGLONG finish = 0;
  // A seek by 0 from the current position reads where the values ended. A record begun at 100 that
  // ends at 180 has the length 80.
  if (SUCCEEDED(hr)) hr = stream->Seek(0, zssSeekFlags_Current, &finish);
  if (SUCCEEDED(hr) && finish - begin < kTimemarkHeadSize) hr = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
  if (SUCCEEDED(hr) && finish - begin > kTimemarkRecordCap) hr = E_BOUNDS;
  if (SUCCEEDED(hr)) {
    length = static_cast<INT>(finish - begin);
    std::memcpy(head, &length, 4);
    LONGLONG at = 0;
    hr = stream->Seek(begin, zssSeekFlags_Begin, &at);
    if (SUCCEEDED(hr)) hr = WriteWhole(stream, head, 4);
    // Back to the record's end, since correcting the length left the position just behind its
    // first 4 bytes.
    if (SUCCEEDED(hr)) hr = stream->Seek(finish, zssSeekFlags_Begin, &at);
  }
  if (FAILED(hr)) {
    // A record that claims more or other bytes than it holds would mislead
    // every reader of the stream: take it back.
    stream->SetSize(begin);
    LONGLONG at = 0;
    stream->Seek(begin, zssSeekFlags_Begin, &at);
  }
  return hr;
}

// Adds a time mark for one saved part. The first value depends on the kind: the end time as a
// double for a range, the sweep index as an integer for a sweep. The second is the source file's
// name. A failure does not stop the save, as nothing is returned.
void SZRFMainframeSaveInfo::OnSegment(double start, double end, LONG sweepIndex) {
  if (FAILED(ATL::ComGuard([&] { return OpenTimemarks(); }))) return;
  const INT kind = sweepIndex == kTimeRangeIndex ? kTimemarkSavedRange : kTimemarkSavedSweep;
  VARIANT first;
  VariantInit(&first);
  if (sweepIndex == kTimeRangeIndex) {
    first.vt = VT_R8;
    first.dblVal = end;
  } else {
    first.vt = VT_I4;
    first.lVal = sweepIndex;
  }
  VARIANT second;
  VariantInit(&second);
  second.vt = VT_BSTR;
  second.bstrVal = sourceFile_;  // borrowed, not cleared
  if (FAILED(AppendTimemarkRecord(timemarks_, kind, start, start, 2, {&first, &second})))
    DiagnosticsLog("SaveInfo", "Unable to write a time mark of a saved range", kLogError);
}

// ---- SZRFSaveInfoBase ------------------------------------------------------

SZRFSaveInfoBase::SZRFSaveInfoBase(SZRFMainframeSaveInfo* mainframe, IZSSStorage* recorder, IZSSStorage* administration)
    : mainframe_(mainframe), recorder_(recorder), administration_(administration) {}

SZRFSaveInfoBase::~SZRFSaveInfoBase() = default;

void SZRFSaveInfoBase::AddSegment(LONG sweepIndex, double start, double end, LONG saveSegment) {
  if (mainframe_ != nullptr) mainframe_->AddSegment(sweepIndex, start, end, saveSegment);
}

// Makes sure the data storage and the index stream of the kind exist and
// refreshes the index stream's identifier and property block.
HRESULT SZRFSaveInfoBase::PrepareKind(LONG kind, IZSSStorage** data, IZSSStream** index) {
  const bool sweeps = kind == kSegmentKindSweep;
  // References to the members, so that what is created below is kept for the following segments of
  // the same kind.
  ComPtr<IZSSStorage>& storage = sweeps ? sweeps_ : continuousData_;
  ComPtr<IZSSStream>& stream = sweeps ? sweepInfo_ : continuousInfo_;
  if (!storage) {
    HRESULT hr =
        recorder_->CreateStorage(Bstr(sweeps ? u"Sweeps" : u"Continuous Data"), zssFlags_CreateStorage, &storage);
    if (FAILED(hr) || !storage) {
      storage = nullptr;
      return FAILED(hr) ? hr : E_UNEXPECTED;
    }
  }
  if (!stream) {
    HRESULT hr = administration_->CreateStream(Bstr(sweeps ? u"SweepInfo" : u"ContinuousDataInfo"),
                                               zssFlags_CreateStream, &stream);
    if (FAILED(hr) || !stream) {
      stream = nullptr;
      return FAILED(hr) ? hr : E_UNEXPECTED;
    }
  }
  PropertyBlock properties;
  // Layout: record size at 0, sweep duration at 4, trigger position at 12. Continuous data have
  // neither of the latter and get the unset value.
  properties.PutInt(0, kIndexRecordSize);
  properties.PutDouble(4, sweeps ? GetSweepDuration() : UnsetDouble());
  properties.PutDouble(12, sweeps ? GetTriggerPosition() : UnsetDouble());
  HRESULT hr = stream->SetProperties(kIdentifierSweepInfo, properties.bytes);
  if (FAILED(hr)) return hr;
  *data = storage;
  *index = stream;
  return S_OK;
}

// Appends the index record first and then creates the storage it names. S_OK may come with a null
// storage, when the recorder has no target storages or the kind is another one, so callers must
// test the pointer too.
HRESULT SZRFSaveInfoBase::CreateSegmentStorage(LONG kind, SegmentIndexRecord* record, IZSSStorage** storage) {
  if (storage == nullptr) return E_POINTER;
  *storage = nullptr;
  if (!recorder_ || !administration_) return S_OK;
  if (kind != kSegmentKindContinuous && kind != kSegmentKindSweep) return S_OK;
  if (record == nullptr) return E_POINTER;

  // Borrowed from the cached members, so they are not released here.
  IZSSStorage* data = nullptr;
  IZSSStream* index = nullptr;
  const HRESULT prepared = ATL::ComGuard([&] { return PrepareKind(kind, &data, &index); });
  LONGLONG& counter = kind == kSegmentKindSweep ? nextSweep_ : nextSegment_;
  // The number is used up even when the preparation or a later step fails. If segment 2 fails, the
  // next one is 3, and a number is never given to two segments of a kind.
  const LONGLONG number = counter++;
  record->storageNumber = number;
  if (FAILED(prepared)) return prepared;

  // The old end is also the point to which a failed append is cut back.
  const LONGLONG end = StreamSize(index);
  if (end < 0) return E_FAIL;
  LONGLONG at = 0;
  HRESULT hr = index->Seek(end, zssSeekFlags_Begin, &at);
  if (SUCCEEDED(hr)) hr = WriteWhole(index, record, kIndexRecordSize);
  if (SUCCEEDED(hr)) {
    char name[kMaxElementName + 1];
    // The name carries the number stored in the record, such as "Sweep 3", which is how an index
    // record leads to its storage. The longest 64-bit number fits well within the buffer.
    std::snprintf(name, sizeof name, "%s%" PRId64, kind == kSegmentKindSweep ? "Sweep " : "Segment ",
                  static_cast<int64_t>(number));
    hr = ATL::ComGuard([&] { return data->CreateStorage(Bstr::FromUtf8(name), zssFlags_CreateStorage, storage); });
    if (SUCCEEDED(hr) && *storage == nullptr) hr = E_UNEXPECTED;
  }
  if (FAILED(hr)) {
    // An index record must name a storage that exists and be whole.
    if (*storage != nullptr) {
      (*storage)->Release();
      *storage = nullptr;
    }
    index->SetSize(end);
    index->Seek(end, zssSeekFlags_Begin, &at);
  }
  return hr;
}

// Gives the storage "Parameters", then the source storage's name, then name, below the data
// storage of the kind. Levels that exist are opened again, so segments that share a source storage
// name share its parameters.
HRESULT SZRFSaveInfoBase::OpenParameterStorage(LONG kind, IZSSStorage* sourceStorage, const OLECHAR* name,
                                               IZSSStorage** storage) {
  if (storage == nullptr) return E_POINTER;
  *storage = nullptr;
  if (!recorder_ || !administration_) return S_OK;
  if (kind != kSegmentKindContinuous && kind != kSegmentKindSweep) return S_OK;
  if (sourceStorage == nullptr || name == nullptr) return E_POINTER;

  return ATL::ComGuard([&]() -> HRESULT {
    const bool sweeps = kind == kSegmentKindSweep;
    ComPtr<IZSSStorage>& data = sweeps ? sweeps_ : continuousData_;
    ComPtr<IZSSStorage>& parameters = sweeps ? sweepParameters_ : continuousParameters_;
    // The data storage is not created here: CreateSegmentStorage must have prepared this kind
    // before.
    if (!data) return E_POINTER;
    if (!parameters) {
      // Sweep parameters live in a storage on a stream, as readers expect.
      HRESULT hr = data->CreateStorage(Bstr(u"Parameters"),
                                       sweeps ? zssFlags_CreateStorageOnStream : zssFlags_CreateStorage, &parameters);
      if (FAILED(hr) || !parameters) {
        parameters = nullptr;
        // Parameters are treated as optional: when their storage cannot be made the caller gets
        // S_OK and null, and the data can still be saved.
        return S_OK;
      }
    }

    Bstr sourceName;
    zssFlags flags{};
    HRESULT hr = sourceStorage->GetInfo(&sourceName, &flags);
    if (FAILED(hr)) return hr;
    ComPtr<IZSSStorage> item;
    hr = OpenOrCreateStorage(parameters, sourceName, &item);
    if (FAILED(hr)) return hr;
    return OpenOrCreateStorage(item, Bstr(name), storage);
  });
}

// Null for a save info of another type, and for null.
SZRFSaveInfoBase* AsSZRFSaveInfo(SaveInfoBase* info) { return dynamic_cast<SZRFSaveInfoBase*>(info); }

}  // namespace sorv::szrf
