#pragma once
// The acceptor thread of a blocking loopback stand-in (the scripted server,
// the TLS front): one worker thread per connection.

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace mirbex::http::testing {

// Accepts connections on the non-blocking `listen_fd` until `stopping` is
// set or the socket fails. Each one is accepted under `mutex`, the lock the
// stand-in's settled() holds while it looks at the queue, and `accepted`
// (called under it with the connection's descriptor) counts it and starts
// its worker: a connection is either still queued or counted, never
// neither. Before each accept the workers named in `ended` (by the workers
// themselves, under `mutex`) are joined with no lock held: a stand-in of
// many thousand connections keeps neither their threads nor their
// descriptors.
void accept_under_lock(int listen_fd, const std::atomic<bool>& stopping, std::mutex& mutex,
                       std::vector<std::thread>& workers, std::vector<std::thread::id>& ended,
                       const std::function<std::thread(int fd)>& accepted);

}  // namespace mirbex::http::testing
