// The loaders of recordings that the system reads through the legacy
// recording model: the ZRF Loader (ZRF files through the legacy library's
// ZrfLoader) and the four loaders of foreign formats, each of which asks an
// outside reader library ("OrbZelRecording.dll", ...) for a legacy recording
// through its export CreateIRecording. Every legacy recording is wrapped by
// WrapLegacyRecording (szrfloader/wrap_legacy.h).
//
// The loaders are free-threaded and aggregatable; they keep no state that a
// call changes and take no lock.
#pragma once

#include <cstdint>
#include <string>

#include "RecordingLoaders.h"
#include "model/recording_dispatch.h"
#include "platform/atl.h"
#include "platform/module.h"
#include "szrfloader/registry_scripts.h"

namespace sorv::szrf {

// What the loaders share: the loader interface, error info for it, and the
// wrapping of a legacy recording.
class ATL_NO_VTABLE CIRecordingLoader : public CComObjectRootEx<CComMultiThreadModel>,
                                        public model::RecordingDispatch<IRecordingLoader>,
                                        public ISupportErrorInfoImpl<&IID_IRecordingLoader> {
 public:
  BEGIN_COM_MAP(CIRecordingLoader)
  COM_INTERFACE_ENTRY(IRecordingLoader)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  // Wraps Source, which must give the legacy IRecording, without a library
  // reference. E_FAIL for a null Source, E_INVALIDARG for a null Recording
  // or a Source without the legacy IRecording; another failure of that
  // query, or of the wrapping, is returned. *Recording is null on failure.
  STDMETHOD(LoadRecordingFromInterface)(IUnknown* Source, IRecording** Recording) override;

 protected:
  explicit CIRecordingLoader(const CLSID& clsid) noexcept : clsid_(clsid) {}

  // LoadRecordingFromInterface with library, a reference that the wrapped
  // recording takes over on every path (see WrapLegacyRecording).
  HRESULT Wrap(IUnknown* source, HMODULE library, IRecording** recording) noexcept;
  // Sets error info (the class as source, the loader interface) and
  // returns hr.
  HRESULT Report(HRESULT hr, const std::u16string& text) const noexcept;

  const CLSID& clsid_;
};

// The values that tell one reader library's loader from another.
struct DllLoaderLayout {
  const CLSID* clsid;
  const OLECHAR* libraryName;  // bare name, loaded beside this library
  UINT descriptionId;          // string resources
  UINT extensionId;
  uint32_t magic;  // the file's first 32-bit word (little-endian) AND mask must equal magic
  uint32_t mask;
  bool byExtension;  // the path's extension must first equal Extension (ignoring case)
};

inline constexpr DllLoaderLayout kOrbelLayout = {&CLSID_OrbelLoader, u"OrbZelRecording.dll", 107, 108,
                                                 0xAA55AA55u, 0xFFFFFFFFu, false};
inline constexpr DllLoaderLayout kSulvaneLayout = {&CLSID_SulvaneLoader, u"SulZelRecording.dll", 111, 112,
                                                   0x55AAAA00u, 0xFFFFFF00u, false};
inline constexpr DllLoaderLayout kKavorLayout = {&CLSID_KavorLoader, u"KavorZelRecording.dll", 109, 110, 0, 0, true};
inline constexpr DllLoaderLayout kBastorLayout = {&CLSID_BastorLoader, u"BasZelRecording.dll", 105, 106,
                                                  0x62762700u, 0xFFFFFF00u, false};

// A loader of one outside reader library. The library is loaded (by its
// bare name, so only from this library's own folder) when the loader is
// made and freed when it goes; a library that does not load leaves a loader
// that describes nothing and loads nothing.
class ATL_NO_VTABLE CDllLoader : public CIRecordingLoader {
 public:
  // The description and extension texts; null (S_OK) without the library.
  // E_POINTER for a null pointer.
  STDMETHOD(get_Description)(BSTR* pVal) override;
  STDMETHOD(get_Extension)(BSTR* pVal) override;
  // 100 when the library is loaded, Name names a regular file (a FIFO or
  // device is never opened), the extension matches (byExtension) and
  // CheckMagic accepts the file's first word (missing bytes of a shorter
  // file count as 0); else 0. S_OK; E_POINTER for a null Result.
  STDMETHOD(CanLoadRecording)(BSTR Name, LONG* Result) override;
  // The reader library's recording of Name, wrapped; the wrapped recording
  // holds its own reference on the library. E_POINTER for a null Recording;
  // E_FAIL (with error info) without the library or its CreateIRecording,
  // for a Name that is something other than a regular file (not passed on)
  // and when the reader answers null. Name goes to the reader in UTF-8 (the
  // ANSI code page here), a null Name as a null pointer.
  STDMETHOD(LoadRecording)(BSTR Name, IRecording** Recording) override;

  // (word AND mask) == magic.
  bool CheckMagic(uint32_t word) const noexcept { return (word & layout_.mask) == layout_.magic; }

 protected:
  explicit CDllLoader(const DllLoaderLayout& layout) noexcept;
  ~CDllLoader();

 private:
  HRESULT Text(UINT id, BSTR* text) const noexcept;

  const DllLoaderLayout& layout_;
  HMODULE library_ = nullptr;
};

// The ZRF Loader: ZRF files through the legacy library's ZrfLoader, made
// by CLSID for each load.
class ATL_NO_VTABLE ZRFLoader : public CIRecordingLoader, public CComCoClass<ZRFLoader, &CLSID_ZRFLoader> {
 public:
  DECLARE_REGISTRY_SCRIPT(SZRFLoaderRegistryScript(203))

  ZRFLoader() noexcept : CIRecordingLoader(CLSID_ZRFLoader) {}

  // Strings 103 ("Quarvel/Dorlak ZRF File") and 104 ("ZRF"); E_POINTER for
  // a null pointer.
  STDMETHOD(get_Description)(BSTR* pVal) override;
  STDMETHOD(get_Extension)(BSTR* pVal) override;
  // 100 when the text after the last dot of Name's file name equals
  // Extension ignoring case, else 0; the disk is not touched. S_OK; E_POINTER
  // for a null Result.
  STDMETHOD(CanLoadRecording)(BSTR Name, LONG* Result) override;
  // The legacy ZrfLoader's recording of Name, wrapped. E_POINTER for a null
  // Recording and when the legacy library gives no ZrfLoader;
  // StorageError_NotStorageFile for a Name that is something other than a
  // regular file (never opened); the legacy library's failure (and its
  // error info) unchanged.
  STDMETHOD(LoadRecording)(BSTR Name, IRecording** Recording) override;
};

// The four reader libraries' loaders; Kavor files are known by their
// extension ("Sig" files that open give 100 whatever they hold).
class ATL_NO_VTABLE OrbelLoader : public CDllLoader, public CComCoClass<OrbelLoader, &CLSID_OrbelLoader> {
 public:
  DECLARE_REGISTRY_SCRIPT(SZRFLoaderRegistryScript(202))
  OrbelLoader() noexcept : CDllLoader(kOrbelLayout) {}
};

class ATL_NO_VTABLE SulvaneLoader : public CDllLoader, public CComCoClass<SulvaneLoader, &CLSID_SulvaneLoader> {
 public:
  DECLARE_REGISTRY_SCRIPT(SZRFLoaderRegistryScript(205))
  SulvaneLoader() noexcept : CDllLoader(kSulvaneLayout) {}
};

class ATL_NO_VTABLE KavorLoader : public CDllLoader, public CComCoClass<KavorLoader, &CLSID_KavorLoader> {
 public:
  DECLARE_REGISTRY_SCRIPT(SZRFLoaderRegistryScript(204))
  KavorLoader() noexcept : CDllLoader(kKavorLayout) {}
};

class ATL_NO_VTABLE BastorLoader : public CDllLoader, public CComCoClass<BastorLoader, &CLSID_BastorLoader> {
 public:
  DECLARE_REGISTRY_SCRIPT(SZRFLoaderRegistryScript(206))
  BastorLoader() noexcept : CDllLoader(kBastorLayout) {}
};

}  // namespace sorv::szrf
