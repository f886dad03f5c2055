#pragma once
// What a worker asks of and tells its explorer pane (window messages sent to the pane),
// in a range of their own. Payloads are described where the pane answers them.

#include <cstdint>

#include "platform/message.h"

// Window messages of the explorer panes, in a range of their own: every message number
// of the program has one meaning.
inline constexpr std::uint32_t WM_PANE_READY = platform::WM_USER + 700;
inline constexpr std::uint32_t WM_PANE_RECONNECT = platform::WM_USER + 701;
inline constexpr std::uint32_t WM_PANE_CWD_FAILED = platform::WM_USER + 702;
// wParam: the thread id of the worker that ended (0 when it is not known).
inline constexpr std::uint32_t WM_PANE_DISCONNECTED = platform::WM_USER + 704;
inline constexpr std::uint32_t WM_PANE_LOGGED_IN = platform::WM_USER + 713;
inline constexpr std::uint32_t WM_PANE_GET_LOGIN = platform::WM_USER + 714;
inline constexpr std::uint32_t WM_PANE_LISTING = platform::WM_USER + 715;
inline constexpr std::uint32_t WM_PANE_GET_FOLDER = platform::WM_USER + 717;
inline constexpr std::uint32_t WM_PANE_GET_START_FOLDER = platform::WM_USER + 718;
inline constexpr std::uint32_t WM_PANE_FOLDER = platform::WM_USER + 719;
inline constexpr std::uint32_t WM_PANE_GET_ADDRESS = platform::WM_USER + 720;
inline constexpr std::uint32_t WM_PANE_GET_PATH = platform::WM_USER + 721;
inline constexpr std::uint32_t WM_PANE_DELETED = platform::WM_USER + 731;
inline constexpr std::uint32_t WM_PANE_GET_TLS = platform::WM_USER + 761;
