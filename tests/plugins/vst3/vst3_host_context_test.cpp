/*
 * Checks that the host context given to plug-ins is one object for all threads, tells the host's
 * name and makes messages.
 */
#include "plugins/vst3/vst3_host_context.h"

#include <pluginterfaces/vst/ivstmessage.h>
#include <public.sdk/source/vst/hosting/hostclasses.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kelp::bridge {
namespace {

using namespace Steinberg;

TEST(Vst3HostContext, IsOneObjectForEveryThread) {
  std::vector<Vst::HostApplication*> seen(8, nullptr);
  std::vector<std::thread> threads;
  // Each thread writes only its own element of a vector that no longer grows, so no lock is
  // needed; the joins come before the reads.
  for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = &hostApplication(); });
  for (std::thread& t : threads) t.join();
  for (Vst::HostApplication* app : seen) EXPECT_EQ(app, &hostApplication());
}

TEST(Vst3HostContext, AnswersAsTheBridgeHostApplication) {
  FUnknownPtr<Vst::IHostApplication> app(hostContext());
  ASSERT_TRUE(app);
  Vst::String128 name{};
  ASSERT_EQ(app->getName(name), kResultOk);
  const std::u16string expected = u"KELP Plugin Bridge";
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(name)), expected);

  // Plug-ins make their messages through the context.
  TUID messageIid;
  Vst::IMessage::iid.toTUID(messageIid);
  void* object = nullptr;
  ASSERT_EQ(app->createInstance(messageIid, messageIid, &object), kResultOk);
  // owned takes over the reference that createInstance returned, without adding one, so the
  // message is released exactly once.
  IPtr<Vst::IMessage> message = owned(static_cast<Vst::IMessage*>(object));
  message->setMessageID("ping");
  EXPECT_STREQ(message->getMessageID(), "ping");
}

}  // namespace
}  // namespace kelp::bridge
