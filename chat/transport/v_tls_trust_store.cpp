/*
 * Keeps one process-wide set of GnuTLS trust credentials, loaded from the CA file that caFilePath
 * picks, in a function-local static guarded by a mutex. credentials() reloads only when none are
 * held or the path has changed. It hands out shared ownership, so sessions that took the previous
 * set keep it until they drop it.
 */
#include "v_tls_trust_store.h"

#include <cstdlib>
#include <mutex>

namespace {

const char *const SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt";

struct Cache
{
    std::mutex mutex;
    std::string path;
    std::string summary;
    VTlsTrustStore::Credentials credentials;
    int loads = 0;
};

Cache &cache()
{
    static Cache instance;
    return instance;
}

VTlsTrustStore::Credentials load(const std::string &path, std::string &summary)
{
    gnutls_certificate_credentials_t raw = nullptr;
    if (gnutls_certificate_allocate_credentials(&raw) < 0) {
        summary = "cannot allocate TLS credentials";
        return nullptr;
    }
    VTlsTrustStore::Credentials credentials(raw, gnutls_certificate_free_credentials);
    // The result is the number of certificates read, or a negative GnuTLS error. The credentials
    // are returned either way, so an unreadable file gives an empty trust list, not null.
    const int count = gnutls_certificate_set_x509_trust_file(raw, path.c_str(), GNUTLS_X509_FMT_PEM);
    summary = count < 0 ? "no CA certificates from " + path + ": " + gnutls_strerror(count)
                        : std::to_string(count) + " CA certificates from " + path;
    return credentials;
}

} // namespace

std::string VTlsTrustStore::caFilePath()
{
    const char *const named = std::getenv("SSL_CERT_FILE");
    return named && *named ? std::string(named) : std::string(SYSTEM_BUNDLE);
}

VTlsTrustStore::Credentials VTlsTrustStore::credentials(std::string &summary)
{
    const std::string path = caFilePath();
    Cache &state = cache();
    const std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.credentials || state.path != path) {
        // Sessions still running on the previous file keep theirs alive through their own copy.
        state.credentials = load(path, state.summary);
        state.path = path;
        ++state.loads;
    }
    summary = state.summary;
    return state.credentials;
}

int VTlsTrustStore::loadCount()
{
    Cache &state = cache();
    const std::lock_guard<std::mutex> lock(state.mutex);
    return state.loads;
}
