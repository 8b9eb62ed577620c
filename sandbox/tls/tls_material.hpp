// The sandbox's own certificate authority: a fresh key pair and self-signed CA certificate per
// sandbox, and a server certificate it signs for the given host names and 127.0.0.1. The key
// of the authority is never written anywhere; only its certificate is, so nothing but this
// sandbox's server can ever present a certificate it vouches for.
#pragma once

#include <string>
#include <vector>

#include "common/client_error.hpp"

namespace sandbox {

struct TlsMaterial {
    std::string ca_certificate_pem;
    std::string server_certificate_pem;
    std::string server_key_pem;
    // OpenSSL's subject-name hash of the CA, the file name ("<hash>.0") a CA directory uses.
    std::string ca_subject_hash;
};

common::Result<TlsMaterial> make_tls_material(const std::vector<std::string>& host_names);

}  // namespace sandbox
