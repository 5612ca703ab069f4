#include "v_signs_login_client.h"
