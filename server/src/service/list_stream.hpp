#pragma once
// The parts of a list reply (GET /frames, GET /trees) as the connection asks
// for them. Each part is made on the render pool, one at a time, and the
// next one is begun as soon as one is taken: the list holds the part being
// sent and the part being made, whatever its length. Everything but the stop
// flag is touched on the connection's strand only.

#include <utility>  // before Asio: its headers use std::exchange
#include <atomic>
#include <memory>
#include <optional>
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

// The bytes of list parts held over all lists of the process: made and not
// yet sent, or being made (counted at the size of the list's part before;
// a first part at an eighth of this, or the mean part if larger). A list
// begins a part only while the parts held stay under this, or when none is
// held at all; the others wait for room, so that many lists, their readers
// stalled or slow, hold about this much between them (at most a few first
// parts more) whatever their number.
inline constexpr std::size_t kListBytesHeld = std::size_t{128} << 20;

class ListBudget;

class ListStream : public std::enable_shared_from_this<ListStream> {
public:
    using Step = std::variant<ListPart, JobPanic>;

    // `gone`: the client's departure while the request is handled (may be none).
    ListStream(Runtime& runtime, boost::asio::any_io_executor strand, ListJob job, ClientGone gone);

    // The next part: items, a last part, an error or a panic (after which
    // there is none). Begins making the one after it.
    boost::asio::awaitable<Step> next();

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
    void begin_part();
    static boost::asio::awaitable<void> make_part(std::shared_ptr<ListStream> self);
    bool stopping() const {
        return stop_.load(std::memory_order_relaxed) || (gone_ && gone_->load(std::memory_order_relaxed));
    }

    Runtime& runtime_;
    boost::asio::any_io_executor strand_;
    ListJob job_;
    ClientGone gone_;
    std::atomic<bool> stop_{false};
    Notifier made_;
    std::optional<Step> ready_;
    bool making_ = false;
    bool ended_ = false;
    // Bytes this list holds in the budget: the part being made (or ready),
    // and the part its reader has taken and is sending.
    std::size_t making_bytes_ = 0;
    std::size_t out_bytes_ = 0;
    std::size_t last_part_bytes_ = 0;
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
