// Switches of the host's command line.
#include "runtime/host_switch.h"

#include <gtest/gtest.h>

#include "platform/module.h"
#include "platform/utf.h"

namespace {

// A switch's answer is kept per command line: each new line is looked at
// again, and the real one comes back with its own answer.
TEST(HostSwitch, FollowsTheCommandLine) {
  const sorv::runtime::HostSwitch recover{u"/ZSSRecover"};
  const struct {
    const char16_t* line;
    bool set;
  } cases[] = {{u"host.exe /zssrecover", true}, {u"host.exe", false}, {u"host.exe /x /ZSSRECOVER", true},
               {u"host.exe /ZSSRecove", false}};
  for (const auto& c : cases) {
    PlatformSetCommandLineForTesting(c.line);
    EXPECT_EQ(recover.IsSet(), c.set) << platform::ToUtf8(c.line);
    EXPECT_EQ(recover.IsSet(), c.set) << platform::ToUtf8(c.line) << " asked again";
  }
  PlatformSetCommandLineForTesting(nullptr);
  EXPECT_FALSE(recover.IsSet());
}

}  // namespace
