#pragma once
#include <memory>

#include "net/http.h"

namespace tarn::net {
class ServerTls;
}

namespace tarn::server {

// "/v1/tls": whether the coordinator speaks TLS and the fingerprint of the certificate in use,
// for clients to pin. Public: it needs no token. `tls` is null when TLS is off.
net::Handler tlsInfo(std::shared_ptr<const net::ServerTls> tls);

}  // namespace tarn::server
