// The registrar: runs registration scripts, the text form in which a class
// says what it writes to the registry.
//
//   HKCR
//   {
//     NoRemove CLSID
//     {
//       ForceRemove %CLSID% = s 'Sample Class'
//       {
//         InprocServer32 = s '%MODULE%' { val ThreadingModel = s 'Free' }
//         ProgID = s 'Sample.Thing.1'
//         'Implemented Categories' { {40FC6ED5-2438-11CF-A3DB-080036F12502} }
//       }
//     }
//   }
//
// Roots: HKCR, HKCU, HKLM or their HKEY_... names (the registry has no others). An entry is a
// key `[ForceRemove|NoRemove] name [= value] [{ entries }]`, a named value
// `val name = value`, or `Delete name`. Values: s 'text', d 123 / d 0x7B
// (quoted or not), b 'hex bytes'. Names are bare words, '{...}' GUIDs or
// quoted with '...' ('' for a quote inside). Keywords and roots are matched
// without regard to case. %NAME% is replaced by the text given for NAME
// (names without regard to case; %% is a percent sign); the text is taken
// literally, never read as script.
//
// Registration writes every key and value; ForceRemove deletes the key with
// its subtree first; Delete deletes the key with its subtree. Unregistration
// removes what the script names: named values, the default values it sets,
// and then each key that is left without subkeys or values; a NoRemove key
// stays (its entries are still processed); a ForceRemove key goes with its
// whole subtree; Delete entries are ignored.
//
// The whole script is read before anything is written: a script with an
// error writes nothing and returns DISP_E_EXCEPTION with error info naming
// the line and column. Writes go through the registry API, so HKCR honours a
// RegOverridePredefKey of the process (per-user registration).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/atl/base.h"

namespace ATL {

// One registrar with its replacement map. Not for concurrent use; any thread.
class PLATFORM_EXPORT CRegObject {
 public:
  CRegObject();
  ~CRegObject();
  CRegObject(const CRegObject&) = delete;
  CRegObject& operator=(const CRegObject&) = delete;

  // Sets the text for %key% (replacing an earlier one). E_INVALIDARG for a
  // null or empty key or a null item; E_OUTOFMEMORY.
  HRESULT AddReplacement(LPCOLESTR key, LPCOLESTR item) noexcept;
  HRESULT ClearReplacements() noexcept;

  // Registers / unregisters by the script. S_OK; DISP_E_EXCEPTION (with
  // error info) for a script error, nothing written; E_INVALIDARG for a null
  // script; the registry's failure as an HRESULT (a failed registration is
  // undone as far as the script allows: what it wrote is unregistered).
  HRESULT StringRegister(LPCOLESTR script) noexcept;
  HRESULT StringUnregister(LPCOLESTR script) noexcept;

  // Reads the script without writing: S_OK, or DISP_E_EXCEPTION with error
  // info as above.
  HRESULT CheckScript(LPCOLESTR script) noexcept;

 private:
  HRESULT Run(LPCOLESTR script, int mode) noexcept;

  std::vector<std::pair<std::u16string, std::u16string>> replacements_;
};

typedef CRegObject Registrar;

}  // namespace ATL
