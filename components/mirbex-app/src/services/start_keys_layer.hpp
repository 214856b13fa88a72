#pragma once
// The layer that holds every request but GET /health until the keys a new
// installation's start made are on the disk: the data key, under which
// whatever a request stores is sealed, and the session secret, which signs
// its tokens. The server writes the data key before it serves (anything may
// be sealed with it, not only by requests), so only the secret's write is
// ever still running here: it begins once the server serves (its sync never
// holds up the first answer). A request that comes before waits for them,
// and one after a failed write is refused with 503 and the write's error
// (a key that is not on the disk is never used). Once both are done a
// request costs two loads.

#include <memory>

#include "mirbex/common/async/durable_write.hpp"
#include "mirbex/http/router.hpp"

namespace mirbex::app {

http::Layer start_keys_layer(std::shared_ptr<common::async::DurableWrite> data_key_saved,
                             std::shared_ptr<common::async::DurableWrite> secret_saved);

}  // namespace mirbex::app
