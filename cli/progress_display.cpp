/*
 * Formats transfer progress as text and writes it to a stream in one of two modes. Free functions
 * turn byte counts, rates and remaining time into short strings, and FormatProgressLine joins them
 * into one line. In redraw mode each update overwrites the current terminal line, and Clear or
 * Line erases it before other output. In plain mode each file gets a new line at most once per
 * PLAIN_INTERVAL, plus its final update. Quiet mode drops progress, but Line still prints.
 */
#include "cli/progress_display.h"

#include "cli/terminal.h"

#include <cinttypes>

namespace cli {

namespace {

constexpr auto PLAIN_INTERVAL = std::chrono::seconds(1);

std::string Scaled(double value, const char* unit)
{
    char text[48];
    std::snprintf(text, sizeof text, "%.1f %s", value, unit);
    return text;
}

}  // namespace

std::string FormatBytes(std::uint64_t bytes)
{
    // The units start at KiB because values below 1024 print as whole bytes.
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
    if (bytes < 1024)
        return std::to_string(bytes) + " B";
    double value = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    // It divides until the value is below 1024 or the last unit is reached. For example, 1,572,864
    // bytes gives 1536.0, then 1.5 MiB. Beyond PiB the number simply grows past 1024.
    while (value >= 1024.0 && unit + 1 < sizeof units / sizeof units[0]) {
        value /= 1024.0;
        ++unit;
    }
    return Scaled(value, units[unit]);
}

std::string FormatRate(std::int64_t bytesPerSecond)
{
    // A negative rate means no measurement yet and prints as "--".
    if (bytesPerSecond < 0)
        return "--";
    return FormatBytes(static_cast<std::uint64_t>(bytesPerSecond)) + "/s";
}

std::string FormatEta(std::uint64_t size, std::uint64_t done, std::int64_t bytesPerSecond)
{
    // There is no estimate without a positive rate, or when more is done than the size says, since
    // size - done would then wrap around.
    if (bytesPerSecond <= 0 || done > size)
        return "--:--";
    // The division rounds up: 1000 bytes left at 300 B/s gives (1000 + 299) / 300 = 4 s, shown as
    // 0:04. From 3600 s on an hours field is added, so 3725 s shows as 1:02:05.
    const std::uint64_t seconds = (size - done + static_cast<std::uint64_t>(bytesPerSecond) - 1) /
                                  static_cast<std::uint64_t>(bytesPerSecond);
    char text[48];
    if (seconds >= 3600)
        std::snprintf(text, sizeof text, "%" PRIu64 ":%02" PRIu64 ":%02" PRIu64, seconds / 3600, seconds / 60 % 60,
                      seconds % 60);
    else
        std::snprintf(text, sizeof text, "%" PRIu64 ":%02" PRIu64, seconds / 60, seconds % 60);
    return text;
}

std::string FormatProgressLine(const std::string& name, std::uint64_t done, std::uint64_t size,
                               std::int64_t bytesPerSecond)
{
    // A zero size counts as 100%, and done at or past the size is capped at 100%. For example, 512
    // of 2048 gives 25.
    const std::uint64_t percent = size == 0 ? 100 : (done >= size ? 100 : done * 100 / size);
    return name + "  " + FormatBytes(done) + " / " + FormatBytes(size) + "  " + std::to_string(percent) + "%  " +
           FormatRate(bytesPerSecond) + "  " + FormatEta(size, done, bytesPerSecond) + " left";
}

CProgressDisplay::CProgressDisplay(std::FILE* out, bool redraw, bool quiet)
    : m_out(out), m_bRedraw(redraw), m_bQuiet(quiet)
{
}

void CProgressDisplay::Progress(const std::string& name, std::uint64_t done, std::uint64_t size,
                                std::int64_t bytesPerSecond)
{
    if (m_bQuiet)
        return;
    // Only the displayed name is escaped; the raw name keys the throttle map.
    const std::string line = FormatProgressLine(Escaped(name), done, size, bytesPerSecond);
    if (m_bRedraw) {
        // A carriage return plus erase-to-end-of-line redraws in place and leaves the cursor on
        // the line. m_bLineShown lets Clear erase the line later.
        std::fprintf(m_out, "\r\033[K%s", line.c_str());
        m_bLineShown = true;
    } else {
        const Clock::time_point now = Clock::now();
        auto last = m_lastPlain.find(name);
        // An update is skipped when the same file was shown less than PLAIN_INTERVAL ago, unless
        // done has reached size, so the final line always prints.
        if (last != m_lastPlain.end() && now - last->second < PLAIN_INTERVAL && done < size)
            return;
        m_lastPlain[name] = now;
        std::fprintf(m_out, "%s\n", line.c_str());
    }
    std::fflush(m_out);
}

void CProgressDisplay::Clear()
{
    if (m_bLineShown) {
        std::fprintf(m_out, "\r\033[K");
        std::fflush(m_out);
        m_bLineShown = false;
    }
}

void CProgressDisplay::Line(const std::string& text)
{
    // A redrawn progress line is erased first, so the message does not land after its text.
    Clear();
    std::fprintf(m_out, "%s\n", Escaped(text).c_str());
    std::fflush(m_out);
}

}  // namespace cli
