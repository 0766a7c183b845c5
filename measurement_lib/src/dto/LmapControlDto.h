#pragma once

namespace tervane::measurement_library {

// The LMAP control document of one run. It owns the task configurations made
// from it, so it must outlive every task of the run.
struct LmapControlDto {
};

}  // namespace tervane::measurement_library
