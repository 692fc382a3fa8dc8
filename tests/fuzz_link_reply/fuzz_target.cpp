// Fuzz target of the call-link lookup reply: the first byte chooses the
// info form (odd) or the plain form (even), the rest is the JSON body.
#include "UrlHandler.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray body(reinterpret_cast<const char *>(data + 1), int(size - 1));
    UrlHandler::readLookupReply(body, data[0] & 1);
    return 0;
}
