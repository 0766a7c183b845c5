/* The header is plain C: it compiles here as C11, layout checks included. */
#include "zept_client.h"

size_t zept_client_double_config_size(void);

size_t zept_client_double_config_size(void) { return sizeof(zept_client_config_t); }
