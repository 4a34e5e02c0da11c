// A self-signed certificate for the loopback gateway, made at start.
#pragma once

#include <string>

namespace test_gateway {

struct SelfSignedCertificate {
    std::string certificate_pem;
    std::string private_key_pem;
    std::string sha256_hex;  // lower-case hex SHA-256 of the DER certificate
};

// EC P-256 key; subjectAltName IP 127.0.0.1, IP ::1 and DNS localhost; valid from a day ago for a year.
// Throws std::runtime_error when OpenSSL fails.
SelfSignedCertificate make_self_signed_certificate();

}  // namespace test_gateway
