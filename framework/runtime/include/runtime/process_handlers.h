// The three process-level handlers of a server module: out of memory, pure
// virtual function call and invalid run-time parameter. Each ends in a crash
// dump requested from the diagnostics library (runtime/diagnostics.h).
//
// A server installs them once when it is loaded, in this order:
//   InstallPurecallHandler(module instance);
//   InstallNewHandler();
//   InstallInvalidParameterHandler();
// (InstallModuleHandlers does exactly that.) Installation runs while the
// module is being loaded, before other threads use it; the other functions
// may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/types.h"

namespace sorv::runtime {

// Installs the three handlers in the order above.
void InstallModuleHandlers(HMODULE instance);

// ---- Out of memory ---------------------------------------------------------
//
// One handler per process: the first module of the process to install
// publishes its handler and keeps a reserve of 100 MiB that is freed when
// memory runs out; modules installing later find it published and keep it.
//
// Coordination: on the platform the modules meet in the shared memory section
// "QuilvoNewHandler", whose first word holds the published handler's
// address. The section is visible to every process of the session, so any of
// them could plant an address there that this process would then call. Here
// the modules meet in a named mutex "QuilvoNewHandler" of the platform layer,
// whose named objects exist within one process only, and no address is kept
// in it: the C++ run time has one new handler per process (on the platform
// each module's run time has its own), so the published handler is simply
// the one in place, and a later module leaves it there.
//
// The publishing module is pinned (it stays loaded until the process ends),
// as its handler stays installed. The platform's allocation mode that also
// sends failing malloc calls through the handler has no counterpart here:
// malloc returns null as usual.

// Installs the process's out-of-memory handler as described above; a second
// call in the same module does nothing. When the named mutex cannot be made,
// nothing is installed and allocation failures throw std::bad_alloc as usual.
void InstallNewHandler();

// What the handler does when an allocation fails, with the size requested
// when the caller knows it (kUnknownAllocationSize otherwise; the new
// handler of the C++ run time is not told the size):
//   1. frees the reserve, if this module holds it;
//   2. logs "Out of memory. Size requested: <size>. Dump initiated!" (the size
//      in full as an unsigned decimal number, or "unknown") under the category
//      "QuilvoHandleMemoryDepletion" at level 2;
//   3. puts back the new handler that was in place before this module's
//      (only while this module's handler is the one installed);
//   4. asks the diagnostics library for a dump ("Out of memory", exception
//      code 0xDEADBEEF, no module);
//   5. throws std::bad_alloc, which ends the failing allocation.
// Any thread.
inline constexpr size_t kUnknownAllocationSize = SIZE_MAX;
[[noreturn]] void OnOutOfMemory(size_t requestedSize);

// The exception codes the handlers put into their dump requests.
inline constexpr DWORD kOutOfMemoryExceptionCode = 0xDEADBEEF;
inline constexpr DWORD kPureCallExceptionCode = 0xEDEDEDED;

// ---- Pure virtual function call --------------------------------------------
//
// The C++ run time calls __cxa_pure_virtual for a call of a pure virtual
// function; this runtime defines it with hidden visibility, so every call in
// this module (and only in this module, as with the platform's per-module
// handler) arrives in OnPureCall.

// Records the module instance for the dump; later calls do nothing.
void InstallPurecallHandler(HMODULE instance);
// Asks for a dump ("Pure virtual function call", exception code 0xEDEDEDED,
// the module instance) once the handler is installed, then ends the process
// as the C++ run time would: "pure virtual method called" on standard error
// and std::terminate().
[[noreturn]] void OnPureCall();

// ---- Invalid run-time parameter --------------------------------------------
//
// The platform's C run time calls a handler when a function receives an
// invalid parameter; the C library here has no such hook. The module's own
// code that finds such a parameter calls RaiseInvalidParameter, which calls
// the installed handler.

// The platform's handler signature, with UTF-16 strings.
typedef void (*InvalidParameterHandler)(const char16_t* expression, const char16_t* function, const char16_t* file,
                                        unsigned int line, uintptr_t reserved);

// Makes OnInvalidParameter this module's handler.
void InstallInvalidParameterHandler();
// Installs a handler (null: none) and returns the previous one.
InvalidParameterHandler SetInvalidParameterHandler(InvalidParameterHandler handler);
// Calls the installed handler; without one, or when it returns, the process
// ends with abort().
[[noreturn]] void RaiseInvalidParameter(const char16_t* expression, const char16_t* function, const char16_t* file,
                                        unsigned int line);

// The handler: asserts at level 2 "Invalid parameter in function: F,  expression:
// E,  location: L:N, aborting execution" (null strings read "(unknown)"),
// then ends the process with abort(), which the host's crash handling turns
// into a dump.
[[noreturn]] void OnInvalidParameter(const char16_t* expression, const char16_t* function, const char16_t* file,
                                     unsigned int line, uintptr_t reserved);

// ---- For tests -------------------------------------------------------------

// Whether this module published the process's handler, and whether it
// still holds its reserve.
bool IsNewHandlerPublisher();
bool NewHandlerHoldsReserve();
// Undoes InstallNewHandler in this module: puts back the previous handler
// (while this module's is installed), frees the reserve and closes the named
// mutex, so that the next InstallNewHandler decides again. The pin stays.
void ResetNewHandlerForTesting();

}  // namespace sorv::runtime
