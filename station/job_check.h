// The job checked at start by zolk_qex itself (--check): a mistake in the
// job file or its images is refused before any board is flashed, with the
// message zolk_qex gives, instead of failing every board after it.
#pragma once

#include <string>

#include "station_file.h"

// Runs zolk_qex --check on the station's job and boot images. False with
// zolk_qex's own message (or why it could not run) otherwise.
bool CheckJobWithZolkQex(const StationConfig& config, std::string* pError);
