// The generator on broken IDL: it stops with "file:line: error: text" and a
// failing status, so that the build fails where the IDL is wrong.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace {

// Both streams are joined into one string, so a test can search for a message without knowing
// which stream carried it.
struct Result {
  int status;
  std::string output;  // standard output, then standard error
};

// Runs the generator on `text` written to bad.idl; returns its exit status
// and what it printed.
Result Generate(const sorv::testing::TempDir& dir, const std::string& text) {
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // generator starts. A later call overwrites the file, which lets one folder serve a whole table
  // of cases.
  std::ofstream(dir.File("bad.idl")) << text;
  const sorv::testing::ChildResult r =
      sorv::testing::RunProgram(IDLGEN_PYTHON, {IDLGEN_SCRIPT, dir.File("bad.idl"), "--out-dir", dir.File("out")});
  return {r.exitCode, r.out + r.err};
}

// A library around `body`, which starts on line 4.
std::string InLibrary(const std::string& body) {
  // Three newlines have to precede `body`. One more line here would shift the expected line of the
  // cases built with InLibrary.
  return "import \"oaidl.idl\";\n"
         "[uuid(3C0B7E10-0000-4000-8000-0000000000E0), version(1.0)]\n"
         "library Broken {\n" +
         body + "\n};\n";
}

const char* kDual = "[object, uuid(3C0B7E10-0000-4000-8000-0000000000E1), dual]\n";

TEST(IdlErrors, ReportFileLineAndCause) {
  const struct {
    std::string text;
    int line;
    // A part of the message is enough, so the wording around it may change.
    const char* message;
  } cases[] = {
      {InLibrary("[object] interface I : IUnknown { };"), 4, "interface 'I' needs a uuid attribute"},
      {InLibrary(std::string(kDual) + "interface I : IDispatch {\n HRESULT F([in] Foo x);\n};"), 6,
       "unknown type 'Foo'"},
      {InLibrary(std::string(kDual) + "interface I : IDispatch {\n [frobnicate] HRESULT F();\n};"), 6,
       "attribute 'frobnicate' is not allowed on a method"},
      {InLibrary(std::string(kDual) + "interface I : IDispatch {\n HRESULT F([out, retval] long* a, [in] long b);\n};"),
       6, "[retval] must be the last parameter"},
      {InLibrary(std::string(kDual) + "interface I : IDispatch {\n long F();\n};"), 6, "must return HRESULT"},
      {InLibrary(std::string(kDual) + "interface I : IDispatch {\n [id(1)] HRESULT F();\n [id(1)] HRESULT G();\n};"), 7,
       "'G' reuses id 1 of 'F'"},
      {InLibrary(std::string(kDual) + "interface I : IDispatch {\n [id(FOO)] HRESULT F();\n};"), 6,
       "unknown constant 'FOO'"},
      {InLibrary(std::string(kDual) + "interface I : IDispatch {\n HRESULT F([out] long a);\n};"), 6,
       "[out] needs a pointer"},
      {InLibrary(std::string(kDual) + "interface I : IMissing {\n};"), 5, "base interface 'IMissing'"},
      {InLibrary(std::string(kDual) + "interface I : IDispatch {\n HRESULT F([in] long a, [in] long A);\n};"), 6,
       "parameter name 'A' is used twice"},
      {InLibrary("[uuid(1234)] coclass C { };"), 4, "'1234' is not a GUID"},
      {InLibrary("[uuid(3C0B7E10-0000-4000-8000-0000000000E2)] module M {\n HRESULT F();\n};"), 4,
       "module 'M' needs a dllname attribute"},
      {InLibrary("[dllname(\"m.dll\")] module M {\n [propget] HRESULT F([out, retval] long* v);\n};"), 5,
       "attribute 'propget' is not allowed on a module function"},
      {"cpp_namespace(\"two words\")\n" + InLibrary(""), 1, "'two words' is not a C++ namespace name"},
      {InLibrary("typedef enum E { E_A = 0x100000000 } E;"), 4, "does not fit 32 bits"},
      {InLibrary("importlib(\"other.olb\");"), 4, "no IDL file is known for this type library"},
      {InLibrary("typedef struct S { long a; } S;"), 4, "only 'typedef enum' is supported"},
      {InLibrary("coclass C;\n  @"), 5, "unexpected character '@'"},
      {InLibrary("[helpstring(\"open\n\")] coclass C { };"), 4, "string is not closed on its line"},
      {"import \"oaidl.idl\";\n/* never closed\n", 2, "comment is not closed"},
      {"import \"missing.idl\";\n", 1, "cannot find imported file 'missing.idl'"},
      {"[uuid(3C0B7E10-0000-4000-8000-0000000000E0)]\nlibrary L {\n  interface I;\n};\n", 3,
       "'I' is declared but never defined"},
      {"#include \"x.h\"\n", 1, "preprocessor directive '#include' is not supported"},
      // Native types are for header-only files: a type library never holds one.
      {InLibrary("typedef [native] long N;"), 4, "a native typedef cannot be part of a library block"},
      {"import \"oaidl.idl\";\ntypedef [native] struct _S S;\n"
       "[uuid(3C0B7E10-0000-4000-8000-0000000000E0)]\nlibrary Lib {\n"
       "  [object, uuid(3C0B7E10-0000-4000-8000-0000000000E1)] interface I : IUnknown { HRESULT F([in] S* s); };\n"
       "};\n",
       2, "native type 'S' cannot be part of type library Lib"},
  };
  // Shared by the cases, which is possible because a broken file has to fail whatever an earlier
  // run left in the folder.
  sorv::testing::TempDir dir;
  for (const auto& c : cases) {
    Result r = Generate(dir, c.text);
    // EXPECT rather than ASSERT, so that one wrong message does not hide the results of the cases
    // after it.
    EXPECT_EQ(1, r.status) << c.text;
    // The generator has to print the path as it was given on its command line, for example
    // "<folder>/bad.idl:6: error: ".
    std::string where = dir.File("bad.idl") + ":" + std::to_string(c.line) + ": error: ";
    EXPECT_NE(std::string::npos, r.output.find(where + "")) << r.output << "\nexpected at line " << c.line;
    // Place and text are looked for separately, so a failure tells which of the two is missing.
    EXPECT_NE(std::string::npos, r.output.find(c.message)) << r.output << "\nexpected: " << c.message;
  }
}

// The counterpart to the broken cases: the same helpers with valid IDL must succeed, which shows
// that the failures above come from the IDL and not from the way the generator is run.
TEST(IdlErrors, AWellFormedFileGeneratesAllThreeFiles) {
  sorv::testing::TempDir dir;
  Result r = Generate(dir, InLibrary(std::string(kDual) + "interface I : IDispatch {\n [id(1)] HRESULT F();\n};"));
  EXPECT_EQ(0, r.status) << r.output;
  // The output names come from the input's stem: bad.idl gives bad.h and the two sources.
  for (const char* name : {"bad.h", "bad_typelib.cpp", "bad_typelib_export.cpp"}) {
    // Opening a file for reading shows that it exists; its content is not looked at here.
    EXPECT_TRUE(std::ifstream(dir.File(std::string("out/") + name)).good()) << name;
  }
}

}  // namespace
