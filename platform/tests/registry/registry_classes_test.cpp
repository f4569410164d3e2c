// HKEY_CLASSES_ROOT as the merged view of the user's and the machine's
// classes, and RegOverridePredefKey.
#include "registry_test_support.h"
#include "testing/temp_registry.h"

namespace {

using namespace registry_test;

// Both hives keep their classes under the same relative path; only the root key tells them apart.
constexpr const char16_t* kMachineClasses = u"Software\\Classes";
constexpr const char16_t* kUserClasses = u"Software\\Classes";

std::u16string Under(const char16_t* base, const char16_t* path) { return std::u16string(base) + u"\\" + path; }

// Seeds the two hives with keys that overlap in part, so that each test can tell which hive
// answered or was written to. The temporary registry is a member: it exists before SetUp writes
// the keys and is destroyed only after TearDown has taken the overrides off.
class Classes : public ::testing::Test {
 protected:
  void SetUp() override {
    // Machine: Shared (default + OnlyMachine), MachineOnly, CLSID\{A}, CLSID\{B}.
    // User: Shared (default), UserOnly, clsid\{b}, CLSID\{C}.
    ASSERT_EQ(ERROR_SUCCESS, PutString(HKEY_LOCAL_MACHINE, Under(kMachineClasses, u"Shared").c_str(), nullptr, u"machine"));
    ASSERT_EQ(ERROR_SUCCESS, PutString(HKEY_LOCAL_MACHINE, Under(kMachineClasses, u"Shared").c_str(), u"OnlyMachine", u"m"));
    // Shared has a default value in both hives but OnlyMachine in one, which separates merging by
    // value from merging by whole key.
    ASSERT_EQ(ERROR_SUCCESS, PutString(HKEY_CURRENT_USER, Under(kUserClasses, u"Shared").c_str(), nullptr, u"user"));
    ASSERT_EQ(ERROR_SUCCESS, PutString(HKEY_LOCAL_MACHINE, Under(kMachineClasses, u"MachineOnly").c_str(), u"v", u"m"));
    ASSERT_EQ(ERROR_SUCCESS, PutString(HKEY_CURRENT_USER, Under(kUserClasses, u"UserOnly").c_str(), u"v", u"u"));
    for (const char16_t* clsid : {u"CLSID\\{A}", u"CLSID\\{B}"}) {
      OwnedKey key;
      ASSERT_EQ(ERROR_SUCCESS, Create(HKEY_LOCAL_MACHINE, Under(kMachineClasses, clsid).c_str(), &key));
    }
    // The lower-case spelling is deliberate: key names compare without regard to case, so {b} is
    // the same key as the machine's {B}.
    for (const char16_t* clsid : {u"clsid\\{b}", u"CLSID\\{C}"}) {
      OwnedKey key;
      ASSERT_EQ(ERROR_SUCCESS, Create(HKEY_CURRENT_USER, Under(kUserClasses, clsid).c_str(), &key));
    }
  }
  void TearDown() override {
    // An override outlives the test otherwise.
    RegOverridePredefKey(HKEY_CLASSES_ROOT, nullptr);
    RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
  }

  // InMachine and InUser go to the hives directly, past the merged view, to show where a key
  // really lives. InUser follows an override of HKEY_CURRENT_USER if one is set.
  bool InMachine(const char16_t* path) { return KeyExists(HKEY_LOCAL_MACHINE, Under(kMachineClasses, path).c_str()); }
  bool InUser(const char16_t* path) { return KeyExists(HKEY_CURRENT_USER, Under(kUserClasses, path).c_str()); }

  sorv::testing::TempRegistry registry_;
};

TEST_F(Classes, ReadsPreferTheUserHive) {
  EXPECT_EQ(u"user", GetString(HKEY_CLASSES_ROOT, u"Shared", nullptr));
  // The user's Shared lacks this value, so the lookup falls through to the machine's key: the
  // merge works per value and not per key.
  EXPECT_EQ(u"m", GetString(HKEY_CLASSES_ROOT, u"shared", u"OnlyMachine"));
  EXPECT_EQ(u"m", GetString(HKEY_CLASSES_ROOT, u"MachineOnly", u"v"));
  EXPECT_EQ(u"u", GetString(HKEY_CLASSES_ROOT, u"UserOnly", u"v"));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, u"Nowhere"));

  OwnedKey shared;
  ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_CLASSES_ROOT, u"Shared", &shared, KEY_READ));
  // The default value exists in both hives and is listed once.
  EXPECT_EQ((std::vector<std::u16string>{u"", u"OnlyMachine"}), ValueNames(shared.get()));
  DWORD values = 0;
  ASSERT_EQ(ERROR_SUCCESS, RegQueryInfoKeyW(shared.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                            &values, nullptr, nullptr, nullptr, nullptr));
  // The count has to agree with the enumeration: two machine values plus one user value, less the
  // shared default.
  EXPECT_EQ(2u, values);
}

TEST_F(Classes, EnumerationMergesBothHivesWithoutDuplicates) {
  // {A} and {B} from the machine and {b} and {C} from the user make three names. The common one
  // takes the user's spelling, and the order ignores case.
  EXPECT_EQ((std::vector<std::u16string>{u"{A}", u"{b}", u"{C}"}), SubkeyNames(HKEY_CLASSES_ROOT, u"CLSID"));
  // "CLSID" exists in both hives, spelled differently: listed once, as the user spells it.
  EXPECT_EQ((std::vector<std::u16string>{u"clsid", u"MachineOnly", u"Shared", u"UserOnly"}),
            SubkeyNames(HKEY_CLASSES_ROOT));
  OwnedKey clsid;
  ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_CLASSES_ROOT, u"CLSID", &clsid, KEY_READ));
  DWORD subkeys = 0;
  ASSERT_EQ(ERROR_SUCCESS, RegQueryInfoKeyW(clsid.get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr,
                                            nullptr, nullptr, nullptr, nullptr, nullptr));
  // Callers size their enumeration loop by this count, so it must be the merged number and not the
  // sum of 4.
  EXPECT_EQ(3u, subkeys);
}

TEST_F(Classes, NewKeysGoToTheMachineAndValuesToTheUserWhereItHasTheKey) {
  OwnedKey created;
  DWORD disposition = 0;
  // Neither hive has NewKey, so creating it through the merged view puts it in the machine hive.
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CLASSES_ROOT, u"NewKey", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                           created.out(), &disposition));
  EXPECT_EQ(REG_CREATED_NEW_KEY, disposition);
  EXPECT_TRUE(InMachine(u"NewKey"));
  EXPECT_FALSE(InUser(u"NewKey"));
  // The value follows the key: the user has no NewKey, so a write through the merged handle lands
  // in the machine hive.
  ASSERT_EQ(ERROR_SUCCESS, PutString(created.get(), nullptr, u"v", u"new"));
  EXPECT_EQ(u"new", GetString(HKEY_LOCAL_MACHINE, Under(kMachineClasses, u"NewKey").c_str(), u"v"));

  // Opening through HKCR a key that exists in either hive creates nothing.
  OwnedKey userOnly;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CLASSES_ROOT, u"UserOnly", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                           userOnly.out(), &disposition));
  EXPECT_EQ(REG_OPENED_EXISTING_KEY, disposition);
  // This has to be checked before Sub is created below, because that gives the machine hive a
  // UserOnly key too.
  EXPECT_FALSE(InMachine(u"UserOnly"));

  // The hive is chosen by whether the user has the key. UserOnly and Shared exist there, so their
  // values go to the user; MachineOnly does not, so its value goes to the machine.
  ASSERT_EQ(ERROR_SUCCESS, PutString(HKEY_CLASSES_ROOT, u"UserOnly", u"w", u"to user"));
  ASSERT_EQ(ERROR_SUCCESS, PutString(HKEY_CLASSES_ROOT, u"Shared", u"w", u"to user"));
  ASSERT_EQ(ERROR_SUCCESS, PutString(HKEY_CLASSES_ROOT, u"MachineOnly", u"w", u"to machine"));
  EXPECT_EQ(u"to user", GetString(HKEY_CURRENT_USER, Under(kUserClasses, u"UserOnly").c_str(), u"w"));
  EXPECT_EQ(u"to user", GetString(HKEY_CURRENT_USER, Under(kUserClasses, u"Shared").c_str(), u"w"));
  EXPECT_EQ(u"to machine", GetString(HKEY_LOCAL_MACHINE, Under(kMachineClasses, u"MachineOnly").c_str(), u"w"));
  // Writing the value must not make a copy of the key in the user hive.
  EXPECT_FALSE(InUser(u"MachineOnly"));

  // A new subkey of a user-only key is a new key: it goes to the machine hive.
  OwnedKey sub;
  ASSERT_EQ(ERROR_SUCCESS, Create(userOnly.get(), u"Sub", &sub));
  // The machine hive had no UserOnly, so the parent came into being there along with Sub.
  EXPECT_TRUE(InMachine(u"UserOnly\\Sub"));
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, u"UserOnly\\Sub"));
}

TEST_F(Classes, DeletesRemoveFromBothHives) {
  OwnedKey shared;
  ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_CLASSES_ROOT, u"Shared", &shared));
  // Removing only the user's value would uncover the machine's default beneath it, and the caller
  // would see a deleted value come back.
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteValueW(shared.get(), nullptr));
  EXPECT_EQ(u"error 2", GetString(HKEY_CLASSES_ROOT, u"Shared", nullptr));  // the machine's default is gone too

  // CLSID still has subkeys, and RegDeleteKeyW removes only a key without any.
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyW(HKEY_CLASSES_ROOT, u"CLSID"));
  // One call has to find both spellings, {B} in the machine hive and {b} in the user's.
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyW(HKEY_CLASSES_ROOT, u"CLSID\\{B}"));
  EXPECT_FALSE(InMachine(u"CLSID\\{B}"));
  EXPECT_FALSE(InUser(u"CLSID\\{B}"));
  // The tree still holds {A} in one hive and {C} in the other, so both sides must be walked. With
  // a subkey name given, CLSID itself goes as well.
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteTreeW(HKEY_CLASSES_ROOT, u"CLSID"));
  EXPECT_FALSE(InMachine(u"CLSID"));
  EXPECT_FALSE(InUser(u"CLSID"));
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyW(HKEY_CLASSES_ROOT, u""));
}

TEST_F(Classes, OverrideSendsRegistrationToTheUserHiveUntilRestored) {
  OwnedKey earlier;  // opened before the override: keeps the merged view
  // MachineOnly is missing from the user's classes, so this handle can read its value later only
  // if it still sees the merged view.
  ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_CLASSES_ROOT, u"MachineOnly", &earlier, KEY_READ));
  {
    OwnedKey userClasses;
    ASSERT_EQ(ERROR_SUCCESS, Create(HKEY_CURRENT_USER, kUserClasses, &userClasses));
    ASSERT_EQ(ERROR_SUCCESS, RegOverridePredefKey(HKEY_CLASSES_ROOT, userClasses.get()));
  }  // the override does not need the handle any more

  // The whole path is new. Without the override it would go to the machine hive, as {E} does at
  // the end of this test.
  ASSERT_EQ(ERROR_SUCCESS, PutString(HKEY_CLASSES_ROOT, u"CLSID\\{D}\\InprocServer32", nullptr, u"/lib/libd.so"));
  EXPECT_TRUE(InUser(u"CLSID\\{D}\\InprocServer32"));
  EXPECT_FALSE(InMachine(u"CLSID\\{D}"));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, u"MachineOnly"));  // HKCR is the user's classes alone now
  EXPECT_EQ(u"m", GetString(earlier.get(), nullptr, u"v"));

  // A null key takes the override off and brings the merged view back.
  ASSERT_EQ(ERROR_SUCCESS, RegOverridePredefKey(HKEY_CLASSES_ROOT, nullptr));
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, u"MachineOnly"));
  // {D} was stored in the user hive itself, so it outlives the override and shows through the
  // merge.
  EXPECT_EQ(u"/lib/libd.so", GetString(HKEY_CLASSES_ROOT, u"CLSID\\{D}\\InprocServer32", nullptr));
  ASSERT_EQ(ERROR_SUCCESS, PutString(HKEY_CLASSES_ROOT, u"CLSID\\{E}", nullptr, u"e"));
  EXPECT_TRUE(InMachine(u"CLSID\\{E}"));
}

TEST_F(Classes, OverrideOfTheCurrentUser) {
  OwnedKey sandbox;
  ASSERT_EQ(ERROR_SUCCESS, Create(HKEY_CURRENT_USER, u"Software\\Sandbox", &sandbox));
  // From here on, paths under HKEY_CURRENT_USER start at Software\Sandbox, so Setting is created
  // inside it.
  ASSERT_EQ(ERROR_SUCCESS, RegOverridePredefKey(HKEY_CURRENT_USER, sandbox.get()));
  ASSERT_EQ(ERROR_SUCCESS, PutString(HKEY_CURRENT_USER, u"Setting", u"v", u"x"));
  // The override has to go before the checks, or their paths would be resolved inside the sandbox
  // too.
  ASSERT_EQ(ERROR_SUCCESS, RegOverridePredefKey(HKEY_CURRENT_USER, nullptr));
  EXPECT_EQ(u"x", GetString(HKEY_CURRENT_USER, u"Software\\Sandbox\\Setting", u"v"));
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, u"Setting"));
}

TEST_F(Classes, OverrideTakesOnlyPredefinedKeysAndOpenHandles) {
  OwnedKey key;
  ASSERT_EQ(ERROR_SUCCESS, Create(HKEY_CURRENT_USER, kUserClasses, &key));
  // The first argument must be a predefined key; an ordinary open handle is refused even though it
  // is valid.
  EXPECT_EQ(ERROR_INVALID_HANDLE, RegOverridePredefKey(key.get(), key.get()));
  // The reverse mistake: the replacement must be a handle that was opened, not another predefined
  // key.
  EXPECT_EQ(ERROR_INVALID_HANDLE, RegOverridePredefKey(HKEY_CLASSES_ROOT, HKEY_LOCAL_MACHINE));
  // A raw HKEY is used because its value must remain at hand after the key is closed.
  HKEY closed = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, kUserClasses, 0, KEY_READ, &closed));
  ASSERT_EQ(ERROR_SUCCESS, RegCloseKey(closed));
  EXPECT_EQ(ERROR_INVALID_HANDLE, RegOverridePredefKey(HKEY_CLASSES_ROOT, closed));
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, u"MachineOnly"));  // nothing changed
}

// Two modules each push HKEY_CLASSES_ROOT -> their own key; removal in any
// order leaves the other's in force until it goes too.
TEST_F(Classes, PushedOverridesComeOffInAnyOrder) {
  OwnedKey first, second;
  ASSERT_EQ(ERROR_SUCCESS, Create(HKEY_CURRENT_USER, u"Software\\First", &first));
  ASSERT_EQ(ERROR_SUCCESS, Create(HKEY_CURRENT_USER, u"Software\\Second", &second));
  struct Case {
    const char* name;
    bool firstGoesFirst;
  };
  // Both orders run against the same two keys, so each pass must leave them as it found them.
  for (const Case& c : {Case{"last pushed removed first", false}, Case{"first pushed removed first", true}}) {
    SCOPED_TRACE(c.name);
    DWORD a = 0, b = 0;
    ASSERT_EQ(ERROR_SUCCESS, PlatformPushPredefKeyOverride(HKEY_CLASSES_ROOT, first.get(), &a));
    ASSERT_EQ(ERROR_SUCCESS, PlatformPushPredefKeyOverride(HKEY_CLASSES_ROOT, second.get(), &b));
    // Zero is kept free as the value a failed push hands back, so a real cookie must differ from
    // it.
    EXPECT_NE(0u, a);
    EXPECT_NE(a, b);
    ASSERT_EQ(ERROR_SUCCESS, PutString(HKEY_CLASSES_ROOT, u"Probe", nullptr, u"1"));
    // The latest push is in force, so the probe lands in the second key.
    EXPECT_TRUE(KeyExists(second.get(), u"Probe"));

    // Removing a leaves the second key on top, and removing b uncovers the first. Probe2 shows
    // which one now receives the writes.
    ASSERT_EQ(ERROR_SUCCESS, PlatformRemovePredefKeyOverride(HKEY_CLASSES_ROOT, c.firstGoesFirst ? a : b));
    ASSERT_EQ(ERROR_SUCCESS, PutString(HKEY_CLASSES_ROOT, u"Probe2", nullptr, u"2"));
    EXPECT_TRUE(KeyExists(c.firstGoesFirst ? second.get() : first.get(), u"Probe2"));

    ASSERT_EQ(ERROR_SUCCESS, PlatformRemovePredefKeyOverride(HKEY_CLASSES_ROOT, c.firstGoesFirst ? b : a));
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, u"MachineOnly"));  // the merged view again
    // A cookie is good for one removal. The second attempt reports that it is gone and disturbs
    // nothing.
    EXPECT_EQ(ERROR_NOT_FOUND, PlatformRemovePredefKeyOverride(HKEY_CLASSES_ROOT, a));
    // Without this, the second pass would find probes of the first pass and succeed whatever the
    // overrides did. Each probe is in only one of the keys, so deletes that find nothing are
    // expected and their results ignored.
    for (HKEY key : {first.get(), second.get()}) {
      RegDeleteKeyW(key, u"Probe");
      RegDeleteKeyW(key, u"Probe2");
    }
  }
}

TEST_F(Classes, PushedOverrideSitsOverTheSetOneAndASetOneDropsIt) {
  OwnedKey userClasses, other;
  ASSERT_EQ(ERROR_SUCCESS, Create(HKEY_CURRENT_USER, kUserClasses, &userClasses));
  ASSERT_EQ(ERROR_SUCCESS, Create(HKEY_CURRENT_USER, u"Software\\Other", &other));
  ASSERT_EQ(ERROR_SUCCESS, RegOverridePredefKey(HKEY_CLASSES_ROOT, userClasses.get()));
  DWORD cookie = 0;
  ASSERT_EQ(ERROR_SUCCESS, PlatformPushPredefKeyOverride(HKEY_CLASSES_ROOT, other.get(), &cookie));
  // The pushed key is empty, so hiding UserOnly proves that it replaces the set override and is
  // not merged with it.
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, u"UserOnly"));
  ASSERT_EQ(ERROR_SUCCESS, PlatformRemovePredefKeyOverride(HKEY_CLASSES_ROOT, cookie));
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, u"UserOnly"));  // the set override again
  // Removing the push uncovers the user's classes alone, not the merged view, because the set
  // override was still there underneath.
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, u"MachineOnly"));

  ASSERT_EQ(ERROR_SUCCESS, PlatformPushPredefKeyOverride(HKEY_CLASSES_ROOT, other.get(), &cookie));
  // Setting an override, even to null, discards the pushed ones as well, so the merged view is
  // back at once and the module's cookie no longer means anything.
  ASSERT_EQ(ERROR_SUCCESS, RegOverridePredefKey(HKEY_CLASSES_ROOT, nullptr));
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, u"MachineOnly"));
  EXPECT_EQ(ERROR_NOT_FOUND, PlatformRemovePredefKeyOverride(HKEY_CLASSES_ROOT, cookie));
}

TEST_F(Classes, PushTakesOnlyPredefinedKeysAndOpenHandles) {
  OwnedKey key;
  ASSERT_EQ(ERROR_SUCCESS, Create(HKEY_CURRENT_USER, kUserClasses, &key));
  // The starting value is not zero, so the check below shows that the failed call really wrote to
  // it.
  DWORD cookie = 7;
  EXPECT_EQ(ERROR_INVALID_HANDLE, PlatformPushPredefKeyOverride(key.get(), key.get(), &cookie));
  EXPECT_EQ(0u, cookie);
  EXPECT_EQ(ERROR_INVALID_HANDLE, PlatformPushPredefKeyOverride(HKEY_CLASSES_ROOT, nullptr, &cookie));
  EXPECT_EQ(ERROR_INVALID_HANDLE, PlatformPushPredefKeyOverride(HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, &cookie));
  // Without a place for the cookie the caller could never remove the override, so nothing is
  // pushed.
  EXPECT_EQ(ERROR_INVALID_PARAMETER, PlatformPushPredefKeyOverride(HKEY_CLASSES_ROOT, key.get(), nullptr));
  // The key is judged before the cookie: the answer is a bad handle rather than ERROR_NOT_FOUND.
  EXPECT_EQ(ERROR_INVALID_HANDLE, PlatformRemovePredefKeyOverride(key.get(), 1));
  // None of the refused calls left an override behind.
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, u"MachineOnly"));
}

}  // namespace
