// Compound files (the platform's structured storage "docfiles"), memory
// streams and byte arrays over global memory.
//
// A compound file is a file system inside one file: storages (folders) and
// streams (files), described in docs/compound-files.md. This engine reads
// versions 3 (512-byte sectors) and 4 (4096-byte sectors) and creates version
// 3; it runs in direct mode only: a write reaches the byte array at once, and
// the tables (allocation table, directory) reach it when a storage commits
// and when the last object of the file is released. A commit writes the new
// tables beside the old ones and the header last, so a failure at any point
// of it leaves the file as the previous commit left it.
//
// Objects of one file share one lock: every method of its storages and
// streams may be called from any thread, and calls on one file run one at a
// time (streams of one file written from several threads while a storage
// commits are fine). Objects keep the file alive; a stream keeps working
// after its storage was released.
//
// Modes (STGM_*): access READ, WRITE or READWRITE; STGM_TRANSACTED,
// STGM_PRIORITY, STGM_CONVERT, STGM_SIMPLE, STGM_NOSCRATCH and
// STGM_NOSNAPSHOT give STG_E_INVALIDFLAG. Elements (OpenStream, CreateStream,
// OpenStorage, CreateStorage) need STGM_SHARE_EXCLUSIVE (else
// STG_E_INVALIDFLAG); write access to an element of a read-only storage, and
// opening an element that is already open, give STG_E_ACCESSDENIED. A root
// opened for writing must deny writing to others (STGM_SHARE_EXCLUSIVE or
// STGM_SHARE_DENY_WRITE, else STG_E_INVALIDFLAG); the share mode is that of
// the platform's files (platform/files.h), so a second open that the first
// one denies fails with STG_E_SHAREVIOLATION.
//
// Element names: 1 to 31 UTF-16 units without '/', '\', ':' or '!'
// (STG_E_INVALIDNAME); names compare without regard to case
// (platform::FoldUpper). EnumElements lists a storage's elements in the
// format's name order: shorter names first, then by the upper case of each
// unit.
//
// Methods of the file's objects:
// - IStorage: CreateStream/CreateStorage (STGM_CREATE replaces an element of
//   that name, else STG_E_FILEALREADYEXISTS), OpenStream/OpenStorage
//   (STG_E_FILENOTFOUND when missing, or when the element is of the other
//   kind), DestroyElement and RenameElement (STG_E_ACCESSDENIED while the
//   element or anything inside it is open), EnumElements, CopyTo and
//   MoveElementTo (to any IStorage), SetElementTimes, SetClass,
//   SetStateBits, Stat (the root: the file's full path, or the name the byte
//   array's Stat gives, and the mode it was opened with), Commit (the whole
//   file, see above; STGC flags are accepted), Revert (S_OK: nothing is held
//   back in direct mode). A storage also answers IPropertySetStorage
//   (platform/propidl.h).
// - IStream: Read, Write (STG_E_ACCESSDENIED without write access), Seek
//   (STG_E_INVALIDFUNCTION before 0), SetSize, CopyTo, Stat, Clone (a second
//   seek pointer on the same stream), Commit and Revert (S_OK),
//   LockRegion/UnlockRegion (STG_E_INVALIDFUNCTION). Streams below 4096
//   bytes live in the mini stream and move out of it and back as they grow
//   and shrink. A stream holds at most 2^31 bytes in a version 3 file
//   (STG_E_MEDIUMFULL past that).
//
// Damaged files: every table read from a file is checked against the bytes
// present (docs/compound-files.md lists the checks). Open fails with
// STG_E_FILEALREADYEXISTS when the signature is missing, STG_E_INVALIDHEADER
// for a header it cannot use, STG_E_DOCFILECORRUPT for broken tables, with a
// description as error info; an element whose chain is broken fails to open
// with STG_E_DOCFILECORRUPT while the rest of the file stays readable.
//
// Failures of the byte array come back as its HRESULT (STG_E_READFAULT,
// STG_E_WRITEFAULT, STG_E_MEDIUMFULL for the file-backed one).
#pragma once

#include "platform/objidl.h"

// ---- Compound files ----------------------------------------------------------

// Creates a compound file at pwcsName (UTF-16 path) and opens its root
// storage. grfMode needs write access. STGM_CREATE replaces an existing file;
// without it an existing file gives STG_E_FILEALREADYEXISTS. A null name
// creates a temporary file that is deleted when the root's last object goes
// (STGM_DELETEONRELEASE does the same for a named one). The new file is a
// valid empty compound file at once. reserved must be 0. *ppstgOpen is null
// on failure: STG_E_INVALIDFLAG, STG_E_INVALIDPOINTER, STG_E_PATHNOTFOUND,
// STG_E_ACCESSDENIED, STG_E_SHAREVIOLATION, ...
STDAPI StgCreateDocfile(const WCHAR* pwcsName, DWORD grfMode, DWORD reserved, IStorage** ppstgOpen);

// Writes a new empty compound file over the byte array (which it cuts to the
// new size) and opens its root. STGM_CREATE is needed when the array is not
// empty (else STG_E_FILEALREADYEXISTS). The root keeps the array (AddRef'd).
STDAPI StgCreateDocfileOnILockBytes(ILockBytes* plkbyt, DWORD grfMode, DWORD reserved, IStorage** ppstgOpen);

// Opens the root storage of the compound file at pwcsName with grfMode.
// pstgPriority must be null and snbExclude null (STG_E_INVALIDPARAMETER),
// reserved 0. A file the caller may not write, opened for writing, gives
// STG_E_ACCESSDENIED (callers retry read-only); a missing file
// STG_E_FILENOTFOUND or STG_E_PATHNOTFOUND; a file without the signature
// STG_E_FILEALREADYEXISTS; damage as described above.
STDAPI StgOpenStorage(const WCHAR* pwcsName, IStorage* pstgPriority, DWORD grfMode, SNB snbExclude, DWORD reserved,
                      IStorage** ppstgOpen);

// As StgOpenStorage, over a byte array (kept, AddRef'd, by the root). Share
// modes are the array's business and are not checked.
STDAPI StgOpenStorageOnILockBytes(ILockBytes* plkbyt, IStorage* pstgPriority, DWORD grfMode, SNB snbExclude,
                                  DWORD reserved, IStorage** ppstgOpen);

// S_OK when the file starts with the compound-file signature, S_FALSE when
// it does not (or is shorter than it), STG_E_FILENOTFOUND/STG_E_PATHNOTFOUND
// when it cannot be found, STG_E_ACCESSDENIED/STG_E_SHAREVIOLATION when it
// cannot be read.
STDAPI StgIsStorageFile(const WCHAR* pwcsName);
// The same test on a byte array.
STDAPI StgIsStorageILockBytes(ILockBytes* plkbyt);

// ---- Global memory -------------------------------------------------------------
// Movable memory blocks, as the platform's memory streams use them. A handle
// is looked up among the live blocks, never dereferenced: a freed or made-up
// handle fails with ERROR_INVALID_HANDLE. Any thread; a block's bytes are
// not guarded (callers that share a block synchronise themselves).

typedef HANDLE HGLOBAL;
#define GMEM_FIXED 0x0000u
#define GMEM_MOVEABLE 0x0002u
#define GMEM_ZEROINIT 0x0040u
#define GHND (GMEM_MOVEABLE | GMEM_ZEROINIT)
#define GPTR (GMEM_FIXED | GMEM_ZEROINIT)

// A new block of dwBytes bytes (zeroed with GMEM_ZEROINIT), or nullptr with
// ERROR_NOT_ENOUGH_MEMORY. The handle is never the block's address.
PLATFORM_API HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes);
// Resizes a block (new bytes zeroed with GMEM_ZEROINIT); the same handle, or
// nullptr with the last error (the block is then unchanged).
PLATFORM_API HGLOBAL GlobalReAlloc(HGLOBAL hMem, SIZE_T dwBytes, UINT uFlags);
// The block's size, or 0 with the last error.
PLATFORM_API SIZE_T GlobalSize(HGLOBAL hMem);
// The block's bytes (valid until it is resized or freed); nullptr with the
// last error. Locks are counted and do not pin the block here.
PLATFORM_API LPVOID GlobalLock(HGLOBAL hMem);
PLATFORM_API BOOL GlobalUnlock(HGLOBAL hMem);
// Frees a block: nullptr on success, the handle with the last error otherwise.
PLATFORM_API HGLOBAL GlobalFree(HGLOBAL hMem);

// ---- Memory streams and byte arrays ---------------------------------------------

// A stream over a global memory block: hGlobal, or a new empty block when it
// is null. The stream's size starts as the block's size and the block grows
// with writes past the end. Clone gives a stream with its own seek pointer
// over the same bytes, so a write through one is read through the other; the
// block is freed with the last of them when fDeleteOnRelease is TRUE. Every
// method may be called from any thread (the stream and its clones share one
// lock). E_INVALIDARG for a null ppstm or an invalid handle, E_OUTOFMEMORY.
STDAPI CreateStreamOnHGlobal(HGLOBAL hGlobal, BOOL fDeleteOnRelease, LPSTREAM* pstm);
// The block under a stream made by CreateStreamOnHGlobal; E_INVALIDARG for
// any other stream.
STDAPI GetHGlobalFromStream(LPSTREAM pstm, HGLOBAL* phglobal);
// A byte array over a global memory block (a new empty one when hGlobal is
// null), for compound files in memory. Its size starts as the block's.
STDAPI CreateILockBytesOnHGlobal(HGLOBAL hGlobal, BOOL fDeleteOnRelease, LPLOCKBYTES* pplkbyt);
// The block under a byte array made by CreateILockBytesOnHGlobal.
STDAPI GetHGlobalFromILockBytes(LPLOCKBYTES plkbyt, HGLOBAL* phglobal);
