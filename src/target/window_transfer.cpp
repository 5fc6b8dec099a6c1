// The read of one storage window and the end of a dump file, shared by the
// window and the bank operations.
#include "target/window_transfer.h"

#include <cstdio>

#include "protocol/codes.h"
#include "protocol/protocol_fw.h"
#include "protocol/zolk_protocol.h"
#include "support/atomic_file.h"
#include "support/clock.h"
#include "support/logger.h"
#include "support/stop_request.h"

void ExplainRefusal(const ProtocolPacket& res, uint32_t cmd, const char* pRequest)
{
    if (res.cmdType != NACK || res.param[0] != cmd) {
        return;  // silence, a lost line or a wrong answer: said already
    }
    const uint32_t reason = res.param[1];
    const bool window = cmd == WRITE_CMD || cmd == READ_CMD;
    char unknown[32];
    const char* likely = unknown;
    if (reason == INVALID_CMD && window) {
        likely = "the window may lie beyond the end of the storage, or the board may have no such storage";
    } else if (reason == INVALID_CMD) {
        likely = "the firmware on the board may not offer it";
    } else if (reason == FAIL_CALC_CRC_CMD) {
        likely = "the command arrived damaged (its CRC did not match) - check the line";
    } else {
        std::snprintf(unknown, sizeof(unknown), "reason code 0x%X", reason);
    }
    LOG_HERE(LOG_ERROR, "The board refused %s (reason %s) - %s\n", pRequest, CodeName(reason), likely);
}

bool ReceiveWindow(ProtocolFW& protocol, ByteSink& sink, const char* pStorage, uint32_t address, uint32_t size,
                   const char* pWhat, bool* pCrcDiffered)
{
    const uint32_t cmd = READ_CMD;
    CommandWords words;
    words.pStorage = pStorage;
    words.address = address;
    words.size = size;
    ProtocolPacket packet = protocol.MakeCmdPacket(cmd, words);
    if (!protocol.SendCommand(&packet)) {
        return false;
    }
    // A read erases nothing: the board answers it at once.
    ProtocolPacket res;
    if (!protocol.RecvAnswer(cmd, &res, ZolkProtocol::AnswerBoundMs())) {
        char request[96];
        std::snprintf(request, sizeof(request), "the read of %u bytes at 0x%X of %s", size, address,
                      pStorage != nullptr ? pStorage : "(null)");
        ExplainRefusal(res, cmd, request);
        return false;
    }
    LOG_HERE(LOG_DETAIL, "Complete to send command - %s\n", pWhat);

    // The target reads the storage window before it sends the first chunk.
    SleepMs(500);

    if (!protocol.DumpProtocol(sink, cmd, size)) {
        if (pCrcDiffered != nullptr) {
            *pCrcDiffered = protocol.FinalCrcDiffered();
        }
        return false;
    }
    // The target finishes the window before it takes the next command.
    SleepMs(500);
    return true;
}

bool FinishDump(AtomicFile& out, bool received, uint64_t total, bool crcDiffered)
{
    if (received && out.Commit()) {
        LOG_HERE(LOG_DETAIL, "Complete to receive file - %s\n", out.Path().c_str());
        return true;
    }
    const AtomicFile::Kept kept = out.Abandon();
    if (kept.reported) {
        return false;
    }
    const char* pName = out.Path().c_str();
    const char* pHow = StopRequested() ? "stopped" : "failed";
    if (out.IsDevice()) {
        // What the device took of the buffered bytes is unknown.
        LOG_HERE(LOG_ERROR,
                 "Dump into %s %s - the device got an incomplete dump (of %llu bytes)\n", pName, pHow,
                 static_cast<unsigned long long>(total));
    } else if (kept.bytes == total) {
        // Every byte came; only the board's final answer did not confirm
        // them.
        LOG_HERE(LOG_ERROR,
                 "Dump into %s %s - all %llu bytes arrived, but %s; they are kept in %s\n", pName, pHow,
                 static_cast<unsigned long long>(total),
                 crcDiffered ? "their CRC did not match the board's" : "the board did not confirm them",
                 kept.path.c_str());
    } else if (kept.bytes == 0) {
        LOG_HERE(LOG_ERROR, "Dump into %s %s - no data kept, %s is as it was\n", pName,
                 pHow, pName);
    } else {
        LOG_HERE(LOG_ERROR, "Dump into %s %s - kept %llu of %llu bytes in %s (incomplete)\n",
                 pName, pHow, static_cast<unsigned long long>(kept.bytes), static_cast<unsigned long long>(total),
                 kept.path.c_str());
    }
    return false;
}
