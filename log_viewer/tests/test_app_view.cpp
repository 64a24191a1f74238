// The message bus: delivery to every subscriber, gone subscribers, unsubscribe, order, ids, debug texts.
#include <gtest/gtest.h>

#include "app_view.h"
#include "support/log_capture.h"

namespace {

using namespace app_view;

// A context without a cluster service: the bus needs none.
struct Bus {
  // A fresh config and a null cluster service.
  AppCtx ctx{std::make_shared<config::AppConfig>(), nullptr};
};

TEST(Bus, PublishReachesEverySubscriberIncludingTheSender) {
  Bus bus;
  // Each call registers a new receiver with its own queue.
  auto a = bus.ctx.subscribe_updates();
  auto b = bus.ctx.subscribe_updates();
  // "a" publishes and also listens: it receives its own message.
  bus.ctx.publish(KubeContextSelected{"kind-dev"});
  for (auto* s : {&a, &b}) {
    auto msg = s->poll();
    ASSERT_TRUE(msg);
    EXPECT_EQ(std::get<KubeContextSelected>(*msg).context, "kind-dev");
    // Each subscriber gets exactly one copy of the message.
    EXPECT_FALSE(s->poll());
  }
}

TEST(Bus, NoSubscribersSendsAndLogsNothing) {
  test_support::LogCapture log;
  Bus bus;
  bus.ctx.publish(Quit{});
  // Publishing with no subscribers produces no log line.
  EXPECT_TRUE(log.lines().empty());
}

TEST(Bus, DroppedSubscriptionIsRemovedAtTheNextPublishOnly) {
  test_support::LogCapture log;
  Bus bus;
  auto keep = bus.ctx.subscribe_updates();
  { auto gone = bus.ctx.subscribe_updates(); }
  EXPECT_EQ(bus.ctx.subscribers.size(), 2u);

  // The failed send is logged at DEBUG with the message's debug text (quotes escaped), then the
  // dead entry is removed with an INFO line.
  bus.ctx.publish(OpenFile{"/var/log/a \"b\".log"});
  auto failed = log.matching("Failed to publish msg");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("DEBUG [quillet::app_view]"), std::string::npos);
  EXPECT_NE(failed[0].find("Failed to publish msg 'OpenFile(\"/var/log/a \\\"b\\\".log\")': sending on a closed channel"),
            std::string::npos);
  auto removed = log.matching("Removed inactive subscribers: 1");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_NE(removed[0].find("INFO [quillet::app_view]"), std::string::npos);
  EXPECT_EQ(bus.ctx.subscribers.size(), 1u);
  EXPECT_TRUE(keep.poll());

  // The second publish logs nothing because the closed entry is already gone.
  log.clear();
  bus.ctx.publish(Open{});
  EXPECT_TRUE(log.matching("Failed to publish").empty());
  EXPECT_TRUE(log.matching("Removed inactive").empty());
  EXPECT_TRUE(keep.poll());
}

TEST(Bus, MessagesArriveInPublishOrderOnePerPoll) {
  Bus bus;
  auto s = bus.ctx.subscribe_updates();
  bus.ctx.publish(Open{});
  bus.ctx.publish(NamespacesSelected{});
  bus.ctx.publish(OpenFile{"x"});
  ASSERT_TRUE(std::holds_alternative<Open>(*s.poll()));
  ASSERT_TRUE(std::holds_alternative<NamespacesSelected>(*s.poll()));
  ASSERT_TRUE(std::holds_alternative<OpenFile>(*s.poll()));
  EXPECT_FALSE(s.poll());
}

TEST(Bus, UnsubscribeKeepsQueuedMessagesAndIdsStayNew) {
  Bus bus;
  auto a = bus.ctx.subscribe_updates();
  auto b = bus.ctx.subscribe_updates();
  EXPECT_EQ(a.id(), 1u);
  EXPECT_EQ(b.id(), 2u);
  bus.ctx.publish(Open{});
  // Unsubscribing removes the entry; repeating it or passing an unknown id changes nothing.
  bus.ctx.unsubscribe(a.id());
  bus.ctx.unsubscribe(a.id());  // twice: nothing
  bus.ctx.unsubscribe(999);     // unknown: nothing
  EXPECT_EQ(bus.ctx.subscribers.size(), 1u);
  bus.ctx.publish(Quit{});
  // Messages queued before the unsubscribe can still be polled.
  EXPECT_TRUE(std::holds_alternative<Open>(*a.poll()));  // queued before the unsubscribe
  EXPECT_FALSE(a.poll());                                 // nothing after
  EXPECT_TRUE(b.poll());
  EXPECT_TRUE(b.poll());
  // Log views take ids from the same counter.
  EXPECT_EQ(bus.ctx.take_id(), 3u);
  EXPECT_EQ(bus.ctx.subscribe_updates().id(), 4u);
}

TEST(Bus, DebugTexts) {
  pod_list_view::LoadPodsData data;
  data.pods.push_back(kube_svc::PodData{std::nullopt, "api-1", "prod", true, {"init", "app"}, kube_svc::PodState::Running});
  data.since_seconds = 1800;
  data.kube_context = "kind";
  struct Case {
    AppMsg msg;
    std::string text;
  } cases[] = {
      {KubeContextSelected{"a\\b\n"}, "KubeContextSelected(\"a\\\\b\\n\")"},
      {NamespacesSelected{}, "NamespacesSelected"},
      {Quit{}, "Quit"},
      {Open{}, "Open"},
      {OpenFile{"/tmp/x.log"}, "OpenFile(\"/tmp/x.log\")"},
      {LoadSelectedPods{data},
       "LoadSelectedPods(LoadPodsData { pods: [PodData { created_at: None, name: \"api-1\", namespace: \"prod\", "
       "selected: true, containers: [\"init\", \"app\"], state: Running }], since_seconds: 1800, kube_context: "
       "\"kind\", load_previous_logs: false })"},
  };
  for (auto& c : cases) EXPECT_EQ(debug_text(c.msg), c.text);
}

TEST(Bus, SetKubeCtxReplacesTheContext) {
  Bus bus;
  EXPECT_FALSE(bus.ctx.kube_ctx);
  // Each call replaces the previous context.
  bus.ctx.set_kube_ctx("a");
  bus.ctx.set_kube_ctx("b");
  EXPECT_EQ(bus.ctx.kube_ctx, "b");
}

}  // namespace
