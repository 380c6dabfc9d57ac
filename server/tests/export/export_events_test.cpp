/*
 * Checks the texts of the export events and the queue that carries them. Each event builder must
 * give exact JSON with its members sorted by byte, and sse_data_frame wraps one text as a
 * server-sent-events frame. new_export_event_queue returns a sender and a receiver; senders can be
 * copied. try_receive gives a text, ExportEventsPending while the queue is empty and a sender
 * remains, or ExportEventsEnded once it is empty and no sender remains.
 */
#include "server/export_events.hpp"

#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <set>
#include <thread>

namespace {

using server::ExportEventsEnded;
using server::ExportEventsPending;

TEST(ExportEvents, ExactTextsWithMembersInByteOrder) {
    // Members come out in byte order ("done" < "total" < "type"), so "type" is last in every
    // event.
    EXPECT_EQ(server::progress_event(3, 48), R"({"done":3,"total":48,"type":"progress"})");
    EXPECT_EQ(server::ffmpeg_event(), R"({"type":"ffmpeg"})");
    // The en dash stays as raw UTF-8 bytes; only quote, backslash and control characters are
    // escaped, as the next check shows.
    EXPECT_EQ(server::error_event("Invalid frame range 10\u201305"),
              "{\"message\":\"Invalid frame range 10\u201305\",\"type\":\"error\"}");
    EXPECT_EQ(server::error_event("a\"b\\c\nd"), R"({"message":"a\"b\\c\nd","type":"error"})");
    EXPECT_EQ(server::done_event("exports/a b.mp4"), R"({"path":"exports/a b.mp4","type":"done"})");
    // A frame is "data: ", the text, then a blank line that ends the event.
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
    // The queue is empty, but second still lives, so this is pending and not ended.
    EXPECT_TRUE(std::holds_alternative<ExportEventsPending>(receiver.try_receive()));
    second.send("c");
    second.reset();
    EXPECT_EQ(wakes, 4);  // the event and the last sender going
    EXPECT_EQ(std::get<std::string>(receiver.try_receive()), "c");
    EXPECT_TRUE(std::holds_alternative<ExportEventsEnded>(receiver.try_receive()));
}

// After the receiver (the reply streaming the events) has gone, a send keeps
// nothing and wakes nothing: a render job of an abandoned export sends on
// for minutes, and the waker belonged to the reply.
TEST(ExportEvents, SendsAfterTheReceiverIsGoneAreDropped) {
    auto queue = server::new_export_event_queue();
    server::ExportSender sender = std::move(queue.first);
    auto wakes = std::make_shared<int>(0);
    {
        server::ExportEventReceiver gone = std::move(queue.second);
        gone.on_change([wakes] { ++*wakes; });
    }
    server::ExportSender copy = sender;
    const std::size_t heap_before = ::mallinfo2().uordblks;
    for (int i = 0; i < 64; ++i) {
        // Each message is 1 MiB (1 << 20), so 64 rounds on two senders send 128 MiB.
        sender.send(std::string(1 << 20, 'a'));
        copy.send(std::string(1 << 20, 'b'));
    }
    const std::size_t heap_after = ::mallinfo2().uordblks;
    EXPECT_EQ(*wakes, 0);
    // 128 MiB were sent; a queue that kept them would hold them all.
    EXPECT_LT(heap_after, heap_before + (16u << 20)) << heap_before << " -> " << heap_after;
    copy.reset();
    sender.reset();
    EXPECT_EQ(*wakes, 0);
}

TEST(ExportEvents, ConcurrentSendersLoseNothing) {
    auto [sender, receiver] = server::new_export_event_queue();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([s = sender, t] {
            for (int i = 0; i < 500; ++i) s.send(std::to_string(t * 1000 + i));
        });
    // Each thread holds its own copy, so the queue ends only once all four finish. Without this
    // reset the drain below would stop at pending, not ended.
    sender.reset();
    for (auto& th : threads) th.join();
    std::set<std::string> seen;
    while (true) {
        auto item = receiver.try_receive();
        if (std::holds_alternative<ExportEventsEnded>(item)) break;
        ASSERT_TRUE(std::holds_alternative<std::string>(item));
        seen.insert(std::get<std::string>(item));
    }
    // The values t * 1000 + i are distinct because i < 1000, so 4 × 500 = 2000 unique texts means
    // none was lost or duplicated.
    EXPECT_EQ(seen.size(), 2000u);
}

}  // namespace
