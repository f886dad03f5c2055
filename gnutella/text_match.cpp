#include "gnutella/text_match.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace {

icu::UnicodeString Nfc(const icu::UnicodeString& text)
{
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status))
        return text;
    icu::UnicodeString normalized = nfc->normalize(text, status);
    return U_FAILURE(status) ? text : normalized;
}

}  // namespace

std::string FoldForMatch(std::string_view text)
{
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // Folding may undo a composition (and NFC first lets it see composed letters), so
    // the text is composed on both sides of it.
    icu::UnicodeString folded = Nfc(unicode);
    folded.foldCase(U_FOLD_CASE_DEFAULT);
    std::string out;
    Nfc(folded).toUTF8String(out);
    return out;
}

bool ContainsPhrase(std::string_view text, std::string_view phrase)
{
    return FoldForMatch(text).find(FoldForMatch(phrase)) != std::string::npos;
}
