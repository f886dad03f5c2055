#pragma once
// The values a transfer record and its notifications carry: the state of a transfer
// (nTransfersState), the event codes of WM_TRANSFER_EVENT, what a folder job does with an
// entry (nFolderAction), and the answers of the already-exists question.

#include <cstdint>

// nTransfersState.
inline constexpr std::uint16_t TRANSFER_STATE_NEW = 0;
inline constexpr std::uint16_t TRANSFER_STATE_PAUSED = 1;
inline constexpr std::uint16_t TRANSFER_STATE_RUNNING = 2;
inline constexpr std::uint16_t TRANSFER_STATE_QUEUED = 3;
inline constexpr std::uint16_t TRANSFER_STATE_COMPLETE = 4;
inline constexpr std::uint16_t TRANSFER_STATE_FAILED = 5;
inline constexpr std::uint16_t TRANSFER_STATE_STARTING = 6;

// Event codes carried in the lParam of WM_TRANSFER_EVENT (and of WM_TRANSFERS_UPDATE).
inline constexpr int TRANSFER_EVENT_CHANGED = 0;
inline constexpr int TRANSFER_EVENT_PAUSED = 3;
inline constexpr int TRANSFER_EVENT_QUEUED = 4;
inline constexpr int TRANSFER_EVENT_NEXT_SOURCE = 5;
inline constexpr int TRANSFER_EVENT_SOURCE_CONNECTED = 6;
inline constexpr int TRANSFER_EVENT_OUT_OF_SOURCES = 7;
inline constexpr int TRANSFER_EVENT_FAILED = 8;
inline constexpr int TRANSFER_EVENT_DATA_START = 9;
inline constexpr int TRANSFER_EVENT_COMPLETE = 10;
inline constexpr int TRANSFER_EVENT_PROGRESS = 12;
inline constexpr int TRANSFER_EVENT_JOB_START = 13;

// nFolderAction: what a folder job does with one of its entries.
inline constexpr std::int32_t FOLDER_ACTION_TRANSFER = 1;
inline constexpr std::int32_t FOLDER_ACTION_SKIP = 2;
// The folder was created, or the job was turned round (a copy's second leg).
inline constexpr std::int32_t FOLDER_ACTION_CREATED = 4;
// Transfer only when the source is not older than what is there.
inline constexpr std::int32_t FOLDER_ACTION_IF_NEWER = 8;

// Answers of the already-exists question.
inline constexpr int ASK_OVERWRITE = 1;
inline constexpr int ASK_CANCEL = 2;
inline constexpr int ASK_NOT_THERE = 4;
inline constexpr int ASK_SYNCHRONIZE = 8;
// Continue the smaller file that is there (a download goes on from its size); the
// record is then sent as ASK_OVERWRITE with its start set, so it is never stored.
inline constexpr int ASK_RESUME = 16;
// Write under the free name the question offered (the record's m_csFreeName) instead.
inline constexpr int ASK_RENAME = 32;
