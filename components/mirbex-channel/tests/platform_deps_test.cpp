// The pairing check handed to the platform plugins.

#include "mirbex/channel/plugins/platform_deps.hpp"

#include <gtest/gtest.h>

#include "channel_fixture.hpp"
#include "mirbex/channel/pairing.hpp"

namespace mirbex::channel {
namespace {

using testing::ChannelDb;
using testing::RecordingBus;
using testing::run_to_end;

// Asks the check built by authorized_by before a request, while the code is pending and after
// approval, so that approval alone can turn the answer to true. The name "weixin" in the request
// has to match PluginType::Weixin.
TEST(PlatformDeps, AuthorisedOnlyWithAnApprovedPairingOnThatPlatform) {
  ChannelDb db;
  auto pairing = std::make_shared<PairingService>(db.repo(), std::make_shared<RecordingBus>());
  auto check = authorized_by(pairing);
  EXPECT_FALSE(run_to_end(check(PluginType::Weixin, "wx-1")));
  auto code = run_to_end(pairing->request_pairing("wx-1", "weixin", std::nullopt));
  ASSERT_TRUE(code) << code.error().display();
  EXPECT_FALSE(run_to_end(check(PluginType::Weixin, "wx-1")));  // pending only
  ASSERT_TRUE(run_to_end(pairing->approve_pairing(*code)));
  EXPECT_TRUE(run_to_end(check(PluginType::Weixin, "wx-1")));
  EXPECT_FALSE(run_to_end(check(PluginType::Wecom, "wx-1")));
  // Without a pairing service the check can still be called and refuses the user.
  EXPECT_FALSE(run_to_end(authorized_by(nullptr)(PluginType::Weixin, "wx-1")));
}

}  // namespace
}  // namespace mirbex::channel
