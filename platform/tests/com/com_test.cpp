// The COM run time without the registry: initialisation, task memory, class
// objects registered in the process, the global interface table and OleRun.
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "com_test_objects.h"
#include "platform/com.h"
#include "platform/objidl.h"

namespace {

using sorv::comtest::Calc;
using sorv::comtest::CalcFactory;
using sorv::comtest::ComScope;
using sorv::comtest::Runnable;

// {1BEDBD72-D984-46DD-BD96-C4F4948464D4}: only ever registered in-process.
constexpr CLSID kLocalClass = {0x1BEDBD72, 0xD984, 0x46DD, {0xBD, 0x96, 0xC4, 0xF4, 0x94, 0x84, 0x64, 0xD4}};

// Runs body on a new thread (a thread with no COM state) and waits for it.
template <class Body>
void OnNewThread(Body body) {
  // Joining before returning is what lets callers pass lambdas that capture their locals by
  // reference. A failing ASSERT inside body leaves only body, not the test that called this.
  std::thread thread(body);
  thread.join();
}

// The caller owns the returned reference and must release it. The result is null on failure;
// EXPECT is used because ASSERT can't be used in a function that returns a value.
IGlobalInterfaceTable* GetGit() {
  IGlobalInterfaceTable* git = nullptr;
  EXPECT_EQ(S_OK, CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IGlobalInterfaceTable, reinterpret_cast<void**>(&git)));
  return git;
}

// The open count runs 1, 2, then stays at 2 through the two refused calls, since only S_OK and
// S_FALSE have to be balanced. It goes on to 1, 2, 1 and 0, after which the thread may pick
// another model.
TEST(ComInit, CountsPerThreadAndKeepsTheFirstModel) {
  OnNewThread([] {
    EXPECT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    // The additional flag doesn't alter the threading model, so this is a repeat and not a change
    // of mode.
    EXPECT_EQ(S_FALSE, CoInitializeEx(nullptr, COINIT_MULTITHREADED | COINIT_DISABLE_OLE1DDE));
    EXPECT_EQ(RPC_E_CHANGED_MODE, CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    EXPECT_EQ(RPC_E_CHANGED_MODE, CoInitialize(nullptr));
    CoUninitialize();
    EXPECT_EQ(S_FALSE, CoInitializeEx(nullptr, COINIT_MULTITHREADED)) << "one initialisation is still open";
    CoUninitialize();
    CoUninitialize();
    // Fully uninitialised: the thread may choose again.
    EXPECT_EQ(S_OK, CoInitialize(nullptr));
    EXPECT_EQ(S_FALSE, CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    EXPECT_EQ(RPC_E_CHANGED_MODE, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    CoUninitialize();
    CoUninitialize();
    CoUninitialize();  // one too many: ignored
    // S_OK shows that the surplus call left the count at zero. Had it gone below, this
    // initialisation would not behave as a first one.
    EXPECT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    CoUninitialize();
  });
}

TEST(ComInit, RejectsBadArguments) {
  OnNewThread([] {
    int reserved = 0;
    EXPECT_EQ(E_INVALIDARG, CoInitializeEx(&reserved, COINIT_MULTITHREADED));
    EXPECT_EQ(E_INVALIDARG, CoInitializeEx(nullptr, 0x100));
    // S_OK and not S_FALSE: neither refused call may leave an initialisation open.
    EXPECT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_MULTITHREADED)) << "failed calls count nothing";
    CoUninitialize();
  });
}

TEST(ComInit, CreationNeedsInitialisationHereOrAMultithreadedOneElsewhere) {
  // Tries a creation with whatever COM state the calling thread has and returns the result. It
  // releases what it gets, so attempts don't affect each other.
  auto tryCreate = [] {
    IGlobalInterfaceTable* git = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IGlobalInterfaceTable, reinterpret_cast<void**>(&git));
    if (git != nullptr) git->Release();
    return hr;
  };
  // Holds only while no other thread of the process has a multithreaded initialisation open, the
  // main thread included. A test that leaked one would break this check.
  OnNewThread([&] { EXPECT_EQ(CO_E_NOTINITIALIZED, tryCreate()); });
  OnNewThread([&] {
    ComScope single(COINIT_APARTMENTTHREADED);
    EXPECT_EQ(S_OK, tryCreate());
    // The inner thread runs while the outer one still holds its apartment, so the refusal can't
    // come from the apartment having closed.
    OnNewThread([&] { EXPECT_EQ(CO_E_NOTINITIALIZED, tryCreate()) << "a single-threaded one is its thread's only"; });
  });

  // While some thread holds a multithreaded initialisation, threads without
  // their own may use COM.
  std::promise<void> initialised, done;
  std::thread holder([&] {
    ComScope multi(COINIT_MULTITHREADED);
    initialised.set_value();
    done.get_future().wait();
  });
  initialised.get_future().wait();
  OnNewThread([&] { EXPECT_EQ(S_OK, tryCreate()); });
  done.set_value();
  // The join guarantees that the holder's ComScope has been destroyed before the next attempt
  // expects a refusal.
  holder.join();
  OnNewThread([&] { EXPECT_EQ(CO_E_NOTINITIALIZED, tryCreate()); });

  // A thread that ends without CoUninitialize gives its share back.
  OnNewThread([] { CoInitializeEx(nullptr, COINIT_MULTITHREADED); });
  OnNewThread([&] { EXPECT_EQ(CO_E_NOTINITIALIZED, tryCreate()); });
}

TEST(TaskMemory, AllocReallocFree) {
  // An empty block is still a real allocation: not null, distinct from other live blocks, and in
  // need of freeing.
  void* empty1 = CoTaskMemAlloc(0);
  void* empty2 = CoTaskMemAlloc(0);
  ASSERT_NE(nullptr, empty1);
  EXPECT_NE(empty1, empty2);
  CoTaskMemFree(empty1);
  CoTaskMemFree(empty2);
  CoTaskMemFree(nullptr);

  // With a null block, realloc acts as a plain allocation.
  auto* block = static_cast<char*>(CoTaskMemRealloc(nullptr, 4));
  ASSERT_NE(nullptr, block);
  std::memcpy(block, "abc", 4);
  // Growing from 4 bytes to 1 MiB makes it likely that the block moves, and its 4 bytes,
  // terminator included, must come along. The old pointer must not be used afterwards.
  block = static_cast<char*>(CoTaskMemRealloc(block, 1 << 20));
  ASSERT_NE(nullptr, block);
  EXPECT_STREQ("abc", block);
  // Null here means freed, not out of memory, so the block must not be freed again.
  EXPECT_EQ(nullptr, CoTaskMemRealloc(block, 0)) << "size 0 frees";
}

// Members are destroyed in reverse order, so COM stays initialised until factory_ is gone. The
// factory is a plain member that Release never deletes, so each test has to revoke its
// registrations before the fixture ends.
class ClassObjects : public ::testing::Test {
 protected:
  ComScope com_;
  CalcFactory factory_;
};

TEST_F(ClassObjects, RegisteredClassIsCreatedAndRevoked) {
  DWORD cookie = 0;
  ASSERT_EQ(S_OK, CoRegisterClassObject(kLocalClass, &factory_, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie));
  EXPECT_NE(0u, cookie);
  EXPECT_EQ(1u, factory_.refs.load()) << "the registration holds one reference";

  // Two rounds show that a multiple-use registration survives a creation. Both hand out the
  // factory's single Calc, so its count has to return to zero each time.
  for (int i = 0; i < 2; ++i) {
    ITestCalc* calc = nullptr;
    // CLSCTX_ALL is a mask of contexts, and it is enough that it shares one with the registration.
    ASSERT_EQ(S_OK, CoCreateInstance(kLocalClass, nullptr, CLSCTX_ALL, IID_ITestCalc, reinterpret_cast<void**>(&calc)));
    LONG sum = 0;
    EXPECT_EQ(S_OK, calc->Add(20, 22, &sum));
    EXPECT_EQ(42, sum);
    calc->Release();
  }
  EXPECT_EQ(2, factory_.creations);
  EXPECT_EQ(1u, factory_.refs.load()) << "CoCreateInstance releases the factory";
  EXPECT_EQ(0u, factory_.calc.refs.load());

  IClassFactory* asked = nullptr;
  ASSERT_EQ(S_OK, CoGetClassObject(kLocalClass, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                                   reinterpret_cast<void**>(&asked)));
  EXPECT_EQ(static_cast<IClassFactory*>(&factory_), asked);
  asked->Release();
  // Starts out non-null, so the check below proves that the failing call clears it.
  void* none = &factory_;
  EXPECT_EQ(E_NOINTERFACE, CoGetClassObject(kLocalClass, CLSCTX_INPROC_SERVER, nullptr, IID_ITestCalc, &none));
  EXPECT_EQ(nullptr, none);

  EXPECT_EQ(S_OK, CoRevokeClassObject(cookie));
  EXPECT_EQ(0u, factory_.refs.load());
  // The cookie is dead after the first revocation, and a second one must not release the factory
  // again.
  EXPECT_EQ(CO_E_OBJNOTREG, CoRevokeClassObject(cookie));
}

TEST_F(ClassObjects, OuterObjectAndIidArePassedThrough) {
  DWORD cookie = 0;
  ASSERT_EQ(S_OK, CoRegisterClassObject(kLocalClass, &factory_, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie));
  // Only its address matters: CalcFactory records the outer object and ignores it, so nothing is
  // really aggregated and inner is the factory's own Calc.
  Calc outer;
  IUnknown* inner = nullptr;
  ASSERT_EQ(S_OK, CoCreateInstance(kLocalClass, &outer, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                   reinterpret_cast<void**>(&inner)));
  EXPECT_EQ(static_cast<IUnknown*>(&outer), factory_.lastOuter);
  EXPECT_EQ(IID_IUnknown, factory_.lastIid);
  inner->Release();
  // The class decides about aggregation, not CoCreateInstance.
  ITestCalc* calc = nullptr;
  ASSERT_EQ(S_OK, CoCreateInstance(kLocalClass, &outer, CLSCTX_INPROC_SERVER, IID_ITestCalc,
                                   reinterpret_cast<void**>(&calc)));
  EXPECT_EQ(IID_ITestCalc, factory_.lastIid);
  calc->Release();
  CoRevokeClassObject(cookie);
}

TEST_F(ClassObjects, ContextAndSingleUse) {
  CalcFactory second;
  second.calc.bias = 100;
  DWORD local = 0, single = 0, multi = 0;
  // Three registrations share one class, and their order matters. The local-server one comes first
  // and must be skipped for in-process requests; the single-use one precedes the one that takes
  // over after it.
  ASSERT_EQ(S_OK, CoRegisterClassObject(kLocalClass, &factory_, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &local));
  ASSERT_EQ(S_OK, CoRegisterClassObject(kLocalClass, &factory_, CLSCTX_INPROC_SERVER, REGCLS_SINGLEUSE, &single));
  ASSERT_EQ(S_OK, CoRegisterClassObject(kLocalClass, &second, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &multi));
  auto sumFrom = [](DWORD context) {
    ITestCalc* calc = nullptr;
    // Stays -1 if the creation fails, which can't be mistaken for 2 (1 + 1 with bias 0, from
    // factory_) or 102 (1 + 1 + 100, from second).
    LONG sum = -1;
    if (SUCCEEDED(CoCreateInstance(kLocalClass, nullptr, context, IID_ITestCalc, reinterpret_cast<void**>(&calc)))) {
      calc->Add(1, 1, &sum);
      calc->Release();
    }
    return sum;
  };
  EXPECT_EQ(2, sumFrom(CLSCTX_INPROC_SERVER)) << "the single-use registration, once";
  EXPECT_EQ(102, sumFrom(CLSCTX_INPROC_SERVER)) << "then the next one";
  EXPECT_EQ(102, sumFrom(CLSCTX_INPROC_SERVER));
  EXPECT_EQ(2, sumFrom(CLSCTX_LOCAL_SERVER)) << "the local-server registration";
  // The used-up single-use registration still has a valid cookie and must be revoked like the
  // others.
  for (DWORD cookie : {local, single, multi}) EXPECT_EQ(S_OK, CoRevokeClassObject(cookie));
  EXPECT_EQ(0u, factory_.refs.load());
  EXPECT_EQ(0u, second.refs.load());
}

TEST_F(ClassObjects, BadArguments) {
  // A non-zero start shows that a refused registration resets the cookie.
  DWORD cookie = 7;
  EXPECT_EQ(E_INVALIDARG, CoRegisterClassObject(kLocalClass, nullptr, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                                &cookie));
  EXPECT_EQ(0u, cookie);
  EXPECT_EQ(E_INVALIDARG, CoRegisterClassObject(kLocalClass, &factory_, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                                nullptr));
  EXPECT_EQ(E_INVALIDARG, CoRegisterClassObject(kLocalClass, &factory_, CLSCTX_INPROC_SERVER, REGCLS_SUSPENDED,
                                                &cookie));
  EXPECT_EQ(E_INVALIDARG, CoCreateInstance(kLocalClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, nullptr));
  EXPECT_EQ(E_INVALIDARG, CoGetClassObject(kLocalClass, CLSCTX_INPROC_SERVER, nullptr, IID_IUnknown, nullptr));
  // None of the refused registrations may have kept a reference to the factory.
  EXPECT_EQ(0u, factory_.refs.load());
}

class GlobalInterfaceTable : public ::testing::Test {
 protected:
  void SetUp() override {
    git_ = GetGit();
    ASSERT_NE(nullptr, git_);
  }
  // Googletest calls this even when the ASSERT in SetUp has failed, hence the null check. It runs
  // before the members are destroyed, so the table is released while com_ still holds COM open.
  void TearDown() override {
    if (git_ != nullptr) git_->Release();
  }
  ComScope com_;
  IGlobalInterfaceTable* git_ = nullptr;
};

TEST_F(GlobalInterfaceTable, IsOnePerProcessAndNotAggregatable) {
  IGlobalInterfaceTable* again = GetGit();
  // The same pointer but a second reference, which needs its own Release.
  EXPECT_EQ(git_, again);
  again->Release();
  Calc outer;
  IUnknown* inner = nullptr;
  EXPECT_EQ(CLASS_E_NOAGGREGATION, CoCreateInstance(CLSID_StdGlobalInterfaceTable, &outer, CLSCTX_INPROC_SERVER,
                                                    IID_IUnknown, reinterpret_cast<void**>(&inner)));
  EXPECT_EQ(nullptr, inner);
}

TEST_F(GlobalInterfaceTable, HandsAnInterfaceToAnotherThread) {
  Calc calc;
  // Makes the sum traceable to this object: 1 + 2 + 1000 = 1003 on the other thread.
  calc.bias = 1000;
  DWORD cookie = 0;
  ASSERT_EQ(S_OK, git_->RegisterInterfaceInGlobal(&calc, IID_ITestCalc, &cookie));
  EXPECT_NE(0u, cookie);
  EXPECT_EQ(1u, calc.refs.load()) << "the table holds one reference";

  OnNewThread([&] {
    ComScope com;
    IGlobalInterfaceTable* git = GetGit();
    ITestCalc* fromTable = nullptr;
    ASSERT_EQ(S_OK, git->GetInterfaceFromGlobal(cookie, IID_ITestCalc, reinterpret_cast<void**>(&fromTable)));
    LONG sum = 0;
    EXPECT_EQ(S_OK, fromTable->Add(1, 2, &sum));
    EXPECT_EQ(1003, sum);
    // One reference belongs to the table and one to fromTable. Fetching an interface leaves the
    // registration in place.
    EXPECT_EQ(2u, calc.refs.load());
    fromTable->Release();
    IRunnableObject* wrong = nullptr;
    EXPECT_EQ(E_NOINTERFACE, git->GetInterfaceFromGlobal(cookie, IID_IRunnableObject, reinterpret_cast<void**>(&wrong)));
    EXPECT_EQ(nullptr, wrong);
    git->Release();
  });

  EXPECT_EQ(S_OK, git_->RevokeInterfaceFromGlobal(cookie));
  // The table's reference was the last one, so revoking brings the count to zero.
  EXPECT_EQ(0u, calc.refs.load());
  void* gone = &calc;
  EXPECT_EQ(E_INVALIDARG, git_->GetInterfaceFromGlobal(cookie, IID_ITestCalc, &gone));
  EXPECT_EQ(nullptr, gone);
  EXPECT_EQ(E_INVALIDARG, git_->RevokeInterfaceFromGlobal(cookie));
}

TEST_F(GlobalInterfaceTable, RejectsWhatItCannotKeep) {
  Calc calc;
  DWORD cookie = 5;
  // The interface is checked at registration, so a wrong id fails here and not later on the thread
  // that asks for it.
  EXPECT_EQ(E_NOINTERFACE, git_->RegisterInterfaceInGlobal(&calc, IID_IRunnableObject, &cookie));
  EXPECT_EQ(0u, cookie);
  EXPECT_EQ(E_INVALIDARG, git_->RegisterInterfaceInGlobal(nullptr, IID_IUnknown, &cookie));
  EXPECT_EQ(E_INVALIDARG, git_->RegisterInterfaceInGlobal(&calc, IID_IUnknown, nullptr));
  EXPECT_EQ(0u, calc.refs.load());
}

TEST_F(GlobalInterfaceTable, ManyThreadsAtOnce) {
  Calc calc;
  // 4 threads times 200 rounds make 800 registrations. Each thread revokes its 100 even rounds,
  // which leaves 400. kRounds has to stay even for that half to be exact.
  constexpr int kThreads = 4, kRounds = 200;
  // Sized before the threads start, so each thread appends only to its own inner vector and needs
  // no lock.
  std::vector<std::vector<DWORD>> cookies(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      ComScope com;
      IGlobalInterfaceTable* git = GetGit();
      for (int i = 0; i < kRounds; ++i) {
        DWORD cookie = 0;
        ASSERT_EQ(S_OK, git->RegisterInterfaceInGlobal(&calc, IID_ITestCalc, &cookie));
        cookies[t].push_back(cookie);
        ITestCalc* back = nullptr;
        ASSERT_EQ(S_OK, git->GetInterfaceFromGlobal(cookie, IID_ITestCalc, reinterpret_cast<void**>(&back)));
        back->Release();
        if (i % 2 == 0) {
          ASSERT_EQ(S_OK, git->RevokeInterfaceFromGlobal(cookie));
        }
      }
      git->Release();
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<DWORD> distinct;
  for (const auto& list : cookies) distinct.insert(list.begin(), list.end());
  // Half of the cookies were revoked along the way, so 800 distinct values also mean that no
  // cookie was handed out a second time.
  EXPECT_EQ(static_cast<size_t>(kThreads * kRounds), distinct.size()) << "cookies are unique";
  EXPECT_EQ(static_cast<ULONG>(kThreads * kRounds / 2), calc.refs.load());
  // Starts at 1 and steps by 2 to reach the odd rounds, whose registrations the threads left in
  // place.
  for (const auto& list : cookies)
    for (size_t i = 1; i < list.size(); i += 2) EXPECT_EQ(S_OK, git_->RevokeInterfaceFromGlobal(list[i]));
  EXPECT_EQ(0u, calc.refs.load());
}

TEST(OleRun, RunsRunnableObjectsOnly) {
  Runnable runnable;
  EXPECT_EQ(S_OK, OleRun(&runnable));
  EXPECT_EQ(1, runnable.runs);
  // The field starts as a non-null dummy, so null proves that OleRun passed a null bind context to
  // Run.
  EXPECT_EQ(nullptr, runnable.lastBindContext);
  runnable.runResult = E_ABORT;
  // The object's own failure code comes back unchanged.
  EXPECT_EQ(E_ABORT, OleRun(&runnable));
  EXPECT_EQ(0u, runnable.refs.load());

  Calc plain;
  // An object without IRunnableObject has nothing to start, and that counts as success.
  EXPECT_EQ(S_OK, OleRun(&plain));
  EXPECT_EQ(0u, plain.refs.load());
  EXPECT_EQ(E_INVALIDARG, OleRun(nullptr));
}

}  // namespace
