// HRESULT values of the servers' own making, shared by every server and by the
// message library that carries their texts (outside/errormsg).
//
// Ranges (all with the severity bit set):
//   0x8100xxxx  results of an object's work
//   0x8101xxxx  storage elements and names
//   0x8103xxxx  creation of objects
//   0x8104xxxx  recordings
//   0x8200xxxx  arguments and state
//
// Some texts take inserted strings ("%1", "%2" in the message table, in the
// manner of FormatMessageW); the constant's comment names them, and
// kServerErrorCodes gives their number for code that reports an error.
#pragma once

#include "platform/types.h"

namespace sorv::errors {
constexpr HRESULT Code(uint32_t value) { return static_cast<HRESULT>(value); }
}  // namespace sorv::errors

// ---- Results (0x8100xxxx) ----------------------------------------------------

// The item may not be discarded (yet): it is still being written.
inline constexpr HRESULT ResultError_DiscardNotAllowed = sorv::errors::Code(0x8100401Cu);

// The array that would hold a result cannot be made.
inline constexpr HRESULT ResultError_ArrayNotCreated = sorv::errors::Code(0x8100403Bu);

// ---- Storage elements and names (0x8101xxxx) --------------------------------

// An element name is empty.
inline constexpr HRESULT StorageError_EmptyName = sorv::errors::Code(0x81016000u);
// An element of that name exists already.
inline constexpr HRESULT StorageError_AlreadyExists = sorv::errors::Code(0x81016001u);
// No element of that name, or none of the asked type; no part file.
inline constexpr HRESULT StorageError_NotFound = sorv::errors::Code(0x81016002u);
// The element is open.
inline constexpr HRESULT StorageError_InUse = sorv::errors::Code(0x81016003u);
// An element index outside 1 to the element count.
inline constexpr HRESULT StorageError_BadIndex = sorv::errors::Code(0x81016004u);
// Not a container file, or its header or allocation table is damaged.
inline constexpr HRESULT StorageError_NotStorageFile = sorv::errors::Code(0x81016005u);
// A read position inside the discarded head of a stream.
inline constexpr HRESULT StorageError_InDiscarded = sorv::errors::Code(0x81016006u);
// A chain leads past the end of the data: a part file of a multi-file
// container is missing.
inline constexpr HRESULT StorageError_PartMissing = sorv::errors::Code(0x81016007u);

// ---- Creation of objects (0x8103xxxx) ---------------------------------------

// An engine object (byte array, part file, table) cannot be made or enlarged.
inline constexpr HRESULT CreationError_EngineObject = sorv::errors::Code(0x81031105u);

// ---- Recordings (0x8104xxxx) ------------------------------------------------

// The file has no "System" storage: it is no SZRF recording.
inline constexpr HRESULT RecordingError_NoSystemStorage = sorv::errors::Code(0x81048000u);
// A mainframe storage cannot be opened. Insert: %1 the storage name.
inline constexpr HRESULT RecordingError_MainframeStorage = sorv::errors::Code(0x81048001u);
// A data stream (or the storage holding it) is missing. Insert: %1 the
// stream name.
inline constexpr HRESULT RecordingError_StreamMissing = sorv::errors::Code(0x81048002u);
// A storage of the recording is missing. Insert: %1 the storage name.
inline constexpr HRESULT RecordingError_StorageMissing = sorv::errors::Code(0x81048003u);
// An element of a description document is missing. Inserts: %1 the element,
// %2 the document.
inline constexpr HRESULT RecordingError_ElementMissing = sorv::errors::Code(0x81048004u);
// The sample data type of a stream cannot be read.
inline constexpr HRESULT RecordingError_SampleTypeNotReadable = sorv::errors::Code(0x81048005u);
// A stream's sample size or data length is not valid. Insert: %1 the stream
// name.
inline constexpr HRESULT RecordingError_BadSampleLayout = sorv::errors::Code(0x81048006u);

// ---- Arguments and state (0x8200xxxx) ---------------------------------------

// A name argument is null (also a null count pointer).
inline constexpr HRESULT ArgumentError_NullName = sorv::errors::Code(0x82001001u);
// The result pointer is null.
inline constexpr HRESULT ArgumentError_NullResult = sorv::errors::Code(0x82001002u);
// An out pointer for a created or opened object is null.
inline constexpr HRESULT ArgumentError_NullOutPointer = sorv::errors::Code(0x82001003u);
// A pointer argument is null, or a position lies at or past the end of the
// data.
inline constexpr HRESULT ArgumentError_InvalidPosition = sorv::errors::Code(0x82001011u);
// A change to an element that is open read-only.
inline constexpr HRESULT StateError_ReadOnly = sorv::errors::Code(0x82001100u);

namespace sorv::errors {

// One of the codes above, with its name and the number of strings its text
// takes.
struct ServerErrorCode {
  HRESULT code;
  const char* name;
  int inserts;
};

// Every code above, in ascending order of value.
inline constexpr ServerErrorCode kServerErrorCodes[] = {
    {ResultError_DiscardNotAllowed, "ResultError_DiscardNotAllowed", 0},
    {ResultError_ArrayNotCreated, "ResultError_ArrayNotCreated", 0},
    {StorageError_EmptyName, "StorageError_EmptyName", 0},
    {StorageError_AlreadyExists, "StorageError_AlreadyExists", 0},
    {StorageError_NotFound, "StorageError_NotFound", 0},
    {StorageError_InUse, "StorageError_InUse", 0},
    {StorageError_BadIndex, "StorageError_BadIndex", 0},
    {StorageError_NotStorageFile, "StorageError_NotStorageFile", 0},
    {StorageError_InDiscarded, "StorageError_InDiscarded", 0},
    {StorageError_PartMissing, "StorageError_PartMissing", 0},
    {CreationError_EngineObject, "CreationError_EngineObject", 0},
    {RecordingError_NoSystemStorage, "RecordingError_NoSystemStorage", 0},
    {RecordingError_MainframeStorage, "RecordingError_MainframeStorage", 1},
    {RecordingError_StreamMissing, "RecordingError_StreamMissing", 1},
    {RecordingError_StorageMissing, "RecordingError_StorageMissing", 1},
    {RecordingError_ElementMissing, "RecordingError_ElementMissing", 2},
    {RecordingError_SampleTypeNotReadable, "RecordingError_SampleTypeNotReadable", 0},
    {RecordingError_BadSampleLayout, "RecordingError_BadSampleLayout", 1},
    {ArgumentError_NullName, "ArgumentError_NullName", 0},
    {ArgumentError_NullResult, "ArgumentError_NullResult", 0},
    {ArgumentError_NullOutPointer, "ArgumentError_NullOutPointer", 0},
    {ArgumentError_InvalidPosition, "ArgumentError_InvalidPosition", 0},
    {StateError_ReadOnly, "StateError_ReadOnly", 0},
};

}  // namespace sorv::errors
