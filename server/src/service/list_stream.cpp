#include "list_stream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace server {

ListStream::ListStream(Runtime& runtime, boost::asio::any_io_executor strand, ListJob job, ClientGone gone)
    : runtime_(runtime), strand_(std::move(strand)), job_(std::move(job)), gone_(std::move(gone)) {}

boost::asio::awaitable<ListStream::Step> ListStream::next() {
    begin_part();
    while (!ready_) co_await made_.wait();
    Step step = std::move(*ready_);
    ready_.reset();
    const auto* part = std::get_if<ListPart>(&step);
    if (!part || part->last || part->error) ended_ = true;
    begin_part();
    co_return step;
}

void ListStream::begin_part() {
    if (making_ || ready_ || ended_) return;
    making_ = true;
    boost::asio::co_spawn(strand_, make_part(shared_from_this()), boost::asio::detached);
}

boost::asio::awaitable<void> ListStream::make_part(std::shared_ptr<ListStream> self) {
    // The stream outlives the job: the job holds it.
    auto job = [self] {
        const ListStopping stopping = [s = self.get()] {
            return s->stop_.load(std::memory_order_relaxed) || (s->gone_ && s->gone_->load(std::memory_order_relaxed));
        };
        return self->job_(stopping);
    };
    auto outcome = co_await self->runtime_.render_job(std::move(job));
    self->making_ = false;
    if (auto* panic = std::get_if<JobPanic>(&outcome))
        self->ready_.emplace(std::in_place_type<JobPanic>, std::move(*panic));
    else
        self->ready_.emplace(std::in_place_type<ListPart>, std::move(std::get<0>(outcome)));
    self->made_.notify();
}

}  // namespace server
