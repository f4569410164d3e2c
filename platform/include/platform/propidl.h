// Property sets: PROPVARIANT, IPropertyStorage, IPropertySetStorage and the
// functions around them (docs/compound-files.md, "Property sets").
//
// A property set is one stream of a storage, named after its FMTID
// ("\005SummaryInformation", ...). StgCreatePropSetStg gives the
// IPropertySetStorage of any IStorage (a compound-file storage answers
// QueryInterface for it as well); its property storages read the whole set
// when they open, keep changes in memory, and write the stream whole on
// Commit and when their last reference goes (when they were opened for
// writing and something changed). Only simple property sets (one stream) are
// supported: PROPSETFLAG_NONSIMPLE gives STG_E_INVALIDFLAG.
//
// Strings: VT_LPSTR values are text in the process's code page (UTF-8 here).
// They are read in the set's code page (1252, 65001 or 1200, which stores
// them as UTF-16) and written in it. A set created with PROPSETFLAG_ANSI has
// code page 65001 (UTF-8), one created without it 1200. A string that the
// set's code page cannot hold fails to write with
// HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION); a set in another code
// page reads strings of plain ASCII only (the same error otherwise).
//
// Types read and written: VT_EMPTY, VT_NULL, VT_I1, VT_UI1, VT_I2, VT_UI2,
// VT_BOOL, VT_I4, VT_UI4, VT_INT, VT_UINT, VT_ERROR, VT_R4, VT_R8, VT_CY,
// VT_DATE, VT_I8, VT_UI8, VT_FILETIME, VT_CLSID, VT_LPSTR, VT_LPWSTR,
// VT_BSTR, VT_BLOB, VT_CF, and VT_VECTOR of the fixed-size ones, of the
// three string types and of VT_VARIANT. A property of another type in a
// file is kept as it is when the set is written again, and reads as absent.
//
// Objects are free-threaded: each property storage guards its state with its
// own lock, and calls its stream under it.
#pragma once

#include "platform/oaidl.h"
#include "platform/objidl.h"

typedef struct tagBLOB {
  ULONG cbSize;
  BYTE* pBlobData;
} BLOB, *LPBLOB;

// Clipboard data (VT_CF): ulClipFmt is the format tag (-1: a format number
// follows in pClipData, -2: a Macintosh format, -3: an FMTID, > 0: a name
// length), pClipData the cbSize - 4 bytes after it.
typedef struct tagCLIPDATA {
  ULONG cbSize;  // bytes of ulClipFmt and pClipData
  LONG ulClipFmt;
  BYTE* pClipData;
} CLIPDATA;

// Counted arrays of VT_VECTOR values.
#define PLATFORM_COUNTED_ARRAY(name, type) \
  typedef struct tag##name {               \
    ULONG cElems;                          \
    type* pElems;                          \
  } name
PLATFORM_COUNTED_ARRAY(CAC, CHAR);
PLATFORM_COUNTED_ARRAY(CAUB, UCHAR);
PLATFORM_COUNTED_ARRAY(CAI, SHORT);
PLATFORM_COUNTED_ARRAY(CAUI, USHORT);
PLATFORM_COUNTED_ARRAY(CAL, LONG);
PLATFORM_COUNTED_ARRAY(CAUL, ULONG);
PLATFORM_COUNTED_ARRAY(CAH, LARGE_INTEGER);
PLATFORM_COUNTED_ARRAY(CAUH, ULARGE_INTEGER);
PLATFORM_COUNTED_ARRAY(CAFLT, FLOAT);
PLATFORM_COUNTED_ARRAY(CADBL, DOUBLE);
PLATFORM_COUNTED_ARRAY(CABOOL, VARIANT_BOOL);
PLATFORM_COUNTED_ARRAY(CASCODE, SCODE);
PLATFORM_COUNTED_ARRAY(CACY, CY);
PLATFORM_COUNTED_ARRAY(CADATE, DATE);
PLATFORM_COUNTED_ARRAY(CAFILETIME, FILETIME);
PLATFORM_COUNTED_ARRAY(CACLSID, CLSID);
PLATFORM_COUNTED_ARRAY(CACLIPDATA, CLIPDATA);
PLATFORM_COUNTED_ARRAY(CABSTR, BSTR);
PLATFORM_COUNTED_ARRAY(CALPSTR, LPSTR);
PLATFORM_COUNTED_ARRAY(CALPWSTR, LPWSTR);
struct tagPROPVARIANT;
PLATFORM_COUNTED_ARRAY(CAPROPVARIANT, struct tagPROPVARIANT);
#undef PLATFORM_COUNTED_ARRAY

// A tagged property value, laid out as VARIANT is. Pointers it holds are
// owned by it: strings, blobs, vectors and their elements come from
// CoTaskMemAlloc (BSTRs from SysAllocString) and PropVariantClear frees them.
typedef struct tagPROPVARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    CHAR cVal;
    UCHAR bVal;
    SHORT iVal;
    USHORT uiVal;
    LONG lVal;
    ULONG ulVal;
    INT intVal;
    UINT uintVal;
    LARGE_INTEGER hVal;
    ULARGE_INTEGER uhVal;
    FLOAT fltVal;
    DOUBLE dblVal;
    VARIANT_BOOL boolVal;
    SCODE scode;
    CY cyVal;
    DATE date;
    FILETIME filetime;
    CLSID* puuid;
    CLIPDATA* pclipdata;
    BSTR bstrVal;
    BLOB blob;
    IStream* pStream;
    IStorage* pStorage;
    LPSTR pszVal;
    LPWSTR pwszVal;
    IUnknown* punkVal;
    IDispatch* pdispVal;
    SAFEARRAY* parray;
    CAC cac;
    CAUB caub;
    CAI cai;
    CAUI caui;
    CAL cal;
    CAUL caul;
    CAH cah;
    CAUH cauh;
    CAFLT caflt;
    CADBL cadbl;
    CABOOL cabool;
    CASCODE cascode;
    CACY cacy;
    CADATE cadate;
    CAFILETIME cafiletime;
    CACLSID cauuid;
    CACLIPDATA caclipdata;
    CABSTR cabstr;
    CALPSTR calpstr;
    CALPWSTR calpwstr;
    CAPROPVARIANT capropvar;
  };
} PROPVARIANT, *LPPROPVARIANT;
typedef const PROPVARIANT* REFPROPVARIANT;

static_assert(sizeof(PROPVARIANT) == sizeof(VARIANT), "PROPVARIANT layout must match VARIANT's");

// Sets *pvar to VT_EMPTY without freeing anything.
inline void PropVariantInit(PROPVARIANT* pvar) { std::memset(pvar, 0, sizeof(PROPVARIANT)); }
// Frees what the value owns (strings, blobs, vectors, the interfaces of
// VT_STREAM, VT_STORAGE, VT_UNKNOWN and VT_DISPATCH, SAFEARRAYs) and sets it
// to VT_EMPTY. S_OK; STG_E_INVALIDPARAMETER for a type it does not know (the
// value is then left as it is); a null pointer is S_OK.
STDAPI PropVariantClear(PROPVARIANT* pvar);
// A deep copy of *pvarSrc into *pvarDest (which is overwritten, not
// cleared). E_INVALIDARG for null pointers, STG_E_INVALIDPARAMETER for an
// unknown type, E_OUTOFMEMORY; *pvarDest is VT_EMPTY on failure.
STDAPI PropVariantCopy(PROPVARIANT* pvarDest, const PROPVARIANT* pvarSrc);
// PropVariantClear on each of cVariants values.
STDAPI FreePropVariantArray(ULONG cVariants, PROPVARIANT* rgvars);

// ---- Property identifiers and flags ------------------------------------------

#define PID_DICTIONARY 0x00000000u
#define PID_CODEPAGE 0x00000001u
#define PID_FIRST_USABLE 0x00000002u
#define PID_FIRST_NAME_DEFAULT 0x00000FFFu
#define PID_LOCALE 0x80000000u
#define PID_MODIFY_TIME 0x80000001u
#define PID_SECURITY 0x80000002u
#define PID_BEHAVIOR 0x80000003u
#define PID_ILLEGAL 0xFFFFFFFFu
#define PID_MIN_READONLY 0x80000000u
#define PID_MAX_READONLY 0xBFFFFFFFu

// Summary information (FMTID_SummaryInformation).
#define PIDSI_TITLE 0x00000002u
#define PIDSI_SUBJECT 0x00000003u
#define PIDSI_AUTHOR 0x00000004u
#define PIDSI_KEYWORDS 0x00000005u
#define PIDSI_COMMENTS 0x00000006u
#define PIDSI_TEMPLATE 0x00000007u
#define PIDSI_LASTAUTHOR 0x00000008u
#define PIDSI_REVNUMBER 0x00000009u
#define PIDSI_EDITTIME 0x0000000Au
#define PIDSI_LASTPRINTED 0x0000000Bu
#define PIDSI_CREATE_DTM 0x0000000Cu
#define PIDSI_LASTSAVE_DTM 0x0000000Du
#define PIDSI_PAGECOUNT 0x0000000Eu
#define PIDSI_WORDCOUNT 0x0000000Fu
#define PIDSI_CHARCOUNT 0x00000010u
#define PIDSI_THUMBNAIL 0x00000011u
#define PIDSI_APPNAME 0x00000012u
#define PIDSI_DOC_SECURITY 0x00000013u

#define PROPSETFLAG_DEFAULT 0u
#define PROPSETFLAG_NONSIMPLE 1u
#define PROPSETFLAG_ANSI 2u
#define PROPSETFLAG_UNBUFFERED 4u
#define PROPSETFLAG_CASE_SENSITIVE 8u

#define PRSPEC_LPWSTR 0u
#define PRSPEC_PROPID 1u

// The longest property set stream name, without terminator.
#define CCH_MAX_PROPSTG_NAME 31

// Code pages a property set names in PID_CODEPAGE.
#define CP_WINUNICODE 1200

inline constexpr FMTID FMTID_SummaryInformation = {
    0xF29F85E0, 0x4FF9, 0x1068, {0xAB, 0x91, 0x08, 0x00, 0x2B, 0x27, 0xB3, 0xD9}};
inline constexpr FMTID FMTID_DocSummaryInformation = {
    0xD5CDD502, 0x2E9C, 0x101B, {0x93, 0x97, 0x08, 0x00, 0x2B, 0x2C, 0xF9, 0xAE}};
// The second section of the "\005DocumentSummaryInformation" stream.
inline constexpr FMTID FMTID_UserDefinedProperties = {
    0xD5CDD505, 0x2E9C, 0x101B, {0x93, 0x97, 0x08, 0x00, 0x2B, 0x2C, 0xF9, 0xAE}};

inline constexpr IID IID_IPropertyStorage = {
    0x00000138, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IEnumSTATPROPSTG = {
    0x00000139, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IPropertySetStorage = {
    0x0000013A, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IEnumSTATPROPSETSTG = {
    0x0000013B, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// A property named by id or by name.
typedef struct tagPROPSPEC {
  ULONG ulKind;  // PRSPEC_LPWSTR or PRSPEC_PROPID
  union {
    PROPID propid;
    LPOLESTR lpwstr;
  };
} PROPSPEC;

// What Enum reports of a property: its name (CoTaskMemAlloc, or null when it
// has none), id and type.
typedef struct tagSTATPROPSTG {
  LPOLESTR lpwstrName;
  PROPID propid;
  VARTYPE vt;
} STATPROPSTG;

// What Stat and the set enumerator report of a property set.
typedef struct tagSTATPROPSETSTG {
  FMTID fmtid;
  CLSID clsid;
  DWORD grfFlags;
  FILETIME mtime;
  FILETIME ctime;
  FILETIME atime;
  DWORD dwOSVersion;
} STATPROPSETSTG;

struct IEnumSTATPROPSTG : public IUnknown {
  STDMETHOD(Next)(ULONG celt, STATPROPSTG* rgelt, ULONG* pceltFetched) = 0;
  STDMETHOD(Skip)(ULONG celt) = 0;
  STDMETHOD(Reset)() = 0;
  STDMETHOD(Clone)(IEnumSTATPROPSTG** ppenum) = 0;
};
PLATFORM_DEFINE_UUIDOF(IEnumSTATPROPSTG, IID_IEnumSTATPROPSTG)

struct IEnumSTATPROPSETSTG : public IUnknown {
  STDMETHOD(Next)(ULONG celt, STATPROPSETSTG* rgelt, ULONG* pceltFetched) = 0;
  STDMETHOD(Skip)(ULONG celt) = 0;
  STDMETHOD(Reset)() = 0;
  STDMETHOD(Clone)(IEnumSTATPROPSETSTG** ppenum) = 0;
};
PLATFORM_DEFINE_UUIDOF(IEnumSTATPROPSETSTG, IID_IEnumSTATPROPSETSTG)

// One property set.
// - ReadMultiple: each value into rgpropvar (VT_EMPTY for a property that is
//   missing); S_OK when at least one was found, S_FALSE when none was. On
//   failure every value is VT_EMPTY.
// - WriteMultiple: sets values; a name not yet in the set gets the next free
//   id from propidNameFirst on (at least PID_FIRST_USABLE). Ids 0, 1 and
//   PID_MIN_READONLY..PID_MAX_READONLY (but PID_LOCALE, a VT_UI4) and values
//   of a type a set cannot hold are refused with STG_E_INVALIDPARAMETER, a
//   text the set's code page cannot hold with ERROR_NO_UNICODE_TRANSLATION
//   (nothing of the call is written then); STG_E_ACCESSDENIED when the set
//   was opened read-only.
// - DeleteMultiple, ReadPropertyNames, WritePropertyNames,
//   DeletePropertyNames: the dictionary (names of ids); reading names gives
//   S_FALSE when none was found.
// - Commit writes the set's stream (S_OK when nothing changed), Revert drops
//   the changes since the last commit, Enum lists the properties in id order.
// - SetTimes: S_OK (simple sets keep no times); SetClass: the set's CLSID;
//   Stat: FMTID, CLSID, flags (PROPSETFLAG_ANSI when the code page is not
//   1200, PROPSETFLAG_CASE_SENSITIVE) and the stream's times.
struct IPropertyStorage : public IUnknown {
  STDMETHOD(ReadMultiple)(ULONG cpspec, const PROPSPEC rgpspec[], PROPVARIANT rgpropvar[]) = 0;
  STDMETHOD(WriteMultiple)(ULONG cpspec, const PROPSPEC rgpspec[], const PROPVARIANT rgpropvar[],
                           PROPID propidNameFirst) = 0;
  STDMETHOD(DeleteMultiple)(ULONG cpspec, const PROPSPEC rgpspec[]) = 0;
  STDMETHOD(ReadPropertyNames)(ULONG cpropid, const PROPID rgpropid[], LPOLESTR rglpwstrName[]) = 0;
  STDMETHOD(WritePropertyNames)(ULONG cpropid, const PROPID rgpropid[], const LPOLESTR rglpwstrName[]) = 0;
  STDMETHOD(DeletePropertyNames)(ULONG cpropid, const PROPID rgpropid[]) = 0;
  STDMETHOD(Commit)(DWORD grfCommitFlags) = 0;
  STDMETHOD(Revert)() = 0;
  STDMETHOD(Enum)(IEnumSTATPROPSTG** ppenum) = 0;
  STDMETHOD(SetTimes)(const FILETIME* pctime, const FILETIME* patime, const FILETIME* pmtime) = 0;
  STDMETHOD(SetClass)(REFCLSID clsid) = 0;
  STDMETHOD(Stat)(STATPROPSETSTG* pstatpsstg) = 0;
};
typedef IPropertyStorage* LPPROPERTYSTORAGE;
PLATFORM_DEFINE_UUIDOF(IPropertyStorage, IID_IPropertyStorage)

// The property sets of one storage.
// - Create(fmtid, pclsid, grfFlags, grfMode): a new empty set (its stream
//   created in the storage with grfMode, which needs write access and
//   STGM_SHARE_EXCLUSIVE; STGM_CREATE replaces an existing set, else
//   STG_E_FILEALREADYEXISTS). FMTID_UserDefinedProperties goes into the
//   second section of "\005DocumentSummaryInformation".
// - Open(fmtid, grfMode): an existing set (STG_E_FILENOTFOUND when missing;
//   STG_E_INVALIDHEADER, with error info, when its stream is not a property
//   set the reader can use).
// - Delete(fmtid): removes the set's stream. Enum: the sets of the storage
//   (streams whose names start with "\005" and hold a readable set).
struct IPropertySetStorage : public IUnknown {
  STDMETHOD(Create)(REFFMTID rfmtid, const CLSID* pclsid, DWORD grfFlags, DWORD grfMode,
                    IPropertyStorage** ppprstg) = 0;
  STDMETHOD(Open)(REFFMTID rfmtid, DWORD grfMode, IPropertyStorage** ppprstg) = 0;
  STDMETHOD(Delete)(REFFMTID rfmtid) = 0;
  STDMETHOD(Enum)(IEnumSTATPROPSETSTG** ppenum) = 0;
};
typedef IPropertySetStorage* LPPROPERTYSETSTORAGE;
PLATFORM_DEFINE_UUIDOF(IPropertySetStorage, IID_IPropertySetStorage)

// The property sets of any storage (a compound file's, the ZSS server's
// IStorage view, a caller's own). The object keeps pStorage (AddRef'd).
// Reserved must be 0. E_INVALIDARG for null pointers, E_OUTOFMEMORY.
// Exported under this name so that code looking it up at run time
// (GetProcAddress of the platform library) finds it.
STDAPI StgCreatePropSetStg(IStorage* pStorage, DWORD Reserved, IPropertySetStorage** ppPropSetStg);

// The stream name of a property set: "\005SummaryInformation",
// "\005DocumentSummaryInformation" (both its sections), else "\005" and 26
// letters and digits made from the FMTID's bits. oszName holds at least
// CCH_MAX_PROPSTG_NAME + 1 units. E_INVALIDARG/E_POINTER for null pointers.
STDAPI FmtIdToPropStgName(const FMTID* pfmtid, LPOLESTR oszName);
// The inverse: STG_E_INVALIDNAME for a name that is no property set name.
STDAPI PropStgNameToFmtId(const LPOLESTR oszName, FMTID* pfmtid);
