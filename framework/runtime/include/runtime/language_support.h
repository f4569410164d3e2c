// The language satellite of a server module and its strings.
//
// A module's user-visible strings come from a satellite library named after
// the module with the ISO 639 name of the user's language: the platform's
// "x.de.dll" beside "x.dll", so here libx.de.so beside libx.so (the module's
// file name without ".so", then "." + language + ".so"). The language is the
// environment variable "LanguageID" (a decimal LANGID) when set, else the
// calling thread's locale; only its primary language counts. The satellite
// holds string tables only (platform/resources.h). A string is looked up in
// the satellite first, then in the module itself.
//
// The satellite belongs to the module that links this runtime (each module
// has its own copy of this state).
#pragma once

#include <atomic>
#include <string>

#include "platform/oleauto.h"
#include "platform/types.h"

namespace sorv::runtime {

// Satellite selection of the module. The module object derives from it.
class CLanguageSupport {
 public:
  CLanguageSupport() noexcept = default;
  // Does not free the satellite: it stays loaded until the process ends.
  virtual ~CLanguageSupport() = default;
  CLanguageSupport(const CLanguageSupport&) = delete;
  CLanguageSupport& operator=(const CLanguageSupport&) = delete;

  // Loads the satellite on the first call; later calls answer from that
  // decision (no retry). Returns the satellite, or null when there is none
  // (no ISO 639 name for the language, or no such file). Concurrent first
  // calls may both load the file, which only adds a reference.
  HMODULE LoadSatelliteLibrary() noexcept;

 private:
  enum State : int { kUntried, kLoaded, kFailed };
  std::atomic<int> state_{kUntried};
  std::atomic<HMODULE> satellite_{nullptr};
};

// The satellite's file name for a module path and a LANGID: "/b/libx.so" and
// 0x0407 give "/b/libx.de.so". Empty when the language has no ISO 639 name.
std::u16string SatellitePathFor(const std::u16string& modulePath, LANGID language);

// The language the satellite is chosen by (see above).
LANGID SatelliteLanguage() noexcept;

// Whether the environment variable "LanguageID" is set (to a value that is
// not empty), and in *language its number: the leading decimal digits after
// blanks, as the platform reads a number from text ("1031x" is 1031); 0 when
// there is no digit or the number is above 65535. Error texts and satellites
// read the variable through this one rule.
bool LanguageIdVariable(LANGID* language) noexcept;

// The module's satellite (null while none is loaded).
HMODULE ModuleSatellite() noexcept;

// Loads string id into *text: from the satellite when one is loaded and has
// it, else from the module itself; at most 199 characters. *text is replaced
// (freed first when set); an id found nowhere gives "". S_OK, E_POINTER for a
// null text, E_OUTOFMEMORY.
HRESULT LoadResourceString(UINT id, BSTR* text) noexcept;
// The same as a C++ string; empty when found nowhere.
std::u16string LoadResourceText(UINT id);
// The module's own string (never the satellite's); empty when missing.
std::u16string LoadModuleText(UINT id);

// ---- For tests -------------------------------------------------------------

// Forgets the module's satellite decision (the satellite stays loaded), so
// that the next LoadSatelliteLibrary of a fresh CLanguageSupport decides anew.
void ResetModuleSatelliteForTesting();

}  // namespace sorv::runtime
