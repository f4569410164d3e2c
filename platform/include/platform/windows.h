// Everything of the platform layer in one include, the way code on the
// platform itself includes <windows.h> and the COM headers.
#pragma once

#ifdef _WIN32
#include <windows.h>
#include <ole2.h>
#include <oleauto.h>
#include <objbase.h>
#else
#include "platform/types.h"
#include "platform/hresult.h"
#include "platform/guid.h"
#include "platform/unknwn.h"
#include "platform/oaidl.h"
#include "platform/oleauto.h"
#include "platform/objidl.h"
#include "platform/com.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/sysinfo.h"
#include "platform/clock.h"
#include "platform/strings.h"
#include "platform/messages.h"
#endif
