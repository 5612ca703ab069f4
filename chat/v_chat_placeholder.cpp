#include <gloox/gloox.h>
