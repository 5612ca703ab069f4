// The body of the token service's answer to a sign-in or a refresh, as the token client reads
// it. A response counts as valid only with both tokens and both expiry times.
#include "fuzz_check.h"
#include "v_signs_login_client.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (nestedDeeperThanShown(data, size))
        return 0;
    const VSignsLoginClient::TokenResponse response =
        VSignsLoginClient::parseTokenResponse(QByteArray(reinterpret_cast<const char *>(data), int(size)));
    if (response.status == VSignsLoginClient::TokenResponse::Valid) {
        fuzzCheck(!response.accessToken.isEmpty() && !response.refreshToken.isEmpty(), "valid: both tokens");
        fuzzCheck(response.accessExpires > 0 && response.refreshExpires > 0, "valid: both expiry times");
    }
    return 0;
}
