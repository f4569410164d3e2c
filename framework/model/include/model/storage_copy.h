// Copies of ZSS streams and whole storage trees into another container, with
// progress reported to a save callback and the save's abort checked between
// elements: what saving a recording is made of.
//
// No state is kept; every call stands alone and may be made from any thread
// (the objects passed in must allow calls from it).
#pragma once

#include "RecordingInterface.h"
#include "StructuredStorage.h"
#include "platform/types.h"

namespace sorv::model {

// Stream copies move at most this many bytes per read and write.
inline constexpr LONG kStreamCopyChunk = 0x100000;

// Copies the held bytes of source (from its first byte not discarded to its
// end) to the start of target, then the source's identifier and 24 property
// bytes. The target ends up with exactly the bytes it holds as its size.
// After every chunk of at most 1 MiB, callback (when not null) gets
// Increment(SaveStatusValue_Processed, bytes). Failures: E_POINTER for a null
// stream; the first failing stream call's HRESULT; a short write
// HRESULT_FROM_WIN32(ERROR_WRITE_FAULT); a source that ends before its size
// (a read of 0 bytes) HRESULT_FROM_WIN32(ERROR_HANDLE_EOF); sizes that do not
// fit together HRESULT_FROM_WIN32(ERROR_INVALID_DATA). What was copied before
// a failure stays in the target.
HRESULT CopyStreamContent(IZSSStream* source, IZSSStream* target, ISaveRecordingCallback* callback = nullptr);

// Copies the stream called name from source into a new stream of that name in
// target (created with zssFlags_CreateStream). A stream missing in source is not a
// failure: S_OK and nothing happens. Other failures as CopyStreamContent.
HRESULT CopyStorageElement(const OLECHAR* name, IZSSStorage* source, IZSSStorage* target,
                           ISaveRecordingCallback* callback = nullptr);

// Copies every element of source into target, recursively, from the last
// element to the first: streams (and storages on a stream) through
// CopyStorageElement, storages by creating the same name in target with
// GetCreateFlagsForStorage. The first failure stops the copy and is returned;
// partial copies stay. With a callback every stream copy reports its bytes;
// with a save recording that reports itself aborted before an element, the
// copy stops and returns S_OK. Storages nested deeper than 64 levels are
// refused with HRESULT_FROM_WIN32(ERROR_INVALID_DATA).
HRESULT CopyStorageTree(IZSSStorage* source, IZSSStorage* target, ISaveRecordingCallback* callback = nullptr,
                        ISaveRecording* save = nullptr);

// zssFlags_CreateStorageOnStream when storage's own flags have both type bits
// set (a storage on a stream), else zssFlags_CreateStorage (also for a null
// storage or a failed GetInfo).
zssFlags GetCreateFlagsForStorage(IZSSStorage* storage);

// The size that the object's IStorage::Stat reports (STATFLAG_NONAME); 0 for
// a null object, an object without IStorage or a failed Stat. A failed query
// other than E_NOINTERFACE throws ATL::ComException with its HRESULT.
ULONGLONG GetStorageSize(IUnknown* object);

// Calls callback->Increment(kind, count) when callback is not null.
void ReportProgress(ISaveRecordingCallback* callback, SaveStatusValue kind, LONGLONG count);

// True when save is not null and its Aborted property is VARIANT_TRUE.
bool IsSaveAborted(ISaveRecording* save);

}  // namespace sorv::model
