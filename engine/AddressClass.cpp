#include "AddressClass.h"

#include <QChar>
#include <QString>
#include <QVector>

int classifyAddress(const char *text)
{
    if (!text)
        return ADDRESS_NONE;
    if (!*text)
        return ADDRESS_INVALID;

    int digits = 0, letters = 0, spaces = 0, dashes = 0, dots = 0, colons = 0, ats = 0, others = 0;
    int lastDot = -1, lastAt = -1;
    // Whole code points are counted, so a letter outside the 16-bit range is one letter and not
    // two surrogates.
    const QVector<uint> chars = QString::fromUtf8(text).toUcs4();
    for (int i = 0; i < chars.size(); ++i) {
        const uint c = chars[i];
        if (c >= '0' && c <= '9')
            ++digits;
        else if (c == '-')
            ++dashes;
        else if (c == '.') {
            ++dots;
            lastDot = i;
        } else if (c == ':')
            ++colons;
        else if (c == '@') {
            ++ats;
            lastAt = i;
        } else if (QChar::isSpace(c))
            ++spaces;
        else if (c != QChar::ReplacementCharacter && QChar::isLetter(c))
            ++letters;
        else
            ++others;
    }

    if (ats == 1 && dots > 0 && spaces == 0 && colons == 0 && lastDot > lastAt)
        return ADDRESS_EMAIL;
    if (ats == 0) {
        if (digits == 0)
            return letters == 0 ? ADDRESS_INVALID : ADDRESS_NAME;
        if (letters > 0)
            return ADDRESS_NAME;
    }
    if (others > 0 || ats > 0 || digits == 0)
        return ADDRESS_INVALID;
    // From here on: digits, no letters, no at sign, nothing but spaces,
    // dashes, dots and colons besides.
    if (dots == 3 && spaces == 0 && dashes == 0) {
        if (colons == 0)
            return ADDRESS_IPV4;
        if (colons == 1)
            return ADDRESS_IPV4_PORT;
    }
    if (colons > 1 && dots == 0 && spaces == 0 && dashes == 0)
        return ADDRESS_IPV6;
    // A single colon is still accepted here, so "555-1234" and "12:34" are both telephone numbers.
    if (dots == 0 && spaces == 0)
        return ADDRESS_TELEPHONE;
    return ADDRESS_INVALID;
}
