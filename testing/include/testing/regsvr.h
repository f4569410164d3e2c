// Registering servers for a test's own registry (TempRegistry) through
// tools/regsvr, with the outcome kept in the build tree: a test program that
// asks for the same registration again (every test runs in a process of its
// own under CTest) gets the registry files regsvr wrote the first time
// instead of starting it again. The cache is keyed by the registry as it
// was before, the arguments, and the identity (size, change time, inode) of
// regsvr and of every argument that names a file, so a rebuilt library or a
// different registry registers anew. Only runs that succeeded are kept.
// Tests of regsvr itself start it with RunTool.
#pragma once

#include <string>
#include <vector>

#include "testing/child_process.h"

namespace sorv::testing {

// RunTool("regsvr", arguments) into the registry folder SORV_REGISTRY_DIR
// names, or the registry files a run with the same key wrote before.
ChildResult RunRegsvr(const std::vector<std::string>& arguments);

}  // namespace sorv::testing
