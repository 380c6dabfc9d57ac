#include "server/export_events.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

namespace {

using server::ExportEventsEnded;
using server::ExportEventsPending;

TEST(ExportEvents, ExactTextsWithMembersInByteOrder) {
    EXPECT_EQ(server::progress_event(3, 48), R"({"done":3,"total":48,"type":"progress"})");
    EXPECT_EQ(server::ffmpeg_event(), R"({"type":"ffmpeg"})");
    EXPECT_EQ(server::error_event("Invalid frame range 10\u201305"),
              "{\"message\":\"Invalid frame range 10\u201305\",\"type\":\"error\"}");
    EXPECT_EQ(server::error_event("a\"b\\c\nd"), R"({"message":"a\"b\\c\nd","type":"error"})");
    EXPECT_EQ(server::done_event("exports/a b.mp4"), R"({"path":"exports/a b.mp4","type":"done"})");
    EXPECT_EQ(server::sse_data_frame(R"({"type":"ffmpeg"})"), "data: {\"type\":\"ffmpeg\"}\n\n");
}

TEST(ExportEvents, QueueEndsOnlyWhenEmptyAndEverySenderIsGone) {
    auto [sender, receiver] = server::new_export_event_queue();
    int wakes = 0;
    receiver.on_change([&] { ++wakes; });
    auto second = sender;
    sender.send("a");
    second.send("b");
    EXPECT_EQ(wakes, 2);
    sender.reset();
    EXPECT_EQ(std::get<std::string>(receiver.try_receive()), "a");
    EXPECT_EQ(std::get<std::string>(receiver.try_receive()), "b");
    EXPECT_TRUE(std::holds_alternative<ExportEventsPending>(receiver.try_receive()));
    second.send("c");
    second.reset();
    EXPECT_EQ(wakes, 4);  // the event and the last sender going
    EXPECT_EQ(std::get<std::string>(receiver.try_receive()), "c");
    EXPECT_TRUE(std::holds_alternative<ExportEventsEnded>(receiver.try_receive()));
}

TEST(ExportEvents, SendsAfterTheReceiverIsGoneAreDropped) {
    auto queue = server::new_export_event_queue();
    server::ExportSender sender = std::move(queue.first);
    { server::ExportEventReceiver gone = std::move(queue.second); }
    sender.send("dropped");  // must neither fail nor keep the text
    server::ExportSender copy = sender;
    copy.send("dropped too");
}

TEST(ExportEvents, ConcurrentSendersLoseNothing) {
    auto [sender, receiver] = server::new_export_event_queue();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([s = sender, t] {
            for (int i = 0; i < 500; ++i) s.send(std::to_string(t * 1000 + i));
        });
    sender.reset();
    for (auto& th : threads) th.join();
    std::set<std::string> seen;
    while (true) {
        auto item = receiver.try_receive();
        if (std::holds_alternative<ExportEventsEnded>(item)) break;
        ASSERT_TRUE(std::holds_alternative<std::string>(item));
        seen.insert(std::get<std::string>(item));
    }
    EXPECT_EQ(seen.size(), 2000u);
}

}  // namespace
