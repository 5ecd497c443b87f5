// What TLS an endpoint asked for, as the parser reads it and the TLS layer
// takes it: a struct of the TLS layer's own, so that it needs nothing of the
// endpoints above it.
#pragma once

#include <string>

namespace tool {

// TLS on tcp: (a client) and listen: (a server), as written.
struct tls_options {
    bool on = false;
    std::string ca;          // tcp: the CAs to trust; empty: the system's
    std::string cert, key;   // tcp: a client certificate; listen: the server's own
    std::string servername;  // tcp: the name the certificate must carry; empty: HOST
    bool verify = true;      // tcp: check the server's certificate and name
    std::string clientca;    // listen: clients present a certificate signed by it
};

}  // namespace tool
