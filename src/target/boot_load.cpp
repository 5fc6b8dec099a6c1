// Firmware boot load: the HSM image and the ZOLK firmware through the boot ROM.
#include <filesystem>

#include "protocol/codes.h"
#include "protocol/protocol_cb.h"
#include "support/clock.h"
#include "support/event_stream.h"
#include "support/logger.h"
#include "support/stop_request.h"
#include "target/file_check.h"
#include "target/zolk_qex.h"
#include "transport/serial_port.h"

namespace {

// A boot ROM that refuses the images this often in a row will not take them:
// the files are wrong, and sending them again only wastes the user's time.
constexpr int kMaxImageAttempts = 3;
// The pause after the start answer, and the quiet time that ends it: the
// boot ROM's banner can come in pieces, late (a slow adapter, a loaded
// machine), and a piece still on its way would be read as the answer to the
// HSM image's announcement. The pause is as long as before when the banner
// came at once.
constexpr uint32_t kStartSettleMs = 500;
constexpr uint32_t kBannerQuietMs = 100;

// Why the boot load cannot go on when the port cannot carry anything any
// more; a stop prints nothing (the run reports it).
void ReportLostLine(const CSerialPort& serial)
{
    if (StopRequested() || !serial.IsOpen()) {
        return;  // a closed port printed why
    }
    if (serial.IsGone()) {
        LOG_HERE(LOG_ERROR, "The serial device is gone - boot load stopped\n");
    } else {
        LOG_HERE(LOG_ERROR, "The serial port keeps failing (%s) - boot load stopped\n",
                 serial.LastErrorText().c_str());
    }
}

// The event lines show one progress over both images, not 0 to 100 % twice
// under one step.
class BootProgressSpan {
public:
    explicit BootProgressSpan(const char* zolkFile) : m_zolkSize(FileSize(zolkFile)) {}
    ~BootProgressSpan() { EventStream::Get().ProgressSpan(0, 0); }
    void Hsm() const { EventStream::Get().ProgressSpan(0, kHsmImageSize + m_zolkSize); }
    void Zolk() const { EventStream::Get().ProgressSpan(kHsmImageSize, kHsmImageSize + m_zolkSize); }

private:
    static uint64_t FileSize(const char* path)
    {
        std::error_code ec;
        const uintmax_t size = path != nullptr ? std::filesystem::file_size(path, ec) : 0;
        return ec ? 0 : static_cast<uint64_t>(size);
    }
    uint64_t m_zolkSize;
};

}  // namespace

bool ZOLK_QEX::LoadZolkFW(const char* pHsmSource, const char* pZolkFile)
{
    ProtocolCB protocol(m_serial);

    if (pHsmSource == nullptr || pZolkFile == nullptr) {
        LOG_HERE(LOG_ERROR, "[Error] %s == NULL\n", pHsmSource == nullptr ? "pHsmSource" : "pZolkFile");
        return false;
    }
    if (m_serial == nullptr) {
        LOG_HERE(LOG_ERROR, "[ERROR] m_serial == NULL\n");
        return false;
    }

    const BootProgressSpan span(pZolkFile);
    int failedAttempts = 0;
    bool wentSilent = false;
    bool loaded = false;
    while (!loaded) {
        // The user may need to reset the board: the handshake is retried
        // without limit while the line is there. After the board stopped
        // answering in an image, one round of the handshake tells a board
        // that was reset from one that is gone quiet for good.
        while (!protocol.StartQEXZOLK()) {
            if (!m_serial->IsUsable()) {
                ReportLostLine(*m_serial);
                return false;
            }
            if (wentSilent) {
                LOG_HERE(LOG_ERROR,
                         "The boot ROM does not answer any more - boot load stopped\n");
                return false;
            }
            SleepMs(100);
        }
        LOG_HERE(LOG_INFO, "Complete to send start msg\n");
        SleepMs(kStartSettleMs - kBannerQuietMs);
        protocol.DropBootRomText(kBannerQuietMs);
        m_serial->SetCommunicationTimeouts(100, 100, 100, 100, 100);

        span.Hsm();
        loaded = WriteFile(nullptr, 0, pHsmSource, kHsmImageOffset, kHsmImageSize, RECEIVE_HSM_CMD,
                           &protocol);
        if (loaded) {
            LOG_HERE(LOG_INFO, "Complete to send hsm\n");
            SleepMs(500);

            // The whole firmware file.
            span.Zolk();
            loaded = WriteFile(nullptr, 0, pZolkFile, 0, 0, RECEIVE_ZOLK_CMD, &protocol);
        }
        if (!loaded) {
            if (!m_serial->IsUsable()) {
                ReportLostLine(*m_serial);
                return false;
            }
            wentSilent = protocol.WentSilent();
            ++failedAttempts;
            if (failedAttempts >= kMaxImageAttempts) {
                LOG_HERE(LOG_ERROR,
                         "Boot ROM refused the images %d times - check the HSM and ZOLK files\n",
                         failedAttempts);
                return false;
            }
        }
    }
    LOG_HERE(LOG_INFO, "Complete to send zolk\n");
    LOG_HERE(LOG_SUCCESS, "Complete to load ZOLK F/W\n");
    return true;
}
