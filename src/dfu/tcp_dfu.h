#pragma once
// A firmware update over a QueltClient's TCP link (MCU mode).
//
// tcp_start_dfu_body resolves as soon as the update is under way; the update
// itself runs detached on the caller's runtime and reports through the state
// and progress callbacks. Refusals come before anything is sent: a path that
// is no regular file (load_dfu_file's texts, before the one-update guard is
// taken), another update running ("DFU already in progress"), no connection
// ("No active connection"), a missing file ("OTA file does not exist: {path}")
// or an image that cannot be loaded (load_dfu_file's texts). The caller
// raises them as "DFU failed: {}".
//
// The update's answers come from a parser of its own fed with the link's
// chunks. That parser only publishes: the client's own receive task already
// hands every message to the signal pipeline, so a stream running during an
// update is not handled twice. The update's receive task ends with the update.

#include <string>

#include <asio.hpp>

#include "async/ticket_mutex.h"
#include "base/expected.h"
#include "utils/tcp_client.h"

namespace quelt::dfu {

asio::awaitable<base::Expected<void, std::string>> tcp_start_dfu_body(utils::TcpClientHandle client,
                                                                      async::TicketMutex::Ticket place,
                                                                      std::string ota_path);

}  // namespace quelt::dfu
