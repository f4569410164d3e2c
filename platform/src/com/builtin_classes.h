// Classes that are part of the layer itself, as some classes are part of the
// system on the platform: CoGetClassObject hands out their class objects
// without reading the registry or loading a server. The area that implements
// such a class adds it from a static initialiser of its own; the table is
// built on first use, so the order in which the library's initialisers run
// does not matter.
#pragma once

#include "platform/unknwn.h"

namespace platform::detail {

// Hands out the class object of clsid as riid, as a server's DllGetClassObject
// does.
using BuiltInClassObjectFunction = HRESULT (*)(REFCLSID clsid, REFIID riid, void** ppv);

// Adds clsid to the built-in classes. Returns false when memory runs out (the
// class is then not available). Any thread.
bool RegisterBuiltInClass(REFCLSID clsid, BuiltInClassObjectFunction getClassObject) noexcept;

// The function registered for clsid, or nullptr. Any thread.
BuiltInClassObjectFunction FindBuiltInClass(REFCLSID clsid) noexcept;

}  // namespace platform::detail
