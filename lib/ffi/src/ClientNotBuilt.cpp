// The flat interface of a build without the speed-test client: no client can
// be created, so nothing ever runs.

#include "zept_client.h"

extern "C" int32_t zept_client_init(const zept_client_config_t*, zept_client_t**) { return -1; }

extern "C" int32_t zept_client_run(zept_client_t*, zept_client_progress_callback_t, zept_client_result_callback_t,
                                   zept_client_error_callback_t) {
    return -1;
}

extern "C" void zept_client_free(zept_client_t*) {}
