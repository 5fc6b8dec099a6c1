// The protocol base through which the target operations drive either wire
// protocol: ProtocolFW (firmware, 24-byte packets) or ProtocolCB (boot ROM,
// 16-byte packets).
#pragma once

#include <cstdint>
#include <string>

#include "protocol/codes.h"
#include "protocol/packet.h"
#include "support/progress_bar.h"

class ByteSource;
class CSerialPort;
class ZOLKFile;

// How long the board may stay silent where it answers at once (a command's
// acknowledgement, the query data, chunk replies and headers, final answers,
// the boot ROM's answers), before the run gives up on it.
inline constexpr uint32_t kDefaultSilenceLimitMs = 10000;
// The acknowledgement of WRITE_CMD may come only after the board has erased
// the window: this many silence limits more per MiB of it, in proportion
// (30 s per MiB at the default limit), as flashing tools bound their erases.
inline constexpr uint32_t kEraseLimitsPerMiB = 3;
// How often in a row one chunk may be refused for its CRC before the
// transfer fails.
inline constexpr uint32_t kMaxChunkRetries = 16;
// Damaged input is dropped until the line has been quiet this long.
inline constexpr uint64_t kLineErrorSkipQuietMs = 100;

// The words a command carries besides its code and CRC: the storage window
// of a write or a dump, and for a write (or a boot image) the size and CRC of
// the bytes it sends.
struct CommandWords {
    const char* pStorage = nullptr;  // "eflash" or "snor"
    uint32_t address = 0;
    uint32_t size = 0;
    uint32_t crc = 0;
};

// The two protocols differ in their packet size (which also decides the
// words sent, received and dumped), in how a command packet is made and in
// how a file goes out; everything else is here, once. The target operations
// drive either protocol through the operations below, whose bodies are
// shared; each protocol supplies its command words and its data phase (the
// pure virtual members).
class ZolkProtocol {
public:
    ZolkProtocol(const ZolkProtocol&) = delete;
    ZolkProtocol& operator=(const ZolkProtocol&) = delete;

    bool SendCommand(const ProtocolPacket* pCmd);
    // Waits for one response into pRes (or an internal buffer) and checks it
    // against the command. A poll count above 0 waits as
    // CSerialPort::ReadDataTimeout does (the firmware ping); 0 waits at most
    // AnswerBoundMs() of silence.
    bool RecvResPacket(uint32_t cmd, ProtocolPacket* pRes, uint32_t pollCount);
    // The command packet of code with the words given (none for the codes
    // that carry none), its last word the packet CRC.
    ProtocolPacket MakeCmdPacket(uint32_t code, const CommandWords& words = {});
    // The command packet of a write of source's bytes (WRITE_CMD at the
    // storage address, or a boot image): their size and CRC.
    ProtocolPacket MakeSendCmdPacket(uint32_t code, const char* pStorage, uint32_t address, ByteSource& source);
    uint32_t GetPacketSize() const { return m_packetSize; }
    // Sends the file region [offset, offset + size) (size 0: to the end),
    // with a progress bar.
    bool SendFile(const char* pFileName, uint32_t offset, uint32_t size);
    // The firmware's answers also carry a CRC, compared with *pCrc when it is
    // given; a firmware that does not answer FW_PING is no error.
    bool CheckResPacket(const ProtocolPacket* pRes, uint32_t cmd, const uint32_t* pCrc);
    void DumpPacket(int level, const ProtocolPacket* pPacket);
    CSerialPort* GetSerial() const { return m_serial; }

    // Sends the file region, then reads the final answer and checks it
    // against the CRC of that same region.
    bool SendFileAndRecvRes(const char* pFileName, uint32_t cmd, uint32_t offset, uint32_t size);
    // Sends all bytes of the source (with a progress bar), then reads the
    // final answer and checks it against the source's CRC.
    bool SendFileAndRecvRes(ByteSource& source, uint32_t cmd);
    // Writes the code's name into text (at least 32 bytes) and returns text.
    static char* DefineToString(uint32_t code, char* text);

    // Reads size bytes of the board's answer unless the board stays silent
    // for boundMs (kWaitWithoutBound: until they come, the line is gone or a
    // stop is requested). A failure is printed: "No <what> for 10 s - the
    // board stopped answering", a line that is gone, damaged bytes; a stop
    // prints nothing. *pGot (may be null) gets the count.
    bool RecvWithin(void* pBuf, uint32_t size, uint64_t boundMs, const char* what, uint32_t* pGot = nullptr);
    // One response within boundMs of silence, checked against the command;
    // what names it in the message of a passed bound (null: "answer to
    // <command>").
    bool RecvAnswer(uint32_t cmd, ProtocolPacket* pRes, uint64_t boundMs, const char* what = nullptr);
    // The last wait of this object ended because the board stayed silent.
    bool WentSilent() const { return m_wentSilent; }
    // The last answer checked against a CRC carried another CRC.
    bool FinalCrcDiffered() const { return m_crcDiffered; }
    // The board refused a chunk of the last file sent (a refusal that is no
    // call to send it again, or one chunk refused too often): *pChunk gets
    // its number, counted from 0, and *pTaken the bytes the board took
    // before it. False when the last file sent met no such refusal.
    bool RefusedChunk(uint32_t* pChunk, uint32_t* pTaken) const;

    // The silence limit in ms, before the scale (tests shorten it).
    static void SetSilenceLimitMs(uint32_t ms);
    // --timeout-scale: every bound of a wait is multiplied by it (at least 1).
    static void SetTimeoutScale(uint32_t scale);
    // The bound of the answers the board gives at once: the silence limit
    // times the scale.
    static uint64_t AnswerBoundMs();
    // The bound of the acknowledgement of WRITE_CMD for a window of
    // windowBytes, which the board erases first: 10 s plus 30 s per MiB in
    // proportion (never less than the plain bound), times the scale, rounded
    // up to whole seconds (a tenth of the plain bound).
    static uint64_t EraseAnswerBoundMs(uint64_t windowBytes);
    // A wait of this bound is long enough to announce: more than twice the
    // bound of an answer the board gives at once.
    static bool IsLongWait(uint64_t boundMs);
    // "10 s", or "300 ms" for a bound that is no whole number of seconds.
    static const char* BoundText(uint64_t boundMs, char* text, uint32_t textSize);

protected:
    // The messages of the bodies both protocols share are tagged with the
    // class of the object (LOG_IN(m_className, ...): "[ProtocolFW::SendCommand:N] ");
    // those of the final answer of a sent file with this base class.
    static constexpr char kLogScope[] = "ZolkProtocol";

    // className names the protocol in the message tags ("ProtocolFW").
    ZolkProtocol(CSerialPort* serial, uint32_t packetSize, const char* className)
        : m_serial(serial), m_packetSize(packetSize), m_className(className)
    {
    }
    ~ZolkProtocol() = default;

    // Puts the words into code's command packet where this protocol carries
    // them (codes without words are left as they are).
    virtual void PlaceWords(uint32_t code, const CommandWords& words, ProtocolPacket* pPacket) = 0;
    // The data phase of a write: total bytes of the source, which stands at
    // its start; progress counts them.
    virtual bool SendRegion(ByteSource& source, uint32_t total, ProgressBar::Transfer& progress) = 0;

    // Sends all bytes of a source whose bytes were checked, with a progress
    // bar: the data phase of both SendFile and SendFileAndRecvRes.
    bool SendFile(ByteSource& source);

    bool IsFirmware() const { return m_packetSize == kFwPacketSize; }

    // How one read of the board's answer, bounded by boundMs of silence,
    // ended.
    enum class PhaseRead {
        kComplete,  // all bytes arrived
        kSilent,    // the board sent nothing for the bound
        kGone,      // the line is gone (hang-up, I/O error, port closed)
        kDamaged,   // a line error damaged the bytes; the line still works
        kStopped,   // a stop was requested (print nothing)
        kFailed,    // the port failed for good (it printed why)
    };
    // The words of the messages that end a phase read: "No <what> for 10 s -
    // the board stopped answering" and "Serial line is gone - waiting for the
    // <what>".
    struct PhaseWords {
        const char* what;
        // A damaged read ends the exchange: "Damaged <what> - a line error
        // (...)". Otherwise the caller asks for the bytes again, silently.
        bool damageEnds = false;
        // The silence message says how many of the bytes came.
        bool countCame = false;
        // Not 0: the silence message names the header (fewer bytes than
        // this came) or the data of <what>.
        uint32_t headerSize = 0;
    };
    // One read of the board's answer, bounded by boundMs of silence. Prints
    // what ended it; damaged input has been dropped. pGot (may be null)
    // receives the count that arrived.
    PhaseRead ReadPhase(void* pBuf, uint32_t size, uint64_t boundMs, const PhaseWords& words,
                        uint32_t* pGot = nullptr);
    // Prints why a write to the board failed: nothing after a stop, "Serial
    // line is gone - <doing>" for a line that is gone, "Serial port failed -
    // <doing>" for a port that failed for good, and shortText for a write
    // that did not take all the bytes. Both texts are formats of the byte the
    // transfer stood at and its total ("... at byte %u of %u").
    void ReportWriteFailure(const char* doing, const char* shortText, uint32_t at, uint32_t total);
    // The answer that ends a transfer, within the answer bound, checked
    // against the command and the CRC of the bytes moved.
    bool RecvFinalAnswer(uint32_t cmd, const char* what, uint32_t crc);
    // Decodes the received answer into pRes and checks it against cmd.
    bool TakeAnswer(const uint8_t* wire, uint32_t cmd, ProtocolPacket* pRes);
    // Prints "No <what> for <bound> - the board stopped answering<detail>".
    void ReportSilence(const char* what, uint64_t boundMs, const char* detail = "") const;
    // The line cannot carry anything any more (gone, failing for good, or a
    // stop was requested).
    bool LineLost() const;
    // SendRegion: the board refused the chunk that starts at byte taken.
    void NoteRefusedChunk(uint32_t taken)
    {
        m_chunkRefused = true;
        m_refusedAt = taken;
    }

private:
    // RecvResPacket and RecvAnswer: a poll count above 0 waits as
    // ReadDataTimeout does, 0 at most boundMs of silence.
    bool ReceiveAnswer(uint32_t cmd, ProtocolPacket* pRes, uint64_t boundMs, uint32_t pollCount, const char* what);
    PhaseRead ReadInPhase(void* pBuf, uint32_t size, uint64_t boundMs, uint32_t* pGot);
    void ReportPhase(PhaseRead r, const PhaseWords& words, uint64_t boundMs, uint32_t got, uint32_t size) const;
    // Takes in and drops what is left of damaged input, so that the next
    // answer is read from its start.
    void SkipDamagedInput();

    CSerialPort* m_serial;
    uint32_t m_packetSize;
    const char* m_className;
    bool m_wentSilent = false;
    bool m_crcDiffered = false;
    bool m_chunkRefused = false;
    uint32_t m_refusedAt = 0;
};

// Checks, before anything is sent, that the open file holds the whole region
// [offset, offset + size) (size 0: from offset to the end, which must then
// hold at least one byte) and that it fits the 32-bit words of the wire.
// Prints a clear message and returns false otherwise.
bool CheckFileRegion(const ZOLKFile& file, uint64_t offset, uint64_t size);
// The same for a named file, opened into file (which must be closed) first.
bool CheckFileRegion(const char* pFileName, uint64_t offset, uint64_t size, ZOLKFile& file);
