/*
 * In test builds, ZOLK_TEST_SILENCE_MS can lower the protocol's silence limit; values outside 1 to
 * the default are ignored.
 */
#include <cstdint>
#include <cstdlib>

#include "protocol/zolk_protocol.h"
#include "run/run.h"

void ApplyTestHooks()
{
#ifdef ZOLK_TEST_HOOKS
    if (const char* ms = std::getenv("ZOLK_TEST_SILENCE_MS")) {
        const long value = std::strtol(ms, nullptr, 10);
        if (value > 0 && value <= kDefaultSilenceLimitMs) {
            ZolkProtocol::SetSilenceLimitMs(static_cast<uint32_t>(value));
        }
    }
#endif
}
