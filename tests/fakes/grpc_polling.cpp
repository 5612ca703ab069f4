#include "grpc_polling.h"

#include <grpc/grpc.h>

#include <cstdlib>

bool pollGrpcConnectionsOnlyForTheirCalls()
{
    if (grpc_is_initialized())
        return false;
    return ::setenv("GRPC_POLL_STRATEGY", "poll", 1) == 0;
}
