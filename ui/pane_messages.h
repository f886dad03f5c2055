#pragma once
// The explorer panes' own window messages (the window to itself and the panes to each
// other), beside the ones workers send (engine/pane_messages.h).

#include <cstdint>

#include "platform/message.h"

inline constexpr std::uint32_t WM_PANE_CLEAR_ADDRESS = platform::WM_USER + 710;
inline constexpr std::uint32_t WM_PANE_REDRAW = platform::WM_USER + 711;
inline constexpr std::uint32_t WM_PANE_UP = platform::WM_USER + 712;
inline constexpr std::uint32_t WM_PANE_REFRESH = platform::WM_USER + 707;
inline constexpr std::uint32_t WM_PANE_MAKE_DIR = platform::WM_USER + 726;
inline constexpr std::uint32_t WM_PANE_FILE_OPERATION = platform::WM_USER + 750;
inline constexpr std::uint32_t WM_REFRESH_FOCUSED = platform::WM_USER + 160;
