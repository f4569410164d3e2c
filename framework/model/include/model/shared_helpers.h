// Free helpers shared by the recording readers and the save services:
// copying ZSS storages and streams with progress, loading and saving the XML
// documents that recordings keep in streams, typed reads of XML children, the
// serialized VARIANT record of binary streams, and the day of the year.
//
// None of them keeps state; every call stands alone and may be made from any
// thread (the objects passed in must allow calls from it).
#pragma once

// messages.h before the type library headers: typelib.h defers to its
// locale macros.
#include "platform/messages.h"
// clang-format off
#include "RecordingInterface.h"
#include "StructuredStorage.h"
// clang-format on
#include "platform/msxml.h"
#include "platform/types.h"

// Flags of ZSS elements as the copies and the XML streams use them.
inline constexpr DWORD kZssOpenStreamReadOnly = 0x10002;
inline constexpr DWORD kZssOpenStorageReadOnly = 0x10001;
inline constexpr DWORD kZssCreateStream = 0x20002;
inline constexpr DWORD kZssCreateStorage = 0x20001;
inline constexpr DWORD kZssCreateStorageOnStream = 0x24103;

// Stream copies move at most this many bytes per read and write.
inline constexpr LONG kStreamCopyChunk = 0x100000;

// ---- Storage copy ----------------------------------------------------------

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
// target (created with kZssCreateStream). A stream missing in source is not a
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

// kZssCreateStorageOnStream when storage's own flags have both type bits set
// (a storage on a stream), else kZssCreateStorage (also for a null storage or
// a failed GetInfo).
DWORD GetCreateFlagsForStorage(IZSSStorage* storage);

// The size that the object's IStorage::Stat reports (STATFLAG_NONAME); 0 for
// a null object, an object without IStorage or a failed Stat. A failed query
// other than E_NOINTERFACE throws ATL::ComException with its HRESULT.
ULONGLONG GetStorageSize(IUnknown* object);

// Calls callback->Increment(kind, count) when callback is not null.
void ReportProgress(ISaveRecordingCallback* callback, SaveStatusValue kind, LONGLONG count);

// True when save is not null and its Aborted property is VARIANT_TRUE.
bool IsSaveAborted(ISaveRecording* save);

// ---- XML -------------------------------------------------------------------

// The parser's code for an invalid character.
inline constexpr HRESULT kXmlInvalidCharacter = static_cast<HRESULT>(0xC00CE508u);

// Loads length UTF-16 units of text into a new free-threaded DOM document
// (preserveWhiteSpace on). Characters XML forbids are replaced by spaces in a
// private copy (the caller's text is never changed) and the text is loaded
// again. S_OK and the document; S_OK and nothing for a null document pointer;
// E_INVALIDARG for null text; otherwise the parser's error code (*document
// stays null).
HRESULT LoadXmlDocument(const OLECHAR* text, size_t length, IXMLDOMDocument** document);
// The same for text up to its terminating zero.
HRESULT LoadXmlDocument(const OLECHAR* text, IXMLDOMDocument** document);

// LoadXmlDocument of the whole BSTR (SysStringLen units, embedded zeros are
// repaired as invalid characters). A null or empty text gives S_OK and no
// document.
HRESULT LoadXmlFromString(BSTR text, IXMLDOMDocument** document);

// LoadXmlFromString, then the document's root element (null when the text
// gives no document). Returns the load's result.
HRESULT LoadXmlDocumentElement(BSTR text, IXMLDOMElement** element);

// Reads the stream called name of storage (UTF-16LE, with or without the
// byte-order mark) and loads it with LoadXmlDocument. Only the bytes the
// stream really delivers are allocated, however large its recorded size.
// RecordingError_StreamMissing (0x81048002) for a null storage or a stream
// that cannot be opened; a failed read's HRESULT; else LoadXmlDocument's.
HRESULT LoadXmlFromStorageStream(IZSSStorage* storage, const OLECHAR* name, IXMLDOMDocument** document);

// Creates (or, when it exists, opens) the stream called name of storage,
// empties it and writes the byte-order mark 0xFEFF and then the text's
// UTF-16LE units without terminator. E_INVALIDARG for a null storage;
// RecordingError_StreamMissing when the stream can be neither created nor
// opened; HRESULT_FROM_WIN32(ERROR_WRITE_FAULT) for a short write; else the
// failing call's HRESULT.
HRESULT SaveXmlTextToStream(BSTR text, IZSSStorage* storage, const OLECHAR* name);

// S_OK for a null node; RecordingError_StreamMissing for a null storage;
// otherwise the node's XML text saved with SaveXmlTextToStream.
HRESULT SaveXmlNodeToStream(IXMLDOMNode* node, IZSSStorage* storage, const OLECHAR* name);

// The byte length of the node's XML text (0 for a null node or a failure).
ULONG GetXmlByteLength(IXMLDOMNode* node);

// The typed value of the first node that name selects below element
// (selectSingleNode: a plain name selects a child element). value (an
// initialised VARIANT) is cleared first.
// E_POINTER for a null value; E_FAIL for a null element or when nothing
// matches; a failed XPath query's HRESULT.
HRESULT GetXmlChildValue(IXMLDOMNode* element, const OLECHAR* name, VARIANT* value);

// GetXmlChildValue converted to VT_I4; a failure (also of the conversion)
// is returned and *value left unchanged.
HRESULT GetXmlChildInt(IXMLDOMNode* element, const OLECHAR* name, int* value);

// GetXmlChildValue converted to VT_BSTR. *value (in/out) is freed and set to
// null first; on success it holds the new string.
HRESULT GetXmlChildString(IXMLDOMNode* element, const OLECHAR* name, BSTR* value);

// The selected node's text through ParseDoubleOrNaN. E_FAIL for a null
// element or when nothing matches (*value unchanged).
HRESULT GetXmlChildDouble(IXMLDOMNode* element, const OLECHAR* name, double* value);

// The node's typed value converted to VT_I4. E_FAIL for a null node; a failed
// conversion's HRESULT (*value unchanged).
HRESULT GetNodeValueInt(IXMLDOMNode* node, int* value);

// The unset value (all bits but the sign set) for a null or empty text or
// "NaN" in any case; otherwise the number at the start of the text read as
// scanf's "%lf" reads it, in the C locale whatever the thread's locale (a text
// without a number gives the unset value).
double ParseDoubleOrNaN(const OLECHAR* text);

// The unset value of ParseDoubleOrNaN.
double UnsetDouble();

// ---- Serialized VARIANT ----------------------------------------------------
// docs/serialized-variant.md describes the record.

// Writes value's record at the stream's position. Types without a value
// (arrays and VT_BYREF combinations included) write the tag alone. E_POINTER
// for a null stream or value; the first failed write's HRESULT;
// HRESULT_FROM_WIN32(ERROR_WRITE_FAULT) for a short write.
HRESULT WriteVariantToStream(IZSSStream* stream, const VARIANT* value);

// Reads one record at the stream's position into value (an initialised
// VARIANT, cleared first).
// VT_R4 records give VT_R8. Unknown tags give VT_EMPTY and consume the tag
// only. Failures leave value VT_EMPTY: E_POINTER for a null argument; a
// failed read's HRESULT; HRESULT_FROM_WIN32(ERROR_HANDLE_EOF) when the
// record ends early; HRESULT_FROM_WIN32(ERROR_INVALID_DATA) for a string
// count larger than the bytes left in the stream.
HRESULT ReadVariantFromStream(IZSSStream* stream, VARIANT* value);

// ---- Dates -----------------------------------------------------------------

// The day of the year of a date (1 January is 1), with the Gregorian leap
// year rule. 0 for a month outside 1..12. The day is not checked.
int DayOfYear(int year, int month, int day);
