#pragma once
// Names and texts from elsewhere (a server's listing, a peer) as they are shown: in the
// panes, the Transfers panel, the log and on a terminal. The bytes themselves stay as they
// are wherever they are used (on the wire, as file names).

#include <string>

// text with control characters (C0, DEL and the C1 range), bytes that are not valid UTF-8
// and the backslash written as "\xNN" ("\\" for the backslash); other text unchanged.
std::string PrintableText(const std::string& text);

// Lines of text (a command, a server's reply, several lines of one) as PrintableText shows
// them, each "\r\n" kept as the end of its line.
std::string PrintableLines(const std::string& text);
