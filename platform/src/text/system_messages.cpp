// The built-in system message table: the platform's English texts for the
// HRESULTs of hresult.h and the common Win32 codes, each ending in "\r\n" as
// the platform's message tables do.
#include "platform/messages.h"

namespace {

// Maps a numeric status to a fixed English text through one constant table and a two-step search.
// FindSystemMessage first looks the code up exactly as given, which serves plain Win32 codes and
// HRESULTs with a row of their own. If that misses, a failure HRESULT that merely wraps a Win32
// code is reduced to the code inside and looked up once more. Nothing is allocated, formatted or
// changed at run time, so calls may come in any order and from several threads at once. A null
// result means that neither step found a text.
struct SystemMessage {
  // Win32 codes and HRESULTs share this one unsigned key, so the table cannot tell which kind a
  // caller meant. Code 1, for example, yields the text of ERROR_INVALID_FUNCTION even if the
  // caller was holding S_FALSE. Callers that treat success codes differently have to sort them out
  // before asking.
  DWORD code;
  // Points at a string literal, so the text lives as long as the program and must be neither freed
  // nor written to. The trailing line break belongs to the text; FillException in
  // dispatch_invoke.cpp, for one, strips it before filling a description. Inserts such as %1 are
  // stored as written, and nothing here replaces them.
  const char16_t* text;
};

// Turns a signed HRESULT into the table's unsigned key while keeping its bit pattern. A failure
// HRESULT is a negative number: E_FAIL is -2147467259, and the cast makes it 0x80004005. Without
// the cast the rows would not compile, because a braced initializer does not accept a negative
// constant for an unsigned member.
constexpr DWORD H(HRESULT hr) { return static_cast<DWORD>(hr); }

// The order of the rows has no effect on the result as long as the codes differ; if a code were
// entered twice, the row nearer the top would win. The groups are there for the reader. A new
// HRESULT goes through H, while a Win32 code or an unsigned literal can stand as it is. An HRESULT
// that wraps a Win32 code needs no row of its own when that Win32 code is listed, since
// FindSystemMessage unwraps it. End a new text with "\r\n" to match the others.
constexpr SystemMessage kSystemMessages[] = {
    // Win32 codes.
    {ERROR_SUCCESS, u"The operation completed successfully.\r\n"},
    {ERROR_INVALID_FUNCTION, u"Incorrect function.\r\n"},
    {ERROR_FILE_NOT_FOUND, u"The system cannot find the file specified.\r\n"},
    {ERROR_PATH_NOT_FOUND, u"The system cannot find the path specified.\r\n"},
    {ERROR_TOO_MANY_OPEN_FILES, u"The system cannot open the file.\r\n"},
    {ERROR_ACCESS_DENIED, u"Access is denied.\r\n"},
    {ERROR_INVALID_HANDLE, u"The handle is invalid.\r\n"},
    {ERROR_NOT_ENOUGH_MEMORY, u"Not enough memory resources are available to process this command.\r\n"},
    {ERROR_BAD_FORMAT, u"An attempt was made to load a program with an incorrect format.\r\n"},
    {ERROR_INVALID_DATA, u"The data is invalid.\r\n"},
    {ERROR_OUTOFMEMORY, u"Not enough memory resources are available to complete this operation.\r\n"},
    {ERROR_NOT_READY, u"The device is not ready.\r\n"},
    {ERROR_WRITE_FAULT, u"The system cannot write to the specified device.\r\n"},
    {ERROR_READ_FAULT, u"The system cannot read from the specified device.\r\n"},
    {ERROR_SHARING_VIOLATION, u"The process cannot access the file because it is being used by another process.\r\n"},
    {ERROR_LOCK_VIOLATION,
     u"The process cannot access the file because another process has locked a portion of the file.\r\n"},
    {ERROR_HANDLE_EOF, u"Reached the end of the file.\r\n"},
    {ERROR_NOT_SUPPORTED, u"The request is not supported.\r\n"},
    {ERROR_FILE_EXISTS, u"The file exists.\r\n"},
    {ERROR_INVALID_PARAMETER, u"The parameter is incorrect.\r\n"},
    {ERROR_BROKEN_PIPE, u"The pipe has been ended.\r\n"},
    {ERROR_DISK_FULL, u"There is not enough space on the disk.\r\n"},
    {ERROR_CALL_NOT_IMPLEMENTED, u"This function is not supported on this system.\r\n"},
    {ERROR_INSUFFICIENT_BUFFER, u"The data area passed to a system call is too small.\r\n"},
    {ERROR_INVALID_NAME, u"The filename, directory name, or volume label syntax is incorrect.\r\n"},
    {ERROR_MOD_NOT_FOUND, u"The specified module could not be found.\r\n"},
    {ERROR_PROC_NOT_FOUND, u"The specified procedure could not be found.\r\n"},
    {ERROR_DIR_NOT_EMPTY, u"The directory is not empty.\r\n"},
    {ERROR_BUSY, u"The requested resource is in use.\r\n"},
    {ERROR_ALREADY_EXISTS, u"Cannot create a file when that file already exists.\r\n"},
    {ERROR_ENVVAR_NOT_FOUND, u"The system could not find the environment option that was entered.\r\n"},
    {ERROR_FILENAME_EXCED_RANGE, u"The filename or extension is too long.\r\n"},
    {ERROR_MORE_DATA, u"More data is available.\r\n"},
    {ERROR_NO_MORE_ITEMS, u"No more data is available.\r\n"},
    {ERROR_DIRECTORY, u"The directory name is invalid.\r\n"},
    {ERROR_NOT_OWNER, u"Attempt to release mutex not owned by caller.\r\n"},
    {ERROR_TOO_MANY_POSTS, u"Too many posts were made to a semaphore.\r\n"},
    {ERROR_MR_MID_NOT_FOUND,
     u"The system cannot find message text for message number 0x%1 in the message file for %2.\r\n"},
    {ERROR_OPERATION_ABORTED,
     u"The I/O operation has been aborted because of either a thread exit or an application request.\r\n"},
    {ERROR_INVALID_FLAGS, u"Invalid flags.\r\n"},
    {ERROR_BADDB, u"The configuration registry database is corrupt.\r\n"},
    {ERROR_BADKEY, u"The configuration registry key is invalid.\r\n"},
    {ERROR_CANTOPEN, u"The configuration registry key could not be opened.\r\n"},
    {ERROR_CANTREAD, u"The configuration registry key could not be read.\r\n"},
    {ERROR_CANTWRITE, u"The configuration registry key could not be written.\r\n"},
    {ERROR_REGISTRY_CORRUPT,
     u"The registry is corrupted. The structure of one of the files containing registry data is corrupted, or the "
     u"system's memory image of the file is corrupted, or the file could not be recovered because the alternate "
     u"copy or log was absent or corrupted.\r\n"},
    {ERROR_KEY_DELETED, u"Illegal operation attempted on a registry key that has been marked for deletion.\r\n"},
    {ERROR_NO_UNICODE_TRANSLATION,
     u"No mapping for the Unicode character exists in the target multi-byte code page.\r\n"},
    {ERROR_DLL_INIT_FAILED, u"A dynamic link library (DLL) initialization routine failed.\r\n"},
    {ERROR_TIMEOUT, u"This operation returned because the timeout period expired.\r\n"},
    {ERROR_INVALID_DATATYPE, u"The specified datatype is invalid.\r\n"},
    {ERROR_RESOURCE_DATA_NOT_FOUND, u"The specified image file did not contain a resource section.\r\n"},
    {ERROR_RESOURCE_TYPE_NOT_FOUND, u"The specified resource type cannot be found in the image file.\r\n"},
    {ERROR_RESOURCE_NAME_NOT_FOUND, u"The specified resource name cannot be found in the image file.\r\n"},
    {ERROR_RESOURCE_LANG_NOT_FOUND, u"The specified resource language ID cannot be found in the image file.\r\n"},

    // Generic HRESULTs.
    {H(E_UNEXPECTED), u"Catastrophic failure\r\n"},
    {H(E_NOTIMPL), u"Not implemented\r\n"},
    {H(E_NOINTERFACE), u"No such interface supported\r\n"},
    {H(E_POINTER), u"Invalid pointer\r\n"},
    {H(E_ABORT), u"Operation aborted\r\n"},
    {H(E_FAIL), u"Unspecified error\r\n"},
    {H(E_PENDING), u"The data necessary to complete this operation is not yet available.\r\n"},
    {H(E_BOUNDS), u"The operation attempted to access data outside the valid range\r\n"},
    {H(E_ILLEGAL_METHOD_CALL), u"A method was called at an unexpected time.\r\n"},

    // COM run time.
    {H(CO_E_NOTINITIALIZED), u"CoInitialize has not been called.\r\n"},
    {H(CO_E_ALREADYINITIALIZED), u"CoInitialize has already been called.\r\n"},
    {H(CO_E_CLASSSTRING), u"Invalid class string\r\n"},
    {0x800401F4u, u"Invalid interface string\r\n"},  // CO_E_IIDSTRING on the platform
    {H(CO_E_APPNOTFOUND), u"Application not found\r\n"},
    {H(CO_E_DLLNOTFOUND), u"DLL for class not found\r\n"},
    {H(CO_E_ERRORINDLL), u"Error in the DLL\r\n"},
    {H(RPC_E_CHANGED_MODE), u"Cannot change thread mode after it is set.\r\n"},
    {H(RPC_E_WRONG_THREAD), u"The application called an interface that was marshalled for a different thread.\r\n"},
    {H(REGDB_E_READREGDB), u"Could not read key from registry\r\n"},
    {H(REGDB_E_WRITEREGDB), u"Could not write key to registry\r\n"},
    {H(REGDB_E_KEYMISSING), u"Could not find the key in the registry\r\n"},
    {H(REGDB_E_INVALIDVALUE), u"Invalid value for registry\r\n"},
    {H(REGDB_E_CLASSNOTREG), u"Class not registered\r\n"},
    {H(REGDB_E_IIDNOTREG), u"Interface not registered\r\n"},
    {H(CLASS_E_NOAGGREGATION), u"Class does not support aggregation (or class object is remote)\r\n"},
    {H(CLASS_E_CLASSNOTAVAILABLE), u"ClassFactory cannot supply requested class\r\n"},
    {H(CLASS_E_NOTLICENSED), u"Class is not licensed for use\r\n"},
    {H(OLE_E_NOTRUNNING), u"Object is not running\r\n"},
    {H(OLE_E_BLANK), u"Uninitialized object\r\n"},

    // OLE Automation.
    {H(DISP_E_UNKNOWNINTERFACE), u"Unknown interface.\r\n"},
    {H(DISP_E_MEMBERNOTFOUND), u"Member not found.\r\n"},
    {H(DISP_E_PARAMNOTFOUND), u"Parameter not found.\r\n"},
    {H(DISP_E_TYPEMISMATCH), u"Type mismatch.\r\n"},
    {H(DISP_E_UNKNOWNNAME), u"Unknown name.\r\n"},
    {H(DISP_E_NONAMEDARGS), u"No named arguments.\r\n"},
    {H(DISP_E_BADVARTYPE), u"Bad variable type.\r\n"},
    {H(DISP_E_EXCEPTION), u"Exception occurred.\r\n"},
    {H(DISP_E_OVERFLOW), u"Out of present range.\r\n"},
    {H(DISP_E_BADINDEX), u"Invalid index.\r\n"},
    {H(DISP_E_UNKNOWNLCID), u"Unknown language.\r\n"},
    {H(DISP_E_ARRAYISLOCKED), u"Memory is locked.\r\n"},
    {H(DISP_E_BADPARAMCOUNT), u"Invalid number of parameters.\r\n"},
    {H(DISP_E_PARAMNOTOPTIONAL), u"Parameter not optional.\r\n"},
    {H(DISP_E_BADCALLEE), u"Invalid callee.\r\n"},
    {H(DISP_E_NOTACOLLECTION), u"Does not support a collection.\r\n"},
    {H(DISP_E_DIVBYZERO), u"Division by zero.\r\n"},
    {H(TYPE_E_REGISTRYACCESS), u"Error accessing the OLE registry.\r\n"},
    {H(TYPE_E_LIBNOTREGISTERED), u"Library not registered.\r\n"},
    {H(TYPE_E_INVALIDSTATE), u"Invalid forward reference, or reference to uncompiled type.\r\n"},
    {H(TYPE_E_ELEMENTNOTFOUND), u"Element not found.\r\n"},
    {H(TYPE_E_CANTLOADLIBRARY), u"Error loading type library/DLL.\r\n"},

    // Structured storage.
    {H(STG_E_INVALIDFUNCTION), u"Unable to perform requested operation.\r\n"},
    {H(STG_E_FILENOTFOUND), u"%1 could not be found.\r\n"},
    {H(STG_E_PATHNOTFOUND), u"The path %1 could not be found.\r\n"},
    {H(STG_E_TOOMANYOPENFILES), u"There are insufficient resources to open another file.\r\n"},
    {H(STG_E_ACCESSDENIED), u"Access Denied.\r\n"},
    {H(STG_E_INVALIDHANDLE), u"Attempted an operation on an invalid object.\r\n"},
    {H(STG_E_INSUFFICIENTMEMORY), u"There is insufficient memory available to complete operation.\r\n"},
    {H(STG_E_INVALIDPOINTER), u"Invalid pointer error.\r\n"},
    {H(STG_E_NOMOREFILES), u"There are no more entries to return.\r\n"},
    {H(STG_E_DISKISWRITEPROTECTED), u"Disk is write-protected.\r\n"},
    {H(STG_E_SEEKERROR), u"An error occurred during a seek operation.\r\n"},
    {H(STG_E_WRITEFAULT), u"A disk error occurred during a write operation.\r\n"},
    {H(STG_E_READFAULT), u"A disk error occurred during a read operation.\r\n"},
    {H(STG_E_SHAREVIOLATION), u"A share violation has occurred.\r\n"},
    {H(STG_E_LOCKVIOLATION), u"A lock violation has occurred.\r\n"},
    {H(STG_E_FILEALREADYEXISTS), u"%1 already exists.\r\n"},
    {H(STG_E_INVALIDPARAMETER), u"Invalid parameter error.\r\n"},
    {H(STG_E_MEDIUMFULL), u"There is insufficient disk space to complete operation.\r\n"},
    {H(STG_E_PROPSETMISMATCHED), u"Illegal write of non-simple property to simple property set.\r\n"},
    {H(STG_E_ABNORMALAPIEXIT), u"An API call exited abnormally.\r\n"},
    {H(STG_E_INVALIDHEADER), u"The file %1 is not a valid compound file.\r\n"},
    {H(STG_E_INVALIDNAME), u"The name %1 is not valid.\r\n"},
    {H(STG_E_UNKNOWN), u"An unexpected error occurred.\r\n"},
    {H(STG_E_UNIMPLEMENTEDFUNCTION), u"That function is not implemented.\r\n"},
    {H(STG_E_INVALIDFLAG), u"Invalid flag error.\r\n"},
    {H(STG_E_INUSE), u"Attempted to use an object that is busy.\r\n"},
    {H(STG_E_NOTCURRENT), u"The storage has been changed since the last commit.\r\n"},
    {H(STG_E_REVERTED), u"Attempted to use an object that has ceased to exist.\r\n"},
    {H(STG_E_CANTSAVE), u"Can't save.\r\n"},
    {H(STG_E_OLDFORMAT), u"The compound file %1 was produced with an incompatible version of storage.\r\n"},
    {H(STG_E_OLDDLL), u"The compound file %1 was produced with a newer version of storage.\r\n"},
    {H(STG_E_SHAREREQUIRED), u"Share.exe or equivalent is required for operation.\r\n"},
    {H(STG_E_NOTFILEBASEDSTORAGE), u"Illegal operation called on non-file based storage.\r\n"},
    {H(STG_E_EXTANTMARSHALLINGS), u"Illegal operation called on object with extant marshallings.\r\n"},
    {H(STG_E_DOCFILECORRUPT), u"The docfile has been corrupted.\r\n"},
    {H(STG_E_BADBASEADDRESS), u"OLE32.DLL has been loaded at the wrong address.\r\n"},
    {H(STG_E_INCOMPLETE), u"The file download was aborted abnormally. The file is incomplete.\r\n"},
    {H(STG_E_TERMINATED), u"The file download has been terminated.\r\n"},
    {H(STG_S_CONVERTED), u"The underlying file was converted to compound file format.\r\n"},
};

// Finds the text whose key equals code in all 32 bits. It does no unwrapping of its own, which
// lets FindSystemMessage use it for both the full value and the extracted Win32 code without the
// two steps calling each other.
const char16_t* Lookup(DWORD code) {
  // A plain scan from the top, which needs no sorted table. A miss compares against all rows, and
  // a wrapped Win32 code can cost two such passes, a price paid when an error is being described
  // rather than on a normal path.
  for (const auto& m : kSystemMessages)
    if (m.code == code) return m.text;
  // Null, not an empty string, marks an unknown code, so the caller can tell it apart and supply a
  // fallback of its own.
  return nullptr;
}

}  // namespace

namespace platform {

// Accepts either a Win32 code or an HRESULT cast to DWORD. The returned pointer is shared and
// read-only. Callers must be ready for null: FillException, for instance, then writes the code out
// in hexadecimal instead.
const char16_t* FindSystemMessage(DWORD code) {
  // The exact match has to come first. STG_E_FILENOTFOUND is 0x80030002, whose low 16 bits are 2,
  // the same as ERROR_FILE_NOT_FOUND, yet it has its own wording. STG_S_CONVERTED is a success
  // code, so the failure test below would turn it away and this is its one chance to be found.
  if (const char16_t* text = Lookup(code)) return text;
  // Back to the signed type that the HRESULT macros are written for; the bits stay the same.
  const HRESULT hr = static_cast<HRESULT>(code);
  // Both tests are needed before the low 16 bits may be read as a Win32 code, because other
  // facilities number their errors independently. Take 0x80070005: it has no row, its severity bit
  // is set and its facility is 7, FACILITY_WIN32, so HRESULT_CODE gives 5 and the second lookup
  // returns "Access is denied." In the same way 0x80070057 becomes 87, the code of
  // ERROR_INVALID_PARAMETER.
  if (HRESULT_SEVERITY(hr) == SEVERITY_ERROR && HRESULT_FACILITY(hr) == FACILITY_WIN32)
    return Lookup(static_cast<DWORD>(HRESULT_CODE(hr)));
  // Reached by an unlisted plain code, an unlisted success HRESULT and an unlisted failure of
  // another facility. A wrapped Win32 code without a row gets its null from the second lookup
  // instead.
  return nullptr;
}

}  // namespace platform
