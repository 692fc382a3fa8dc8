// Fuzz target of the directory reply parser: one input is one reply body,
// read as the directory client reads it (the SAX handler over Qt's simple
// reader, which stops itself at the element depth limit).
#include "xml.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    StructureParser parser;
    parser.parse(QByteArray(reinterpret_cast<const char *>(data), int(size)));
    return 0;
}
