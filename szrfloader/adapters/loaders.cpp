// The ZRF Loader and the loaders of the foreign formats' reader libraries.
#include "szrfloader/loaders.h"

#include <string>

#include "ErrorCodes.h"
#include "LegacyRecording.h"
#include "platform/com.h"
#include "legacy/foreign_reader.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/strings.h"
#include "platform/utf.h"
#include "runtime/language_support.h"
#include "szrfloader/szrf_recording.h"
#include "szrfloader/wrap_legacy.h"

namespace sorv::szrf {

using ATL::ComPtr;

namespace {

// Rates files for the loaders and turns what a reader library or the legacy library opens into a
// recording of the object model. Probing answers 0 or kConfident, by extension, by the file's
// first word or by both. Loading gets a legacy object, from the reader's exported function or from
// the legacy loader made through COM, and both ways end in Wrap, which checks the object and calls
// WrapLegacyRecording. A reader-based loader holds its library from construction to destruction;
// without it, texts stay null, confidence stays 0 and loading fails.
constexpr UINT kZrfDescription = 103;
constexpr UINT kZrfExtension = 104;
constexpr LONG kConfident = 100;
// Paths of this many characters or more go to a reader as null.
constexpr int kLongestPath = 0x3FFFFFFF;

// Whether path's extension equals extension, ignoring case.
bool HasExtension(const OLECHAR* path, const OLECHAR* extension) {
  // With no extension this points at the terminating null, hence the test for the dot. A dot in a
  // folder name does not count: C:\data.zrf\a has no extension. The extension to compare with is
  // stored without its dot.
  const OLECHAR* found = PathFindExtensionW(path);
  return found && *found == u'.' && extension && lstrcmpiW(found + 1, extension) == 0;
}

// The first 32-bit word of the file (little-endian; bytes a shorter file
// lacks count as 0); false when the file does not open.
bool FirstWordOf(const OLECHAR* path, uint32_t* word) {
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  // Zeroed because a short read still succeeds: a file of 55 AA gives 0x0000AA55, and an empty
  // file gives 0 with a true result.
  BYTE bytes[4] = {};
  DWORD read = 0;
  const BOOL done = ReadFile(file, bytes, sizeof bytes, &read, nullptr);
  CloseHandle(file);
  if (!done) return false;
  *word = uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
  return true;
}

// path in the ANSI code page (UTF-8 here), sized by the conversion; false
// (the reader then gets null) for a null or overlong path or a failing
// conversion.
bool AnsiPath(const OLECHAR* path, std::string* ansi) {
  if (path == nullptr || lstrlenW(path) >= kLongestPath) return false;
  // The length -1 makes the size include the terminating null, so a.raw needs 6 bytes and the
  // string ends in an extra null. Callers should pass it on through c_str(), not by its size().
  const int size = WideCharToMultiByte(CP_THREAD_ACP, 0, path, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return false;
  ansi->resize(static_cast<size_t>(size));
  return WideCharToMultiByte(CP_THREAD_ACP, 0, path, -1, ansi->data(), size, nullptr, nullptr) == size;
}

std::u16string Quoted(const OLECHAR* path) {
  return path ? u"'" + std::u16string(path) + u"'" : std::u16string(u"(no path)");
}

}  // namespace

// ---- CIRecordingLoader --------------------------------------------------------------

HRESULT CIRecordingLoader::Report(HRESULT hr, const std::u16string& text) const noexcept {
  // Sets the error info and hands hr back, so a failing path can report and return in one
  // statement.
  return AtlReportError(clsid_, text.c_str(), IID_IRecordingLoader, hr);
}

STDMETHODIMP CIRecordingLoader::LoadRecordingFromInterface(IUnknown* Source, IRecording** Recording) {
  return Wrap(Source, nullptr, Recording);
}

HRESULT CIRecordingLoader::Wrap(IUnknown* source, HMODULE library, IRecording** recording) noexcept {
  // The library reference is the wrapper's to free; freed here on every
  // path that does not get that far.
  struct LibraryReference {
    // Non-null only while the reference still has to be freed here.
    HMODULE handle;
    ~LibraryReference() {
      if (handle) FreeLibrary(handle);
    }
  } reference{library};
  // Cleared before the source is checked, so a caller's stale pointer is gone even when the call
  // fails.
  if (recording) *recording = nullptr;
  if (source == nullptr) return Report(E_FAIL, u"No legacy recording was given");
  if (recording == nullptr) return Report(E_INVALIDARG, u"No place for the recording was given");
  return ATL::ComGuard(clsid_, IID_IRecordingLoader, [&]() -> HRESULT {
    ComPtr<LegacyRecording::IRecording> legacy;
    const HRESULT hr = source->QueryInterface(LegacyRecording::IID_IRecording, reinterpret_cast<void**>(&legacy));
    // A query that succeeds but gives null counts as a missing interface; other failures go back
    // unchanged.
    if (hr == E_NOINTERFACE || (SUCCEEDED(hr) && !legacy))
      return Report(E_INVALIDARG, u"The object is not a legacy recording");
    if (FAILED(hr)) return hr;
    // Emptying the handle before the call matters: WrapLegacyRecording takes the reference over
    // even when it fails, so the destructor above would otherwise free it a second time.
    return WrapLegacyRecording(legacy.Get(), std::exchange(reference.handle, nullptr), recording);
  });
}

// ---- CDllLoader ---------------------------------------------------------------------

CDllLoader::CDllLoader(const DllLoaderLayout& layout) noexcept
    : CIRecordingLoader(*layout.clsid), layout_(layout), library_(LoadLibraryW(layout.libraryName)) {}

CDllLoader::~CDllLoader() {
  // Gives up the loader's own reference only. Recordings made by LoadRecording hold theirs, so the
  // library can outlive the loader.
  if (library_) FreeLibrary(library_);
}

HRESULT CDllLoader::Text(UINT id, BSTR* text) const noexcept {
  if (text == nullptr) return Report(E_POINTER, u"No place for the text was given");
  *text = nullptr;
  // A missing reader library is no error here: the caller gets S_OK and a null text.
  if (library_ == nullptr) return S_OK;
  return runtime::LoadResourceString(id, text);
}

STDMETHODIMP CDllLoader::get_Description(BSTR* pVal) { return Text(layout_.descriptionId, pVal); }

STDMETHODIMP CDllLoader::get_Extension(BSTR* pVal) { return Text(layout_.extensionId, pVal); }

STDMETHODIMP CDllLoader::CanLoadRecording(BSTR Name, LONG* Result) {
  if (Result == nullptr) return Report(E_POINTER, u"No place for the confidence was given");
  *Result = 0;
  return ATL::ComGuard(clsid_, IID_IRecordingLoader, [&]() -> HRESULT {
    if (library_ == nullptr || Name == nullptr) return S_OK;
    if (layout_.byExtension) {
      ATL::Bstr extension;
      // Failing to get the extension counts as no match, not as an error.
      if (FAILED(Text(layout_.extensionId, &extension)) || !HasExtension(Name, extension)) return S_OK;
    }
    uint32_t word = 0;
    // The order matters: opening a FIFO could block, so the file type is tested first. Bytes 55 AA
    // 55 AA reach CheckMagic as 0xAA55AA55.
    if (IsRegularFile(Name) && FirstWordOf(Name, &word) && CheckMagic(word)) *Result = kConfident;
    return S_OK;
  });
}

STDMETHODIMP CDllLoader::LoadRecording(BSTR Name, IRecording** Recording) {
  if (Recording == nullptr) return Report(E_POINTER, u"No place for the recording was given");
  *Recording = nullptr;
  return ATL::ComGuard(clsid_, IID_IRecordingLoader, [&]() -> HRESULT {
    const std::u16string library = layout_.libraryName;
    if (library_ == nullptr) return Report(E_FAIL, u"The reader library " + library + u" is not available");
    const auto create =
        reinterpret_cast<legacy::CreateIRecordingFn>(GetProcAddress(library_, legacy::kCreateIRecordingExport));
    if (create == nullptr) return Report(E_FAIL, u"The reader library " + library + u" has no CreateIRecording");
    // A null path gets past this test and reaches the reader as null.
    if (NamesOtherThanFile(Name)) return Report(E_FAIL, Quoted(Name) + u" is not a file");
    std::string ansi;
    // A failed conversion does not end the load; the reader is called with null and its answer
    // decides.
    const bool converted = AnsiPath(Name, &ansi);
    ComPtr<IUnknown> made;
    // Attach takes over the reference the reader returns, without adding one.
    made.Attach(create(converted ? ansi.c_str() : nullptr));
    if (!made) return Report(E_FAIL, u"The reader library " + library + u" cannot read " + Quoted(Name));
    // The recording runs the library's code: it keeps a reference of its own
    // (taken through the export's address), so that releasing this loader
    // first unloads nothing under it.
    HMODULE reference = nullptr;
    // The flag makes the second argument an address inside the module instead of a name, and the
    // call adds a reference, which Wrap then takes over. If it fails, library_ still keeps the
    // code loaded while made is released.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(create), &reference))
      return Report(E_FAIL, u"The reader library " + library + u" cannot be held");
    return Wrap(made.Get(), reference, Recording);
  });
}

// ---- ZRFLoader ----------------------------------------------------------------------

STDMETHODIMP ZRFLoader::get_Description(BSTR* pVal) {
  if (pVal == nullptr) return Report(E_POINTER, u"No place for the text was given");
  *pVal = nullptr;
  return runtime::LoadResourceString(kZrfDescription, pVal);
}

STDMETHODIMP ZRFLoader::get_Extension(BSTR* pVal) {
  if (pVal == nullptr) return Report(E_POINTER, u"No place for the text was given");
  *pVal = nullptr;
  return runtime::LoadResourceString(kZrfExtension, pVal);
}

STDMETHODIMP ZRFLoader::CanLoadRecording(BSTR Name, LONG* Result) {
  if (Result == nullptr) return Report(E_POINTER, u"No place for the confidence was given");
  *Result = 0;
  return Guard(IID_IRecordingLoader, [&]() -> HRESULT {
    ATL::Bstr extension;
    const HRESULT hr = get_Extension(&extension);
    // Unlike in CDllLoader, a failure to get the extension is returned to the caller.
    if (FAILED(hr)) return hr;
    // Only the name counts, so a .zrf path that does not exist still gets kConfident.
    if (HasExtension(Name, extension)) *Result = kConfident;
    return S_OK;
  });
}

STDMETHODIMP ZRFLoader::LoadRecording(BSTR Name, IRecording** Recording) {
  if (Recording == nullptr) return Report(E_POINTER, u"No place for the recording was given");
  *Recording = nullptr;
  return Guard(IID_IRecordingLoader, [&]() -> HRESULT {
    if (NamesOtherThanFile(Name)) return Report(StorageError_NotStorageFile, Quoted(Name) + u" is not a file");
    ComPtr<IUnknown> made;
    ComPtr<LegacyRecording::IZrfLoader> legacyLoader;
    // A failure in creating, running or querying the object leaves legacyLoader null, so the one
    // check below covers all three.
    if (SUCCEEDED(CoCreateInstance(LegacyRecording::CLSID_ZrfLoader, nullptr, CLSCTX_ALL, IID_IUnknown,
                                   reinterpret_cast<void**>(&made))) &&
        made && SUCCEEDED(OleRun(made.Get())))
      made->QueryInterface(LegacyRecording::IID_IZrfLoader, reinterpret_cast<void**>(&legacyLoader));
    if (!legacyLoader) return Report(E_POINTER, u"The legacy recording library is not available");
    ComPtr<LegacyRecording::IRecording> legacy;
    const HRESULT hr = legacyLoader->OpenRecording(Name, &legacy);
    // Not passed through Report, which would replace that error info.
    if (FAILED(hr)) return hr;  // with the legacy library's error info
    // No library reference is handed over. Should the legacy loader succeed without giving a
    // recording, Wrap reports E_FAIL.
    return Wrap(legacy.Get(), nullptr, Recording);
  });
}

}  // namespace sorv::szrf
