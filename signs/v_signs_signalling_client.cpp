#include "v_signs_signalling_client.h"
