#pragma once
// The body of a list reply (GET /frames, GET /trees) as the connection asks
// for it: "[", the items with their separators, "]". Items are made in parts
// on the render pool, the next part begun once the reader has begun taking
// the one before (when it fits without waiting; else once the reader asks
// for it): a list holds the part being sent and the part being made,
// whatever its length. Everything but the flags is touched on the
// connection's strand only.
//
// The lists of the process share one bound on the bytes they hold, given in
// turn: a list that finds no room waits behind those that came before it,
// and a list that has held parts for a turn while others wait gives back
// what its reader has not taken (to be made again when the reader gets to
// it), so that no reader, however slow, keeps the others waiting for long.

#include <utility>  // before Asio: its headers use std::exchange
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "server/channels.hpp"
#include "server/frame_jobs.hpp"
#include "server/http.hpp"
#include "server/runtime.hpp"

namespace server {

// A list reply up to this long is held until its end and sent whole, with its
// length (or as the failure it ends in); a longer one is sent as it is made.
inline constexpr std::size_t kHeldListBytes = 1 << 20;

// The bytes of list items held over all lists of the process: made and not
// yet wholly taken by their reply, or being made (counted at twice what the
// part may hold: drawing its frames holds their pixels and PNG bytes too). A
// list begins a part only when it fits under this (or nothing is held at
// all) and no list waits before it.
inline constexpr std::size_t kListBytesHeld = std::size_t{128} << 20;

// What the raster back end keeps between frames while lists hold bytes (at
// other times its own bound holds): lists reuse little of it, and the
// process's memory stays near the lists' bound.
inline constexpr std::size_t kListKeptRasterBytes = std::size_t{16} << 20;

// About the bytes of one part (at least one item): a list holds two parts.
inline constexpr std::size_t kListPartBytes = kListBytesHeld / 8;

// The most a reply takes of a list at a time, once it is sent as made: the
// rest of an item stays with the list, which may give it back.
inline constexpr std::size_t kListPieceBytes = std::size_t{64} << 10;

// How long a list keeps items it has made while other lists wait for room.
inline constexpr std::chrono::milliseconds kListTurn{2000};

// The next bytes of a list's body.
struct ListPiece {
    std::string bytes;
    bool end = false;                  // the body is complete
    std::optional<std::string> error;  // the list fails here (an item's error); nothing follows
    bool cut = false;                  // the list cannot go on (logged); nothing follows
};

class ListBudget;

class ListStream : public std::enable_shared_from_this<ListStream> {
public:
    using Step = std::variant<ListPiece, JobPanic>;

    // `gone`: the client's departure while the request is handled (may be none).
    ListStream(Runtime& runtime, boost::asio::any_io_executor strand, ListJob job, ClientGone gone);

    // The body's next bytes: of one item, at most `most` of them; then its
    // end; or the error or panic it fails with (after which there is none).
    boost::asio::awaitable<Step> next(std::size_t most);

    // The list's check (ListCheck) on the render pool: the error its parts
    // would end in, nothing, or a panic.
    using Checked = std::variant<std::optional<std::string>, JobPanic>;
    boost::asio::awaitable<Checked> check();

    // No further item is begun; the part under way ends early.
    void stop() {
        stop_.store(true, std::memory_order_relaxed);
        room_.notify();  // a part waiting for room need not wait
    }

    ~ListStream();

private:
    friend class ListBudget;
    using Clock = std::chrono::steady_clock;

    struct Made {
        std::string text;  // its first byte stands for the separator
        std::uint32_t frame = 0;
        std::uint64_t part = 0;
        Clock::time_point made;
    };
    // Where a reply that had taken part of an item goes on, once the item is made again.
    struct Resume {
        std::uint32_t frame = 0;
        std::size_t at = 0, size = 0;
        std::size_t hash = 0;
    };

    void begin_part(bool ahead = false);
    void make_ahead();
    static boost::asio::awaitable<void> make_part(std::shared_ptr<ListStream> self, bool ahead);
    static boost::asio::awaitable<void> watch_turns(std::shared_ptr<ListStream> self);
    void take_part(ListPart&& part, std::size_t reserved);
    // Gives back what the reader has not taken, when it has held it a turn.
    void yield_turn();
    void note_front();
    bool stopping() const {
        return stop_.load(std::memory_order_relaxed) || (gone_ && gone_->load(std::memory_order_relaxed));
    }

    Runtime& runtime_;
    boost::asio::any_io_executor strand_;
    ListJob job_;
    ClientGone gone_;
    std::atomic<bool> stop_{false};
    Notifier made_notice_;
    std::deque<Made> made_;
    std::size_t taken_ = 0;          // bytes of made_.front() given to the reply
    std::optional<Step> end_;        // what follows the items made
    std::size_t held_ = 0;           // bytes of made_, counted in the budget
    std::uint64_t parts_ = 0;        // parts made
    std::uint64_t begun_items_ = 0;  // items whose first byte the reply has taken
    std::size_t largest_ = 0;        // the largest item made
    std::optional<Resume> resume_;
    std::optional<std::uint32_t> rewind_to_;  // given back while a part was being made
    bool making_ = false;
    bool discard_ = false;  // the part being made follows items given back
    bool ended_ = false;
    bool slow_ = false;     // gave back its turn and has not kept up since: parts of one item, none made ahead
    bool enrolled_ = false;
    bool waiting_room_ = false;
    // When the oldest item held was made (steady clock, ns), read by the budget.
    std::atomic<std::int64_t> held_since_{kNothingHeld};
    static constexpr std::int64_t kNothingHeld = INT64_MAX;
    std::atomic<bool> granted_{false};
    Notifier room_;
};

// Holds a list for its reader (the request, then its reply): once the reader
// lets go, the list stops.
class ListReader {
public:
    explicit ListReader(std::shared_ptr<ListStream> stream) : stream_(std::move(stream)) {}
    ~ListReader() { stream_->stop(); }
    ListReader(const ListReader&) = delete;
    ListReader& operator=(const ListReader&) = delete;
    ListStream& operator*() const { return *stream_; }
    ListStream* operator->() const { return stream_.get(); }

private:
    std::shared_ptr<ListStream> stream_;
};

}  // namespace server
