#pragma once

#include <gnutls/gnutls.h>

#include <memory>
#include <string>

// The CA certificates that servers' certificates are checked against, as GnuTLS credentials
// shared by every TLS session of the process. Parsing a bundle costs megabytes (the system's
// holds over a hundred CAs), so it is loaded once and again only when another file is named.
// Any thread.
class VTlsTrustStore
{
public:
    using Credentials = std::shared_ptr<gnutls_certificate_credentials_st>;

    // The file named by SSL_CERT_FILE when set, else the system bundle: the usual convention of
    // TLS libraries, which also lets tests trust their own CA.
    static std::string caFilePath();

    // Credentials with the CAs of caFilePath(). summary says how many were loaded from where,
    // or why none were (then every certificate fails its check). Null only when GnuTLS cannot
    // allocate them.
    static Credentials credentials(std::string &summary);

    // How often a CA file has been parsed in this process.
    static int loadCount();
};
