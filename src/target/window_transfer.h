// What the window and bank operations of the target controller share: the
// read of one storage window into a sink, and the end of a dump file.
#pragma once

#include <cstdint>

class AtomicFile;
class ByteSink;
class ProtocolFW;
struct ProtocolPacket;

// When res is the board's refusal (NACK) of cmd, prints one line on what was
// refused (pRequest: "the write of 4096 bytes at 0x0 of snor")
// and the likely reason, which the packet dump before it does not say.
void ExplainRefusal(const ProtocolPacket& res, uint32_t cmd, const char* pRequest);

// READ_CMD for the storage window, its acknowledgement and the data phase
// into the sink. pWhat names where the data goes, for the message.
// *pCrcDiffered (may be null) is set when the data arrived and only the
// board's final CRC did not match it.
bool ReceiveWindow(ProtocolFW& protocol, ByteSink& sink, const char* pStorage, uint32_t address, uint32_t size,
                   const char* pWhat, bool* pCrcDiffered = nullptr);

// The dump file appears whole or not at all: a dump that arrived whole
// replaces the file at the dump path; any other end leaves that file as it
// was and says what was kept of the total (crcDiffered: all of it came, but
// the board's final CRC did not match).
bool FinishDump(AtomicFile& out, bool received, uint64_t total, bool crcDiffered = false);
