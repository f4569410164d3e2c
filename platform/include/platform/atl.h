// The class library of the platform in one include: object roots and
// wrappers, interface maps, class factories, the module and its object map,
// the registrar, error info, dispatch from type information, connection
// points, enumerators and the smart pointers and value wrappers.
#pragma once

#include "platform/atl/base.h"
#include "platform/atl/bstr.h"
#include "platform/atl/coclass.h"
#include "platform/atl/comptr.h"
#include "platform/atl/connpt.h"
#include "platform/atl/dispatch.h"
#include "platform/atl/dispevent.h"
#include "platform/atl/enum.h"
#include "platform/atl/enumvariant.h"
#include "platform/atl/errorinfo.h"
#include "platform/atl/exception.h"
#include "platform/atl/module.h"
#include "platform/atl/object.h"
#include "platform/atl/registrar.h"
#include "platform/atl/safearray.h"
#include "platform/atl/threading.h"
#include "platform/atl/variant.h"
