// Cancellation contexts. A context is a std::stop_source: request_stop() is safe from
// any thread and any number of times, and only the first call has an effect. Tasks
// watch the matching std::stop_token.
#pragma once

#include <functional>
#include <stop_token>

namespace kestrova {

using CancelFunc = std::function<void()>;

struct Context {
    std::stop_source source;
    std::stop_token token() const { return source.get_token(); }
    bool cancelled() const { return source.stop_requested(); }
    void cancel() { source.request_stop(); }
    CancelFunc cancelFunc() {
        auto src = source;  // stop_source is a shared handle; the copy outlives us safely
        return [src]() mutable { src.request_stop(); };
    }
};

}  // namespace kestrova
