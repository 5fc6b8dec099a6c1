// qex_sim's options and its server: the simulated board behind a
// pseudo-terminal, as a host sees a board on a serial port.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim_board.h"
#include "sim_line.h"

struct SimOptions {
    SimConfig board;
    bool lineRate = false;  // pace bytes at the line speed in force
    bool once = false;      // end after the first host has closed the line
    uint32_t replyLatencyMs = 0;  // hold every reply back this long, as a USB adapter's latency timer does
    std::string link;       // symbolic link to the pseudo-terminal, if set
    std::string trace;      // JSON-lines trace file, if set
    // Control FIFO: one command per line (remove, insert, insert-running,
    // vanish, fault NAME [VALUE], fault clear), so that tests and demos can
    // play the operator who takes boards out and puts fresh ones in.
    std::string control;
    bool noBoard = false;   // start with no board in: the line stays silent until insert
};

enum class SimParse { Ok, Help, Error };

// Parses qex_sim's command line. On Error, *error holds the message.
SimParse ParseSimOptions(int argc, char** argv, SimOptions* options, std::string* error);
// The --help text.
std::string SimUsage();

class SimServer {
public:
    explicit SimServer(const SimOptions& options);
    ~SimServer();
    SimServer(const SimServer&) = delete;
    SimServer& operator=(const SimServer&) = delete;

    // Creates the pseudo-terminal (raw, no echo), the link, the trace and the
    // board's storage.
    bool Open(std::string* error);
    // Path of the host side, for example /dev/pts/5.
    const std::string& SlavePath() const { return m_slavePath; }
    // Serves hosts until Stop, the end of the first host with --once, or a
    // hang-up fault. Returns the process exit code (0).
    int Run();
    // Ends Run from any thread or from a signal handler.
    void Stop();
    // Takes the board out, or puts a fresh one in when none is in; safe in a
    // signal handler (SIGUSR1).
    void ToggleBoard();
    // One command of the control FIFO; false with the reason for one that is
    // not known. A vanish ends Run.
    bool Control(const std::string& line, std::string* error);

    SimBoard& Board() { return *m_board; }

private:
    // What one turn of the loop waits for.
    struct LineWait {
        short events = 0;       // POLLIN / POLLOUT on the line
        double timeoutMs = -1;  // -1: no timed event
        size_t txAllow = 0;     // bytes the board may send now
        uint32_t paceBaud = 0;  // the line speed with --line-rate, else 0
    };
    enum class PollResult { Ready, Again, End };
    enum class ReadResult { Data, Nothing, Gone, Failed };

    // One turn: the board's output queued, a wait on the line, bytes moved
    // each way and the board's timed work. False: the run is over.
    bool Turn();
    // Queues what the board sent; false once the board hung up.
    bool TakeBoardOutput();
    uint32_t LineBaud() const;
    LineWait PlanWait(double now);
    PollResult PollLine(const LineWait& wait, short* revents);
    // Reads what the host sent, up to room bytes, and queues it for the line.
    ReadResult ReadFromHost(size_t room);
    // Bytes the host wrote that wait in the terminal to be read.
    size_t WaitingInTerminal() const;
    // Gives the board what the line has carried by now (all that is queued
    // with all).
    void HandOnReceived(double now, bool all = false);
    // The line has no host: waits a little for one. False: the run is over.
    bool IdleWithoutHost();
    // The host closed the line: what was on its way is dropped. False when
    // the run ends with the first host (--once).
    bool HostGone();
    // False: the run is over.
    bool WriteToHost(const LineWait& wait);
    void CloseMaster();
    // The control FIFO: created (or an existing FIFO taken), kept open for
    // reading and, so that writers coming and going never end it, for
    // writing too.
    bool OpenControl(std::string* error);
    // Reads what the FIFO holds and runs every whole line; false once a
    // command ended the run.
    bool ReadControl();
    // What the stop pipe held: false for a stop.
    bool ReadStopPipe();
    void RemoveBoard(const char* why);
    bool InsertBoard(bool firmwareRunning, std::string* error);

    SimOptions m_options;
    std::unique_ptr<SimTrace> m_trace;
    std::unique_ptr<SimBoard> m_board;
    SimReceiveQueue m_receive;
    size_t m_rxWaiting = 0;       // bytes known to wait in the terminal
    double m_rxWaitingSince = 0;  // since this time (a read that found them)
    SimSendQueue m_send;
    std::vector<uint8_t> m_buf;
    bool m_connected = false;
    int m_master = -1;
    int m_stopPipe[2] = {-1, -1};
    std::string m_slavePath;
    bool m_linkMade = false;
    bool m_boardIn = true;    // a board is on the line; else nothing answers
    bool m_vanish = false;    // the adapter goes away: the run ends
    int m_control = -1;       // read end of the control FIFO
    int m_controlKeep = -1;   // our own write end: no end of file when writers close
    bool m_controlMade = false;
    std::string m_controlLine;  // a command line not yet ended
};
