// Common ground of the class library: its namespace, the attribute that keeps
// per-module state private to each server, and the automatic using-directive
// code written against the platform's class library expects.
#pragma once

#include "platform/guid.h"
#include "platform/hresult.h"
#include "platform/unknwn.h"

// State that every server module must own privately (the module object, the
// object map) is declared with ATL_MODULE_LOCAL: each shared library that
// includes these headers then has its own copy even when it is built without
// hidden visibility.
#define ATL_MODULE_LOCAL __attribute__((visibility("hidden")))

#ifndef ATL_NO_VTABLE
#define ATL_NO_VTABLE
#endif
#ifndef ATLASSERT
#include <cassert>
#define ATLASSERT(expr) assert(expr)
#endif

namespace ATL {}

#ifndef _ATL_NO_AUTOMATIC_NAMESPACE
using namespace ATL;
#endif
