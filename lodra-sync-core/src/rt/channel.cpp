#include "lodra/core/rt/channel.hpp"

namespace lodra::rt::detail {

void ChannelCore::on_pushed() {
    WaiterPtr w;
    std::optional<WakeSignal> b;
    {
        std::lock_guard lk(mutex);
        w = receiver_waiting.pop();
        b = bell;
    }
    resume(std::move(w));
    if (b) b->notify();
}

void ChannelCore::on_popped() {
    std::vector<WaiterPtr> ws;
    {
        std::lock_guard lk(mutex);
        // Every waiting sender retries: a woken sender that was cancelled meanwhile then cannot
        // strand the others.
        ws = senders_waiting.take_all();
    }
    resume_all(std::move(ws));
}

void ChannelCore::drop_sender() {
    {
        std::lock_guard lk(mutex);
        if (--senders != 0) return;
    }
    on_pushed();  // the receiver learns of the close the same way
}

void ChannelCore::drop_receiver() {
    std::vector<WaiterPtr> ws;
    {
        std::lock_guard lk(mutex);
        receiver_alive = false;
        ws = senders_waiting.take_all();
    }
    resume_all(std::move(ws));
}

}  // namespace lodra::rt::detail
