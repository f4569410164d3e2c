// The names a shared library exports, read from its file: what the tests of
// each module's export list compare against.
#pragma once

#include <set>
#include <string>

namespace sorv::testing {

// The defined symbols of the dynamic symbol table of the 64-bit ELF file at
// path whose binding is global, weak or unique. Empty when the file cannot
// be read as one; every offset and size is checked against the file, and
// what does not fit is skipped. The bounds the linker defines for a section
// (__start_<section>, __stop_<section>: the fuzzers' coverage sections have
// them) are left out, being no export of the module's own code.
std::set<std::string> DynamicExports(const std::string& path);

}  // namespace sorv::testing
