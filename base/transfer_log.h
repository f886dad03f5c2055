#pragma once
// The log file of one transfer: csFileName + ".log" in the logs folder.

#include <string>

#include "platform/log_sink.h"

class CTransferRecord;

// Writes to the transfer's own log file (its name made safe by SafeLogFileName).
bool AddTransferLog(const CTransferRecord& record, const std::string& text);
