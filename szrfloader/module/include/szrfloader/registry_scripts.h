// The registration scripts of the loader library's classes, by resource id
// (200 to 210). A class attaches its script with
//   DECLARE_REGISTRY_SCRIPT(SZRFLoaderRegistryScript(207))
// when it joins the module's object map. Each script places the class under
// HKCR\CLSID\{clsid} (%CLSID%) with its description, Programmable,
// InprocServer32 (%MODULE%, threading model), TypeLib and Version; the loader
// scripts (202 to 207) add the ProgID, the loader category (the IID of
// IRecordingLoader) and the version-dependent and version-independent ProgIDs
// at the root (CurVer names the ".1" ProgID). Script 200 also makes the video
// filter the source filter of ".szrf" files.
#pragma once

#include "platform/types.h"

// The loaders' type library, named by every script.
#define SORV_SZRF_LOADER_LIBID_TEXT "{8098371E-98AD-0062-BEF3-21B9A51D6B3E}"
// The component category of every loader: the IID of IRecordingLoader.
#define SORV_SZRF_LOADER_CATEGORY_TEXT "{8098371E-98AD-0085-BEF3-21B9A51D6B3E}"

// clang-format off
#define SORV_SZRF_CLASS_KEY_(description, threading, extra)                                 \
  "  NoRemove CLSID\n"                                                                      \
  "  {\n"                                                                                   \
  "    ForceRemove %CLSID% = s '" description "'\n"                                         \
  "    {\n"                                                                                 \
  "      ForceRemove Programmable\n"                                                        \
  "      InprocServer32 = s '%MODULE%' { val ThreadingModel = s '" threading "' }\n"        \
  "      TypeLib = s '" SORV_SZRF_LOADER_LIBID_TEXT "'\n"                                   \
  "      Version = s '1.0'\n"                                                               \
  extra                                                                                     \
  "    }\n"                                                                                 \
  "  }\n"

#define SORV_SZRF_PLAIN_SCRIPT_(description, threading)                                     \
  u"HKCR\n{\n" SORV_SZRF_CLASS_KEY_(description, threading, "") "}\n"

#define SORV_SZRF_LOADER_SCRIPT_(description, progid)                                       \
  u"HKCR\n{\n"                                                                              \
  "  " progid ".1 = s '" description "' { CLSID = s '%CLSID%' }\n"                          \
  "  " progid " = s '" description "' { CLSID = s '%CLSID%' CurVer = s '" progid ".1' }\n"  \
  SORV_SZRF_CLASS_KEY_(description, "Free",                                                 \
      "      ProgID = s '" progid ".1'\n"                                                   \
      "      'Implemented Categories' { " SORV_SZRF_LOADER_CATEGORY_TEXT " }\n")            \
  "}\n"
// clang-format on

namespace sorv::szrf {

struct SZRFLoaderScript {
  UINT id;
  const char16_t* text;
};

// The scripts in resource id order.
inline constexpr SZRFLoaderScript kSZRFLoaderScripts[] = {
    {200, u"HKCR\n{\n" SORV_SZRF_CLASS_KEY_("SZRFVideoFilter Class", "Both", "")
          "  NoRemove 'Media Type'\n"
          "  {\n"
          "    NoRemove Extensions\n"
          "    {\n"
          "      ForceRemove .szrf { val 'Source filter' = s '{8098371E-98AD-009E-BEF3-21B9A51D6B3E}' }\n"
          "    }\n"
          "  }\n"
          "}\n"},
    {201, SORV_SZRF_PLAIN_SCRIPT_("Sorvana Legacy Recording Wrapper", "Free")},
    {202, SORV_SZRF_LOADER_SCRIPT_("Sorvana Orbel Loader", "Sorvana.Loaders.Orbel")},
    {203, SORV_SZRF_LOADER_SCRIPT_("Sorvana ZRF Loader", "Sorvana.Loaders.ZRF")},
    {204, SORV_SZRF_LOADER_SCRIPT_("Sorvana Kavor Loader", "Sorvana.Loaders.Kavor")},
    {205, SORV_SZRF_LOADER_SCRIPT_("Sorvana Sulvane Loader", "Sorvana.Loaders.Sulvane")},
    {206, SORV_SZRF_LOADER_SCRIPT_("Sorvana Bastor Loader", "Sorvana.Loaders.Bastor")},
    {207, SORV_SZRF_LOADER_SCRIPT_("Sorvana SZRF Loader", "Sorvana.Loaders.SZRF")},
    {208, SORV_SZRF_PLAIN_SCRIPT_("Sorvana Save Recording", "Free")},
    {209, SORV_SZRF_PLAIN_SCRIPT_("Sorvana Async Sample Converter", "Free")},
    {210, SORV_SZRF_PLAIN_SCRIPT_("Normalization calculator", "Free")},
};

// The script with resource id `id`, or null.
constexpr const char16_t* SZRFLoaderRegistryScript(UINT id) {
  for (const SZRFLoaderScript& script : kSZRFLoaderScripts)
    if (script.id == id) return script.text;
  return nullptr;
}

}  // namespace sorv::szrf

#undef SORV_SZRF_CLASS_KEY_
#undef SORV_SZRF_PLAIN_SCRIPT_
#undef SORV_SZRF_LOADER_SCRIPT_
