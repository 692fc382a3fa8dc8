// Fuzz target: every parser that takes outside bytes before a picture is
// decoded. Usable with libFuzzer as it stands.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codec_context.h"
#include "nal_scan.h"
#include "nalu.h"
#include "parset.h"
#include "q_matrix.h"
#include "trov.h"
#include "vlc_dec.h"

namespace {

// Splits the input into units, undoes the emulation prevention of each and picks a parser by unit
// type; the entry point below then gives the same bytes to a full decoder and, when short enough,
// to the configuration text parser. The parameter set store, decoder and context are static, so
// what one input leaves behind can affect the next, and a crash may need the earlier inputs to
// reproduce.
void parseUnits(const uint8_t *data, size_t size)
{
    static TrovSps store[TROV_MAX_SPS_ID + 1];
    size_t at = 0;
    while (at < size) {
        int type = 0, sc = 0, last = 0;
        const size_t len = nalNextUnit(data + at, size - at, &type, &sc, &last);
        // Without this stop, a zero length would leave the position unchanged and the loop would
        // never end.
        if (len == 0)
            break;
        const uint8_t *payload = data + at + sc + 1;
        // The start code and the one-byte header are not payload: a 14-byte unit with a 4-byte
        // start code leaves 9 bytes.
        const size_t n = len - static_cast<size_t>(sc) - 1;
        // The RBSP in a buffer of exactly its size plus the slack, so that
        // any read past it is caught.
        std::vector<uint8_t> rbsp(n + TROV_RBSP_SLACK);
        const long r = trovEbspToRbsp(rbsp.data(), rbsp.size(), payload, n, TROV_RBSP_SLACK);
        if (r >= 0) {
            TrovBitReader br;
            trovBitReaderInit(&br, rbsp.data(), static_cast<int>(r));
            if (type == 7) {
                TrovSps s;
                if (trovParseSps(&br, &s) == 0) {
                    // Stored only after a successful parse, since the id is used as an index and
                    // later PPS units are parsed against this entry.
                    store[s.seq_parameter_set_id] = s;
                    (void)trovSpsWidth(&s);
                }
            } else if (type == 8) {
                TrovPps p;
                if (trovParsePps(&br, store, &p) == 0) {
                    static int32_t table[8][6][64];
                    trovInitScalingMatricesDec(table, &store[p.seq_parameter_set_id], &p);
                }
            } else {
                // Element readers over arbitrary bits.
                for (int i = 0; i < 64 && trovBitsLeft(&br) > 0; ++i) {
                    int32_t se = 0;
                    switch (i % 6) {
                    case 0: trovReadUeSyntaxElement(&br); break;
                    case 1: trovReadSe(&br, &se); break;
                    case 2: trovReadCbpCavlc(&br, i & 1); break;
                    case 3: trovReadMbQpDeltaCavlc(&br); break;
                    // Widths vary with the step: i = 4 reads 5 bits, i = 28 reads 29, i = 34 wraps
                    // round to 3.
                    case 4: trovReadBits(1 + i % 32, &br); break;
                    default: trovReadIntraPredModeCavlc(&br); break;
                    }
                }
                int flag = 0;
                trovReadMoreRbspData(rbsp.data(), br.position, static_cast<int>(r), &flag);
                (void)trovMoreRbspData(&br);
            }
        }
        at += len;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The shift binds first, so the limit is 1 MiB and an input of exactly that size still runs.
    if (size > 1 << 20)
        return 0;
    parseUnits(data, size);

    // The decoder's own walk.
    static TrovHandle decoder = trovDecoderCreate(0);
    const uint8_t *pic = nullptr;
    int w = 0, h = 0, f = 0, t = 0;
    if (decoder && size > 0)
        trovDecoderDecode(decoder, data, static_cast<int>(size), &pic, &w, &h, &f, &t);

    // Configuration text.
    if (size < 4096) {
        static std::unique_ptr<TrovContext> ctx(new TrovContext());
        // The input has no terminator, so the string supplies one; a zero byte inside it ends the
        // text early for a reader of C strings.
        std::string text(reinterpret_cast<const char *>(data), size);
        char message[TROV_CONFIG_MESSAGE_BYTES];
        trovParseQOffsetMatrixText(ctx.get(), text.c_str(), message, sizeof message);
    }
    return 0;
}
