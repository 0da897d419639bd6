// TLS client behind the Stream interface.
//
// The peer's certificate is checked against the system's trusted roots (the
// usual SSL_CERT_FILE and SSL_CERT_DIR variables are honoured) and must name
// `server_name`; TLS 1.2 is the lowest version accepted.
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "core/error.h"
#include "ws/stream.h"

namespace quendo::net {

// Connects to host:port and completes the TLS handshake before `deadline`.
// `server_name` is sent as SNI and checked against the certificate; an
// address literal is checked against the certificate's IP addresses instead.
// A stop ends it with kErrClosed.
Result<std::unique_ptr<Stream>> DialTls(const std::string& host, const std::string& port,
                                        const std::string& server_name, Deadline deadline,
                                        std::stop_token stop = {});

}  // namespace quendo::net
