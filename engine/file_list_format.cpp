#include "engine/file_list_format.h"

#include <array>
#include <ctime>
#include <utility>

namespace {

constexpr std::size_t npos = std::string_view::npos;

constexpr bool IsWhite(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// ASCII only: bytes of UTF-8 sequences are never letters here.
constexpr bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr char ToUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string UpperCopy(std::string_view text)
{
    std::string upper(text);
    for (char& c : upper)
        c = ToUpper(c);
    return upper;
}

std::string_view TrimLeft(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && IsWhite(text[i]))
        ++i;
    return text.substr(i);
}

// Moves the text before the next blank into field and leaves text after that blank, with
// leading white space removed. Without a blank nothing changes and the result is false.
bool TakeField(std::string_view& text, std::string_view& field)
{
    const std::size_t blank = text.find(' ');
    if (blank == npos)
        return false;
    field = text.substr(0, blank);
    text = TrimLeft(text.substr(blank + 1));
    return true;
}

template <typename Unsigned>
Unsigned AccumulateDecimal(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && IsWhite(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Unsigned arithmetic wraps modulo 2^N, which is the rule; signed overflow would not.
    Unsigned value = 0;
    for (; i < text.size() && IsDigit(text[i]); ++i)
        value = static_cast<Unsigned>(value * 10u + static_cast<Unsigned>(text[i] - '0'));
    return negative ? static_cast<Unsigned>(Unsigned{0} - value) : value;
}

std::string CurrentLocalYear()
{
    // Looked up at most once a second per thread: a listing asks for every line that
    // carries a time, and localtime_r is far dearer than the rest of a line.
    thread_local std::time_t cachedAt = -1;
    thread_local std::string cachedYear;
    const std::time_t now = std::time(nullptr);
    if (now != cachedAt || cachedYear.empty()) {
        std::tm local{};
        cachedYear = localtime_r(&now, &local) ? std::to_string(local.tm_year + 1900) : "1970";
        cachedAt = now;
    }
    return cachedYear;
}


// Month names as servers write them in English and a few other languages (lower-case,
// an abbreviation's dot removed); the index is the month's number less one.
int MonthOfWord(std::string_view word)
{
    // Most servers write the English abbreviation: found without a copy.
    if (word.size() == 3) {
        static constexpr std::string_view kEnglish = "janfebmaraprmayjunjulaugsepoctnovdec";
        const char lower[3] = {static_cast<char>(word[0] | 0x20), static_cast<char>(word[1] | 0x20),
                               static_cast<char>(word[2] | 0x20)};
        const std::size_t at = kEnglish.find(std::string_view(lower, 3));
        if (at != npos && at % 3 == 0 && IsLetter(word[0]) && IsLetter(word[1]) && IsLetter(word[2]))
            return static_cast<int>(at / 3) + 1;
    }
    std::string lower(word);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    if (!lower.empty() && lower.back() == '.')
        lower.pop_back();
    static const std::array<std::array<const char*, 12>, 7> kNames = {{
        {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"},
        {"jan", "feb", "m\xC3\xA4r", "apr", "mai", "jun", "jul", "aug", "sep", "okt", "nov", "dez"},
        {"janv", "f\xC3\xA9vr", "mars", "avr", "mai", "juin", "juil", "ao\xC3\xBBt", "sept", "oct", "nov", "d\xC3\xA9" "c"},
        {"ene", "feb", "mar", "abr", "may", "jun", "jul", "ago", "sep", "oct", "nov", "dic"},
        {"gen", "feb", "mar", "apr", "mag", "giu", "lug", "ago", "set", "ott", "nov", "dic"},
        {"jan", "feb", "mrt", "apr", "mei", "jun", "jul", "aug", "sep", "okt", "nov", "dec"},
        {"jan", "fev", "mar", "abr", "mai", "jun", "jul", "ago", "set", "out", "nov", "dez"},
    }};
    for (const auto& language : kNames)
        for (std::size_t i = 0; i < language.size(); ++i)
            if (lower == language[i])
                return static_cast<int>(i) + 1;
    return 0;
}

bool AllDigits(std::string_view text, std::size_t minimum, std::size_t maximum)
{
    if (text.size() < minimum || text.size() > maximum)
        return false;
    for (char c : text)
        if (!IsDigit(c))
            return false;
    return true;
}

// A word that stands where a month stands: letters (UTF-8 ones too) and perhaps a dot.
bool IsMonthWord(std::string_view word)
{
    if (word.empty() || word.size() > 12 || IsDigit(word[0]))
        return false;
    for (char c : word)
        if (!(IsLetter(c) || c == '.' || static_cast<unsigned char>(c) >= 0x80))
            return false;
    return true;
}

// "YYYY-MM-DD".
bool IsIsoDate(std::string_view word)
{
    return word.size() == 10 && AllDigits(word.substr(0, 4), 4, 4) && word[4] == '-' &&
           AllDigits(word.substr(5, 2), 2, 2) && word[7] == '-' && AllDigits(word.substr(8, 2), 2, 2);
}

// "H:MM", "HH:MM" or "HH:MM:SS".
bool IsClock(std::string_view word)
{
    const std::size_t colon = word.find(':');
    if (colon == npos || colon == 0 || colon > 2 || !AllDigits(word.substr(0, colon), 1, 2))
        return false;
    const std::string_view rest = word.substr(colon + 1);
    return AllDigits(rest.substr(0, 2), 2, 2) && (rest.size() == 2 || (rest.size() == 5 && rest[2] == ':' &&
                                                                       AllDigits(rest.substr(3), 2, 2)));
}

// Where the columns of a Unix listing line stand, found from its date: the size, the
// date (a month word, a day and a time or year; or an ISO date and a time) and the name
// after the single blank that follows the date. Owner and group are whatever stands
// between the link count and the size, blanks included.
struct CDateAnchor {
    std::string_view index, owner, group, size, month, day, timeOrYear, isoDate, name;
};

bool FindDateAnchor(std::string_view text, CDateAnchor& anchor)
{
    struct Token {
        std::size_t begin, end;
    };
    std::array<Token, 16> tokens{};
    std::size_t count = 0;
    for (std::size_t pos = 0; count < tokens.size();) {
        while (pos < text.size() && text[pos] == ' ')
            ++pos;
        if (pos >= text.size())
            break;
        const std::size_t end = std::min(text.find(' ', pos), text.size());
        tokens[count++] = {pos, end};
        pos = end;
    }
    auto word = [&](std::size_t i) { return text.substr(tokens[i].begin, tokens[i].end - tokens[i].begin); };
    // Tokens 0 and 1 are the entry's index and the link count; the owner begins at 2.
    for (std::size_t i = 2; i + 2 < count; ++i) {
        if (!AllDigits(word(i), 1, 20))
            continue;
        std::size_t last = 0;
        if (IsIsoDate(word(i + 1)) && IsClock(word(i + 2))) {
            anchor.isoDate = word(i + 1);
            anchor.timeOrYear = word(i + 2);
            last = i + 2;
        } else if (i + 3 < count && IsMonthWord(word(i + 1)) && AllDigits(word(i + 2), 1, 2) &&
                   (IsClock(word(i + 3)) || AllDigits(word(i + 3), 4, 4))) {
            anchor.month = word(i + 1);
            anchor.day = word(i + 2);
            anchor.timeOrYear = word(i + 3);
            last = i + 3;
        } else {
            continue;
        }
        if (tokens[last].end + 1 >= text.size())
            return false;
        anchor.size = word(i);
        anchor.name = text.substr(tokens[last].end + 1);
        anchor.index = word(0);
        if (i >= 4) {
            anchor.owner = text.substr(tokens[2].begin, tokens[i - 2].end - tokens[2].begin);
            anchor.group = word(i - 1);
        } else if (i == 3) {
            anchor.owner = word(2);
        }
        return true;
    }
    return false;
}

// The date of a listing entry as numbers, or false when it is no date: month 1 to 12,
// a day the month has, hours to 24:00 (which is midnight of the next day).
bool ValidDate(int& year, int& month, int& day, int& hour, int& minute)
{
    if (month < 1 || month > 12 || day < 1 || day > 31 || year < 1900 || year > 9999 || hour < 0 || hour > 24 ||
        minute < 0 || minute > 59 || (hour == 24 && minute != 0))
        return false;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int days = kDays[static_cast<std::size_t>(month - 1)] + (month == 2 && leap ? 1 : 0);
    if (day > days)
        return false;   // 31 April and the like
    if (hour == 24) {
        // Midnight at the end of the day is the start of the next one.
        hour = 0;
        if (++day > days) {
            day = 1;
            if (++month > 12) {
                month = 1;
                ++year;
            }
        }
    }
    return true;
}

std::string TwoDigits(int value)
{
    return {static_cast<char>('0' + value / 10 % 10), static_cast<char>('0' + value % 10)};
}

}  // namespace

std::int32_t DecimalValue(std::string_view text)
{
    return static_cast<std::int32_t>(AccumulateDecimal<std::uint32_t>(text));
}

std::int64_t DecimalValue64(std::string_view text)
{
    return static_cast<std::int64_t>(AccumulateDecimal<std::uint64_t>(text));
}

std::string FormatListDate(std::string& month, std::string_view day, std::string& year,
                           std::string_view time)
{
    if (!month.empty() && IsLetter(month[0])) {
        for (char& c : month)
            c = ToUpper(c);
        static constexpr std::array<std::string_view, 12> kMonths = {
            "JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
        for (std::size_t i = 0; i < kMonths.size(); ++i) {
            if (month == kMonths[i]) {
                const int number = static_cast<int>(i) + 1;
                month = {static_cast<char>('0' + number / 10), static_cast<char>('0' + number % 10)};
                break;
            }
        }
    }
    if (year.empty())
        year = CurrentLocalYear();

    std::string text;
    text.reserve(day.size() + month.size() + year.size() + time.size() + 4);
    if (day.size() == 1)
        text += '0';
    text += day;
    text += '.';
    text += month;
    text += '.';
    text += year;
    text += ' ';
    text += time;
    return text;
}

int ConvertDosListLine(std::string& line, std::string& year)
{
    year.clear();
    if (!line.empty() && (IsLetter(line[0]) || line[0] == '-'))
        return 1;

    std::string_view work(line);
    work = work.substr(0, work.find('\r'));
    std::string_view date, time, third;
    if (!TakeField(work, date) || !TakeField(work, time) || !TakeField(work, third))
        return 1;
    const std::string_view name = work;

    std::string attributes;
    std::string size;
    std::string linkName;
    if (!third.empty() && third[0] == '<') {
        const std::string upperThird = UpperCopy(third);
        size = "0";
        if (upperThird == "<DIR>") {
            attributes = "d";
        } else if (upperThird == "<JUNCTION>" || upperThird == "<SYMLINKD>" || upperThird == "<SYMLINK>") {
            // "name [target]": a link, followed like the links of Unix servers.
            attributes = "l";
            const std::size_t open = name.rfind(" [");
            if (open != npos && name.back() == ']')
                linkName = std::string(name.substr(0, open)) + " -> " +
                           std::string(name.substr(open + 2, name.size() - open - 3));
        } else {
            attributes = upperThird;
        }
    } else {
        attributes = "-";
        // Thousands separators ("1,234,567" or "1.234.567") are not part of the number.
        for (char c : third)
            if (c != ',' && c != '.')
                size += c;
    }

    // "MM-DD-YY", "MM-DD-YYYY", "YYYY-MM-DD", or the same with dots.
    char separator = '-';
    std::size_t first = date.find(separator);
    if (first == npos) {
        separator = '.';
        first = date.find(separator);
    }
    std::string_view month = date, day, yearText;
    if (first != npos) {
        month = date.substr(0, first);
        const std::string_view rest = date.substr(first + 1);
        const std::size_t second = rest.find(separator);
        day = rest.substr(0, second);
        if (second != npos)
            yearText = rest.substr(second + 1);
    }
    if (first != npos && month.size() == 4) {
        const std::string_view isoYear = month;
        month = day;
        day = yearText;
        yearText = isoYear;
    } else if (first != npos && separator == '.') {
        std::swap(month, day);   // "DD.MM.YYYY"
    }
    if (yearText.size() < 4) {
        const std::int32_t y = DecimalValue(yearText);
        // Two-digit years from 70 on are 19xx, the rest 20xx (the common convention).
        year = std::to_string(static_cast<std::int64_t>(y) + (y < 70 ? 2000 : 1900));
    } else {
        year = yearText;
    }

    const std::size_t colon = time.find(':');
    std::int64_t hour = DecimalValue(time.substr(0, colon));
    const std::string_view minute = colon == npos ? std::string_view() : time.substr(colon + 1, 2);
    const std::string upperTime = UpperCopy(time);
    if (upperTime.find("PM") != npos) {
        if (hour != 12)
            hour += 12;
    } else if (upperTime.find("AM") != npos && hour == 12) {
        hour = 0;   // 12:05AM is five past midnight
    }

    // The date goes on as "YYYY-MM-DD": numbers that make no date then show no date.
    auto padded = [](std::int64_t value, std::size_t width) {
        std::string digits = value < 0 ? "0" : std::to_string(value);
        if (digits.size() > width)
            digits = std::string(width, '9');   // too large: stays no valid date
        return std::string(width - digits.size(), '0') + digits;
    };
    std::string converted;
    converted.reserve(attributes.size() + size.size() + name.size() + linkName.size() + 40);
    converted += attributes;
    converted += " 0 0 0 ";
    converted += size.empty() ? "0" : size;
    converted += ' ';
    converted += padded(DecimalValue(year), 4) + "-" + padded(DecimalValue(month), 2) + "-" + padded(DecimalValue(day), 2);
    converted += ' ';
    converted += padded(hour, 2) + ":" + padded(DecimalValue(minute), 2);
    converted += ' ';
    converted += linkName.empty() ? std::string(name) : linkName;
    converted += "\r\n";
    line = std::move(converted);
    return 1;
}

namespace {

int FillAnchoredEntry(const std::string& user, const std::string& password, const std::string& address,
                      const std::string& folder, const std::string& exBlock, const std::string& defaultYear,
                      std::string_view attributes, std::string_view protocol, const CDateAnchor& anchor,
                      CTransferRecord& record)
{
    std::string_view name = anchor.name;
    std::string_view linkTarget;
    if (!attributes.empty() && ToUpper(attributes[0]) == 'L') {
        const std::size_t arrow = name.find(" -> ");
        if (arrow != npos) {
            linkTarget = name.substr(arrow + 4);
            name = name.substr(0, arrow);
        }
    }
    if (name.find_first_not_of(' ') == npos || name == ".")
        return 0;

    int year = 0, month = 0, day = 0, hour = 0, minute = 0;
    if (!anchor.isoDate.empty()) {
        year = DecimalValue(anchor.isoDate.substr(0, 4));
        month = DecimalValue(anchor.isoDate.substr(5, 2));
        day = DecimalValue(anchor.isoDate.substr(8, 2));
    } else {
        month = MonthOfWord(anchor.month);
        day = DecimalValue(anchor.day);
        year = DecimalValue(anchor.timeOrYear.find(':') == npos ? anchor.timeOrYear
                                                                 : std::string_view(defaultYear.empty() ? CurrentLocalYear() : defaultYear));
    }
    if (const std::size_t colon = anchor.timeOrYear.find(':'); colon != npos) {
        hour = DecimalValue(anchor.timeOrYear.substr(0, colon));
        minute = DecimalValue(anchor.timeOrYear.substr(colon + 1, 2));
    }

    // A date that cannot be read is shown empty, never as numbers that are none.
    if (ValidDate(year, month, day, hour, minute)) {
        record.csModified = TwoDigits(day) + "." + TwoDigits(month) + "." + std::to_string(year) + " " +
                            (anchor.timeOrYear.find(':') == npos ? std::string("0:00") : TwoDigits(hour) + ":" + TwoDigits(minute));
        record.nYar = year;
        record.nMonth = month;
        record.nDay = day;
        record.nHour = hour;
        record.nMin = minute;
    }
    record.FtpAttributes = attributes;
    record.csFileName = name;
    record.m_csLinkTarget = linkTarget;
    record.m_csOwner = anchor.owner.empty() ? std::string_view(" ") : anchor.owner;
    record.m_csGroup = anchor.group.empty() ? std::string_view(" ") : anchor.group;
    record.qwFileSize = static_cast<std::uint64_t>(AccumulateDecimal<std::uint64_t>(anchor.size));
    record.csAddress = address;
    record.csFolder = folder;
    record.csProtocol = protocol;
    record.dwFileIndex = DecimalValue(anchor.index);
    record.csExBlock = exBlock;
    record.csUserSource = user;
    record.csPasswordSource = password;
    return 1;
}

}  // namespace

int ParseListLine(const std::string& user, const std::string& password, CTransferRecordArray& listing,
                  const std::string& address, const std::string& folder, std::string_view line,
                  const std::string& exBlock, const std::string& defaultYear,
                  const std::string& defaultTime)
{
    CTransferRecord entry;
    if (!ParseListEntry(user, password, address, folder, line, exBlock, defaultYear, defaultTime, entry))
        return 0;
    listing.Add(std::move(entry));
    return 1;
}

int ParseListEntry(const std::string& user, const std::string& password, const std::string& address,
                   const std::string& folder, std::string_view line, const std::string& exBlock,
                   const std::string& defaultYear, const std::string& defaultTime, CTransferRecord& record)
{
    // Everything below reads only this view: the line up to its first CR LF.
    std::string_view work = line.substr(0, line.find("\r\n"));

    std::string_view attributes, protocol;
    if (!TakeField(work, attributes) || !TakeField(work, protocol))
        return 0;

    // A server's line is read from its date, which finds the name (leading blanks kept)
    // whatever stands in the owner and group columns.
    CDateAnchor anchor;
    if (FindDateAnchor(work, anchor))
        return FillAnchoredEntry(user, password, address, folder, exBlock, defaultYear, attributes, protocol, anchor,
                                 record);

    // At most nine fields; the ninth is the rest of the line, blanks included. A link
    // without a group column is caught by its "->": "lib -> usr/lib" stays one field.
    std::array<std::string_view, 9> fields;
    std::size_t count = 0;
    std::string joinedLink;
    bool ended = false;
    while (count < 8) {
        const std::size_t blank = work.find(' ');
        if (blank == npos) {
            fields[count++] = work;
            ended = true;
            break;
        }
        fields[count++] = work.substr(0, blank);
        work = TrimLeft(work.substr(blank + 1));
        if (work.starts_with("->")) {
            joinedLink.reserve(fields[count - 1].size() + 1 + work.size());
            joinedLink.append(fields[count - 1]).append(1, ' ').append(work);
            fields[count - 1] = joinedLink;
            ended = true;
            break;
        }
    }
    if (!ended)
        fields[count++] = work;
    if (count < 8)
        return 0;

    const bool hasGroup = count == 9;
    const std::size_t sizeIndex = hasGroup ? 4 : 3;
    const std::string_view timeOrYear = fields[sizeIndex + 3];
    std::string_view name = fields[sizeIndex + 4];
    std::string_view linkTarget;
    if (!attributes.empty() && ToUpper(attributes[0]) == 'L') {
        const std::size_t arrow = name.find(" -> ");
        if (arrow != npos) {
            linkTarget = name.substr(arrow + 4);
            name = name.substr(0, arrow);
        }
    }
    if (name.empty() || name == ".")
        return 0;

    std::string month(fields[sizeIndex + 1]);
    const std::string_view day = fields[sizeIndex + 2];
    const bool givesTime = timeOrYear.find(':') != npos;
    std::string year = givesTime ? defaultYear : std::string(timeOrYear);
    const std::string_view time = givesTime ? timeOrYear : std::string_view(defaultTime);

    record.csModified = FormatListDate(month, day, year, time);
    record.FtpAttributes = attributes;
    record.csFileName = name;
    record.m_csLinkTarget = linkTarget;
    record.m_csOwner = fields[2];
    record.m_csGroup = hasGroup ? fields[3] : std::string_view(" ");
    const std::int64_t size = DecimalValue64(fields[sizeIndex]);
    record.qwFileSize = size < 0 ? 0 : static_cast<std::uint64_t>(size);
    record.csAddress = address;
    record.csFolder = folder;
    record.csProtocol = protocol;
    record.dwFileIndex = DecimalValue(fields[0]);
    record.csExBlock = exBlock;
    record.csUserSource = user;
    record.csPasswordSource = password;
    record.nDay = DecimalValue(day);
    record.nMonth = DecimalValue(month);
    record.nYar = DecimalValue(year);
    const std::size_t colon = time.find(':');
    if (colon != npos) {
        record.nHour = DecimalValue(time.substr(0, colon));
        record.nMin = DecimalValue(time.substr(colon + 1));
    } else {
        record.nHour = DecimalValue(time);
        record.nMin = 0;
    }
    return 1;
}

bool IsSafeEntryName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == npos &&
           name.find('\0') == npos;
}
