// A codec reaching up into the socket layer: refused.
#include "net/socket.h"
