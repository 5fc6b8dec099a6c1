// The target controller: every operation of a run on the target chip.
#pragma once

#include <cstdint>
#include <vector>

#include "target/build_form.h"
#include "target/chip_info.h"

class ByteSource;
class CSerialPort;
class ZolkProtocol;
class ProtocolFW;
struct ProtocolPacket;

class ZOLK_QEX {
    static constexpr char kLogScope[] = "ZOLK_QEX";  // LOG_HERE's tags

public:
    ZOLK_QEX(CSerialPort* serial, const BuildForm& form);

    bool PingFW();
    bool InfoStorage();
    bool GetChipInfo();
    // The boot load: the HSM image (kHsmImageSize bytes at kHsmImageOffset
    // of pHsmSource), then the whole ZOLK firmware file, through the boot ROM.
    bool LoadZolkFW(const char* pHsmSource, const char* pZolkFile);
    // Sends the file region [offset, offset + size) (size 0: to the end of
    // the file) with the command: a firmware write into storage at address,
    // or a boot ROM image (no storage).
    bool WriteFile(const char* pStorage, uint32_t address, const char* pFileName, uint64_t offset, uint64_t size,
                   uint32_t cmd, ZolkProtocol* pProtocol);
    bool LowformatCommand();

    // A firmware write of the file region [offset, offset + size) (size 0:
    // to the end of the file) into storage at address, kept as a step of the
    // run's record, then with verify its read-back. The region is checked
    // against the file first; pFileName opens the file.
    bool WriteFileRegion(const char* pStorage, uint32_t address, const char* pFileName, uint64_t offset,
                         uint64_t size, bool verify, ZolkProtocol* pProtocol);
    // The same for all bytes of a source (a piece of an image). *pWritten
    // (may be null) is set when the write took, to tell a failed verify
    // from a failed write.
    bool WriteSource(const char* pStorage, uint32_t address, ByteSource& source, bool verify,
                     ZolkProtocol* pProtocol, bool* pWritten = nullptr);
    // Reads storage at address back and compares it with the source's bytes;
    // nothing is written. Kept as a verify step of the run's record.
    bool VerifySource(const char* pStorage, uint32_t address, ByteSource& source);
    // The same with the file region (offset, size as for WriteFileRegion).
    bool VerifyFileRegion(const char* pStorage, uint32_t address, const char* pFileName, uint64_t offset,
                          uint64_t size);
    // A raw file over the eflash and snor parts of a bank (its head into
    // eflash, the rest into snor), each part with its verify; with compareOnly
    // nothing is written and each part is only read back and compared.
    bool WriteBank(uint32_t bank, const char* pFileName, bool verify, ZolkProtocol* pProtocol,
                   bool compareOnly = false);
    // The storage window into a new file at pFileName (whole or not at all).
    bool DumpWindow(const char* pStorage, uint32_t address, uint32_t size, const char* pFileName);
    // The storage window into memory (no step of the run's record): what a
    // board holds before anything is written to it.
    bool ReadWindow(const char* pStorage, uint32_t address, uint32_t size, std::vector<uint8_t>* pBytes);
    // The eflash and snor parts of a bank into one new file.
    bool DumpBank(uint32_t bank, const char* pFileName);

    // The parts of a bank the bank table gives for the chip; false (printed)
    // when it has none, or when the chip information was not read.
    bool BankParts(uint32_t bank, BankInfo* pBank) const;

    void PrintStorageOption(const char* pStorage, uint64_t address, uint64_t size);
    void PrintBankInfo(uint32_t bank, const BankInfo* pBankInfo);

    const ChipInfo& GetChipInfoRecord() const { return m_chipInfo; }
    // The last query failed because the line is gone or failing, a stop was
    // requested, or the board stayed silent past its bound: the run cannot
    // go on. A refused query leaves this false.
    bool LineFailed() const { return m_lineFailed; }

private:
    // The firmware write (or boot image) of source's bytes into storage at
    // address: the command, its answer, the data and the final answer.
    bool SendSource(const char* pStorage, uint32_t address, ByteSource& source, uint32_t cmd,
                    ZolkProtocol* pProtocol);
    // A write step of the record: source null when its region was refused
    // before anything was sent. With verify, the read-back follows; after a
    // failed write it is recorded as not done.
    bool WriteStep(const char* pStorage, uint32_t address, uint64_t size, ByteSource* pSource, bool verify,
                   ZolkProtocol* pProtocol, bool* pWritten = nullptr);
    // Sends the query and takes its answer into *pRes; what names the data
    // in the message of a passed bound. A failure records whether the line
    // was the cause.
    bool StartQuery(ProtocolFW& protocol, uint32_t code, const char* what, ProtocolPacket* pRes);
    // Records, after a failed query, whether the line was the cause.
    bool FailedQuery(const ZolkProtocol& protocol);

    CSerialPort* m_serial;
    ChipInfo m_chipInfo;
    BuildForm m_form;
    bool m_lineFailed = false;
    // GetChipInfo stored what the board reported. Until then the bank of a
    // bank operation cannot be looked up.
    bool m_chipInfoKnown = false;
};
