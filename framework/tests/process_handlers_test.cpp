// The out-of-memory, pure-call and invalid-parameter handlers.
#include "runtime/process_handlers.h"

#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "platform/module.h"
#include "platform/sync.h"
#include "runtime_test_support.h"
#include "testing/child_process.h"

namespace {

using namespace sorv::runtime;
using sorv::testing::FileText;

using sorv::runtime::test::DiagnosticsTest;
using sorv::testing::LogRecord;
using sorv::testing::TempDir;
using ::testing::KilledBySignal;

// An allocation no system can satisfy.
[[maybe_unused]] constexpr size_t kImpossibleSize = size_t{1} << 62;  // unused under sanitizers

class NewHandlerTest : public DiagnosticsTest {
 protected:
  void SetUp() override {
    DiagnosticsTest::SetUp();
    ResetNewHandlerForTesting();
    std::set_new_handler(nullptr);
  }
  void TearDown() override {
    ResetNewHandlerForTesting();
    std::set_new_handler(nullptr);
    DiagnosticsTest::TearDown();
  }
};

TEST_F(NewHandlerTest, FirstModulePublishesAndKeepsTheReserve) {
  InstallNewHandler();
  EXPECT_TRUE(IsNewHandlerPublisher());
  EXPECT_TRUE(NewHandlerHoldsReserve());
  std::new_handler published = std::get_new_handler();
  EXPECT_NE(published, nullptr);
  InstallNewHandler();  // a second call changes nothing
  EXPECT_EQ(std::get_new_handler(), published);

  ResetNewHandlerForTesting();
  EXPECT_EQ(std::get_new_handler(), nullptr) << "the handler before is back";
  EXPECT_FALSE(NewHandlerHoldsReserve());
}

TEST_F(NewHandlerTest, SecondModuleKeepsThePublishedHandler) {
  HMODULE module = LoadLibraryW(u"framework_testmodule.dll");
  ASSERT_NE(module, nullptr);
  auto install = reinterpret_cast<void (*)()>(GetProcAddress(module, "TestModuleInstallNewHandler"));
  auto publisher = reinterpret_cast<bool (*)()>(GetProcAddress(module, "TestModuleIsNewHandlerPublisher"));
  auto holdsReserve = reinterpret_cast<bool (*)()>(GetProcAddress(module, "TestModuleHoldsReserve"));
  auto reset = reinterpret_cast<void (*)()>(GetProcAddress(module, "TestModuleResetNewHandler"));
  ASSERT_TRUE(install && publisher && holdsReserve && reset);

  InstallNewHandler();
  std::new_handler published = std::get_new_handler();
  install();
  EXPECT_FALSE(publisher());
  EXPECT_FALSE(holdsReserve()) << "only the publishing module keeps a reserve";
  EXPECT_EQ(std::get_new_handler(), published);
  EXPECT_TRUE(IsNewHandlerPublisher());
  EXPECT_TRUE(NewHandlerHoldsReserve());

  reset();
  EXPECT_EQ(std::get_new_handler(), published) << "the module that did not publish puts nothing back";
  FreeLibrary(module);
}

TEST_F(NewHandlerTest, NameHeldByAnotherKindOfObjectInstallsNothing) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, u"QuilvoNewHandler");
  ASSERT_NE(event, nullptr);
  InstallNewHandler();
  EXPECT_FALSE(IsNewHandlerPublisher());
  EXPECT_FALSE(NewHandlerHoldsReserve());
  EXPECT_EQ(std::get_new_handler(), nullptr);
  CloseHandle(event);
  InstallNewHandler();  // nothing was installed, so it is tried again
  EXPECT_TRUE(IsNewHandlerPublisher());
}

TEST_F(NewHandlerTest, HandlerFreesTheReserveLogsDumpsAndThrows) {
  InstallNewHandler();
  ASSERT_TRUE(NewHandlerHoldsReserve());
  EXPECT_THROW(OnOutOfMemory(size_t{3} << 30), std::bad_alloc);
  EXPECT_FALSE(NewHandlerHoldsReserve());
  EXPECT_EQ(std::get_new_handler(), nullptr) << "the handler before is back";

  std::vector<LogRecord> logs = Records("LOG");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].place, "QuilvoHandleMemoryDepletion");
  EXPECT_EQ(logs[0].level, "2");
  EXPECT_EQ(logs[0].text, "Out of memory. Size requested: 3221225472. Dump initiated!");

  std::vector<LogRecord> dumps = Records("DUMP");
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_EQ(dumps[0].place, "Out of memory");
  std::string dump = FileText(dumps[0].text);
  EXPECT_NE(dump.find("Title: Ostrevin Crash Analysis\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("Exception code: 0xDEADBEEF\n"), std::string::npos);
  EXPECT_NE(dump.find("Module: (none)\n"), std::string::npos);
}

TEST_F(NewHandlerTest, SizesAreLoggedInFull) {
  struct Case {
    size_t size;
    const char* logged;
  } cases[] = {
      {0, "0"},
      {100, "100"},
      {0x7FFFFFFF, "2147483647"},
      {0x80000000, "2147483648"},
      {0xFFFFFFFF, "4294967295"},
      {size_t{1} << 32, "4294967296"},
      {size_t{5} << 30, "5368709120"},
      {SIZE_MAX - 1, "18446744073709551614"},
      {kUnknownAllocationSize, "unknown"},
  };
  for (const Case& c : cases) EXPECT_THROW(OnOutOfMemory(c.size), std::bad_alloc);
  std::vector<LogRecord> logs = Records("LOG");
  ASSERT_EQ(logs.size(), std::size(cases));
  for (size_t i = 0; i < logs.size(); ++i)
    EXPECT_EQ(logs[i].text, std::string("Out of memory. Size requested: ") + cases[i].logged + ". Dump initiated!");
}

TEST_F(NewHandlerTest, WithoutTheLibraryTheAllocationStillFails) {
  TempDir empty;
  PlatformSetModuleFolderOverride(empty.path().c_str());
  ResetDiagnosticsGateForTesting();
  InstallNewHandler();
  EXPECT_THROW(OnOutOfMemory(64), std::bad_alloc);
  EXPECT_FALSE(NewHandlerHoldsReserve());
  EXPECT_TRUE(Records().empty());
}

#if !defined(SORV_TESTING_SANITIZER_ALLOCATOR)

TEST_F(NewHandlerTest, FailingAllocationGoesThroughTheHandler) {
  InstallNewHandler();
  void* volatile block = nullptr;
  EXPECT_THROW(block = ::operator new(kImpossibleSize), std::bad_alloc);
  EXPECT_EQ(block, nullptr);
  EXPECT_FALSE(NewHandlerHoldsReserve());
  std::vector<LogRecord> logs = Records("LOG");
  ASSERT_EQ(logs.size(), 1u);
  // The C++ run time does not tell its new handler the size.
  EXPECT_EQ(logs[0].text, "Out of memory. Size requested: unknown. Dump initiated!");
  EXPECT_EQ(Records("DUMP").size(), 1u);
  // The handler before (none) is back: the next failure throws at once.
  EXPECT_THROW(block = ::operator new(kImpossibleSize), std::bad_alloc);
  EXPECT_EQ(Records("LOG").size(), 1u);
}

TEST_F(NewHandlerTest, UncaughtFailureEndsTheProcessAfterTheDump) {
  EXPECT_EXIT(
      {
        InstallNewHandler();
        []() noexcept {  // the bad_alloc cannot leave: std::terminate, then abort
          void* volatile block = ::operator new(kImpossibleSize);
          (void)block;
        }();
      },
      KilledBySignal(SIGABRT), "");
  std::vector<LogRecord> logs = Records("LOG");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].place, "QuilvoHandleMemoryDepletion");
  EXPECT_EQ(Records("DUMP").size(), 1u);
}

#endif

// ---- Invalid parameter -------------------------------------------------------

using InvalidParameterTest = DiagnosticsTest;

TEST_F(InvalidParameterTest, AssertsTheCallAndAborts) {
  struct Case {
    const char16_t* expression;
    const char16_t* function;
    const char16_t* file;
    unsigned line;
    const char* asserted;
  } cases[] = {
      {u"buffer != nullptr", u"FillBuffer", u"fill.cpp", 42,
       "Invalid parameter in function: FillBuffer,  expression: buffer != nullptr,  location: fill.cpp:42, aborting "
       "execution"},
      // The platform's release run time passes null for all three.
      {nullptr, nullptr, nullptr, 0,
       "Invalid parameter in function: (unknown),  expression: (unknown),  location: (unknown):0, aborting "
       "execution"},
      {u"count <= 4294967295", nullptr, u"\u00FCber.cpp", 4294967295u,
       "Invalid parameter in function: (unknown),  expression: count <= 4294967295,  location: \xC3\xBC"
       "ber.cpp:4294967295, aborting execution"},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(OnInvalidParameter(c.expression, c.function, c.file, c.line, 0), KilledBySignal(SIGABRT), "");
  }
  std::vector<LogRecord> asserts = Records("ASSERT");
  ASSERT_EQ(asserts.size(), std::size(cases));
  for (size_t i = 0; i < asserts.size(); ++i) {
    EXPECT_EQ(asserts[i].text, cases[i].asserted);
    EXPECT_EQ(asserts[i].level, "2");
  }
}

TEST_F(InvalidParameterTest, RaiseCallsTheInstalledHandlerAndNeverReturns) {
  InvalidParameterHandler before = SetInvalidParameterHandler(nullptr);
  EXPECT_EXIT(RaiseInvalidParameter(u"x", u"f", u"g.cpp", 1), KilledBySignal(SIGABRT), "");
  EXPECT_TRUE(Records().empty()) << "without a handler nothing is recorded";

  // A handler that returns does not make the call return.
  SetInvalidParameterHandler([](const char16_t*, const char16_t*, const char16_t*, unsigned, uintptr_t) {
    DiagnosticsLog("Test", "handler ran", kLogTrace);
  });
  EXPECT_EXIT(RaiseInvalidParameter(u"x", u"f", u"g.cpp", 1), KilledBySignal(SIGABRT), "");
  ASSERT_EQ(Records("LOG").size(), 1u);

  InstallInvalidParameterHandler();
  EXPECT_EXIT(RaiseInvalidParameter(u"index < size", u"At", u"array.h", 9), KilledBySignal(SIGABRT), "");
  std::vector<LogRecord> asserts = Records("ASSERT");
  ASSERT_EQ(asserts.size(), 1u);
  EXPECT_EQ(asserts[0].text,
            "Invalid parameter in function: At,  expression: index < size,  location: array.h:9, aborting execution");
  EXPECT_EQ(SetInvalidParameterHandler(before), &OnInvalidParameter);
}

// ---- Pure virtual function call ----------------------------------------------

}  // namespace

// Outside the anonymous namespace: with every derived class in view, the
// compiler would take Circle::Name as the only possible target of the call.
namespace pure_call_test {

class Shape {
 public:
  Shape() { Describe(); }
  virtual ~Shape() = default;
  // Not inlined and called through an opaque pointer, so that the compiler
  // cannot see that the object is still a Shape.
  __attribute__((noinline)) void Describe() {
    Shape* volatile self = this;
    self->Name();
  }
  virtual const char* Name() = 0;
};

class Circle : public Shape {
 public:
  const char* Name() override { return "circle"; }
};

}  // namespace pure_call_test

namespace {

using namespace sorv::runtime;

using pure_call_test::Circle;

using PureCallTest = DiagnosticsTest;

TEST_F(PureCallTest, CallEndsTheProcessWithADumpOfTheModule) {
  // Installed only in the child: installation cannot be undone.
  EXPECT_EXIT(
      {
        InstallPurecallHandler(PlatformGetCurrentModule());
        Circle circle;
      },
      KilledBySignal(SIGABRT), "pure virtual method called");
  std::vector<LogRecord> dumps = Records("DUMP");
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_EQ(dumps[0].place, "Pure virtual function call");
  std::string dump = FileText(dumps[0].text);
  EXPECT_NE(dump.find("Exception code: 0xEDEDEDED\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("framework_tests\n"), std::string::npos) << "the module instance";
}

TEST_F(PureCallTest, WithoutTheHandlerTheRunTimeEndsTheProcess) {
  EXPECT_EXIT({ Circle circle; }, KilledBySignal(SIGABRT), "pure virtual method called");
  EXPECT_TRUE(Records("DUMP").empty());
}

TEST_F(PureCallTest, ModuleHandlersInstallInOrder) {
  EXPECT_EXIT(
      {
        InstallModuleHandlers(PlatformGetCurrentModule());
        bool ok = IsNewHandlerPublisher() && NewHandlerHoldsReserve() && std::get_new_handler() != nullptr &&
                  SetInvalidParameterHandler(nullptr) == &OnInvalidParameter;
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
