#pragma once

#include <scsi/sg.h>

#include <cstdint>

// What a completed SCSI command came to, from the SCSI status, the host and
// driver status, the sense data and the residual count together.
enum class CommandOutcome {
  good,              // completed; bytesMoved says how much of the transfer moved
  checkCondition,    // the device answered with a status other than GOOD
  transportFailure,  // the command never completed on the device (time-out, abort, reset)
  badResidual,       // a residual count outside the transfer
  nothingMoved,      // a transfer of which not one byte moved
};

struct CommandResult {
  CommandOutcome outcome = CommandOutcome::good;
  std::uint8_t scsiStatus = 0;
  std::uint8_t senseKey = 0;  // with checkCondition, when sense data came back
  std::uint8_t additionalSenseCode = 0;
  std::uint32_t bytesMoved = 0;  // with good
};

// Judges a request that SG_IO has returned; its sense buffer is read through
// sbp up to sb_len_wr bytes.
CommandResult judgeCompletedCommand(const sg_io_hdr_t& request);

// Carries one SCSI command to an open SCSI generic node and waits for it.
// data and byteCount are given together or not at all; on success (a good
// outcome) byteCount holds the bytes that moved, on failure it is left as it was.
bool sgExecute(int fd, int direction, const unsigned char* command, std::uint8_t commandLength,
               void* data, std::uint32_t* byteCount);
