#include "openssl_exit_cleanup.h"

#include <openssl/crypto.h>

namespace {

bool skipped = false;

// Only the first initialisation of OpenSSL decides whether its exit handler is registered: this
// runs before the program's static initialisers of default priority.
__attribute__((constructor(101))) void skipOpensslCleanupAtExit()
{
    skipped = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
}

} // namespace

bool opensslCleanupAtExitSkipped()
{
    return skipped;
}
