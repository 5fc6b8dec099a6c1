// The steps of one run with explicit values: made from the command line or
// from a job file, checked before the port opens (and against the chip's
// storage once it is known), then run in order on the board.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "run/job_file.h"
#include "image/image.h"
#include "run/zolk_args.h"
#include "target/file_check.h"

class ProtocolFW;
class ZOLK_QEX;

struct PlannedStep {
    JobStep step;
    // The write or verify file is an image with addresses: its pieces, at
    // their offsets in the step's storage (the image's addresses less the
    // image base), are what the step writes or compares.
    bool image = false;
    ImageFormat format = ImageFormat::Bin;
    std::vector<ImagePiece> pieces;
};

struct RunPlan {
    bool fromJob = false;
    std::vector<PlannedStep> steps;
};

// The files the command line names, for the checks of target/file_check.h.
RunFiles FilesOf(const ZOLKArgs& args);

// The steps the command line asks for: a low format, a write, a dump. A
// write file that is an image with addresses is read and checked here.
// False (printed) when the run is refused.
bool PlanFromArgs(const ZOLKArgs& args, RunPlan* pPlan);
// The steps of the --job file, with their image files read and checked and
// their files checked against the run's other files. False (printed) when
// the run is refused.
bool PlanFromJob(const ZOLKArgs& args, RunPlan* pPlan);

// Right after the chip query, before any step runs: every bank step of a
// job has its bank in the bank table for the chip, and the bank takes its
// file. Windows by storage and image pieces are left to the board: the bank
// table gives no storage's size. False (printed, the steps recorded as not
// run) when one does not fit.
bool CheckPlanFitsChip(const RunPlan& plan, const ZOLK_QEX& qex);

enum class PlanEnd {
    kComplete,        // every step succeeded
    kFailed,          // a step failed; the steps after it were not run
    kLowFormatFailed, // the command line's low format failed (the run ends early)
    kStopped,         // a stop was requested
};
// Runs the steps in order; the first that fails ends the run, and the steps
// after it go into the run's record as not run, with why.
PlanEnd RunPlanSteps(const RunPlan& plan, ZOLK_QEX& qex, ProtocolFW& fwProtocol);
// The steps of the plan from index first on go into the run's record as not
// run, with the reason ("not run - the run ended before it").
void RecordNotRun(const RunPlan& plan, size_t first, const std::string& reason);
