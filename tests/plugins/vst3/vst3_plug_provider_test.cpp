/*
 * Brings up a real plug-in through the provider, using a class id found by scanning the same
 * module. It needs that bundle installed and fails without it.
 */
#include "plugins/vst3/vst3_plug_provider.h"

#include "plugins/vst3/vst3_discovery.h"

#include <gtest/gtest.h>

namespace kelp::bridge {
namespace {

using namespace Steinberg;

TEST(Vst3PlugProvider, BringsUpComponentAndSeparateController) {
  std::string error;
  auto module = Vst3Module::create("/usr/lib/vst3/ZamComp.vst3", error);
  ASSERT_TRUE(module) << error;
  const auto descriptors = scanVst3Module(module->path(), error);
  ASSERT_EQ(descriptors.size(), 1u);
  const auto uid = vst3UidFromString(descriptors[0].uid);
  ASSERT_TRUE(uid);

  // Destroyed before the module handle, as locals go in reverse order, so the plug-in's objects
  // are let go first.
  Vst3PlugProvider provider;
  ASSERT_TRUE(provider.initialize(module->factory(), *uid));
  ASSERT_TRUE(provider.component());
  ASSERT_TRUE(provider.controller());
  // A controller of its own class, not the component answering for it.
  FUnknownPtr<Vst::IEditController> same(provider.component());
  EXPECT_FALSE(same);
  EXPECT_GT(provider.controller()->getParameterCount(), 0);

  Vst3PlugProvider nothing;
  // A failed initialize must leave no component behind.
  EXPECT_FALSE(nothing.initialize(module->factory(), Vst3Uid{}));
  EXPECT_FALSE(nothing.component());
}

}  // namespace
}  // namespace kelp::bridge
