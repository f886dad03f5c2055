/*
 * Appends a line of text to the log file named after the transfer's file name.
 */
#include "base/transfer_log.h"

#include "base/transfer_record.h"

bool AddTransferLog(const CTransferRecord& record, const std::string& text)
{
    return WriteLogLine(text, SafeLogFileName(record.csFileName) + ".log");
}
