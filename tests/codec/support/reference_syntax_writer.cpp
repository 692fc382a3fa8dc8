/*
 * Rewrites slice headers bit by bit while the rest of the stream is carried over.
 * rewriteReferenceSyntax() reads the header layout once from the first access unit, then cuts each
 * access unit at its start codes. Slices go through toRbsp(), rewriteSlice() and appendEscaped();
 * other units keep their payload bytes. In rewriteSlice() a BitReader and an ExpGolombWriter
 * advance through the header together and part only where the plan's syntax replaces the stream's.
 * The helpers report trouble by throwing, and the public function turns that into its returned
 * text.
 */
#include "reference_syntax_writer.h"

#include <stdexcept>

#include "exp_golomb_writer.h"
#include "ffmpeg_trace.h"

namespace codec_support {

namespace {

// MSB-first reader that mirrors ExpGolombWriter. It keeps a reference, so the byte vector must
// outlive it.
struct BitReader {
    const std::vector<uint8_t> &b;
    size_t pos = 0; // in bits
    explicit BitReader(const std::vector<uint8_t> &bytes) : b(bytes) { }
    // Reading 0 bits returns 0 and moves nothing, which ue() relies on for the one-bit code. Bit
    // position 10 is byte 1, shifted right by 5.
    uint32_t u(int n)
    {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i, ++pos) {
            if (pos / 8 >= b.size())
                throw std::runtime_error("slice header truncated");
            v = (v << 1) | ((b[pos / 8] >> (7 - pos % 8)) & 1);
        }
        return v;
    }
    // The loop counts the leading zeros and also consumes the 1 that ends them. For 00101 it
    // counts 2, then reads 01, giving 3 + 1 = 4.
    uint32_t ue()
    {
        int zeros = 0;
        // 31 zeros is the limit because shifting a 32-bit 1 by 32 is undefined.
        while (u(1) == 0)
            if (++zeros > 31)
                throw std::runtime_error("Exp-Golomb code too long");
        return ((1u << zeros) - 1) + u(zeros);
    }
    // Odd codes are positive and even ones zero or negative: 1, 2, 3, 4 become 1, -1, 2, -2.
    int se()
    {
        const uint32_t k = ue();
        return (k & 1) ? static_cast<int>((k + 1) / 2) : -static_cast<int>(k / 2);
    }
};

// The parameter-set values the slice header's layout depends on.
struct Layout {
    // Field width in bits, with the 4 of the "minus4" element already added.
    int log2MaxFrameNum = 0;
    int pocType = 0;
    // Stays 0 unless pocType is 0, the only case in which the slice header has this field.
    int log2MaxPocLsb = 0;
    bool deltaPocAlwaysZero = false;
    bool bottomFieldPocPresent = false;
    bool cabac = false;
    bool deblockingControl = false;
};

// Takes the first SPS and the first PPS found. The pointers refer into sets, which must stay
// unchanged while they are used.
Layout readLayout(const std::vector<uint8_t> &annexB)
{
    const std::vector<TracedUnit> sets = traceParameterSets(annexB);
    const TracedUnit *sps = nullptr;
    const TracedUnit *pps = nullptr;
    for (const TracedUnit &u : sets) {
        if (u.nalUnitType == 7 && !sps)
            sps = &u;
        if (u.nalUnitType == 8 && !pps)
            pps = &u;
    }
    if (!sps || !pps)
        throw std::runtime_error("the stream's first access unit has no SPS and PPS");
    // Each of these features adds slice header elements that rewriteSlice() does not parse, so
    // every later field would be read from the wrong bit.
    if (!sps->get("frame_mbs_only_flag") || pps->get("num_slice_groups_minus1") != 0 ||
        pps->get("redundant_pic_cnt_present_flag") || pps->get("weighted_pred_flag"))
        throw std::runtime_error("interlaced, slice groups, redundant pictures or weighted prediction");
    Layout l;
    l.log2MaxFrameNum = static_cast<int>(sps->get("log2_max_frame_num_minus4")) + 4;
    l.pocType = static_cast<int>(sps->get("pic_order_cnt_type"));
    // The SPS carries these elements only for the matching type, and get() throws when a name is
    // absent.
    if (l.pocType == 0)
        l.log2MaxPocLsb = static_cast<int>(sps->get("log2_max_pic_order_cnt_lsb_minus4")) + 4;
    if (l.pocType == 1)
        l.deltaPocAlwaysZero = sps->get("delta_pic_order_always_zero_flag") != 0;
    l.bottomFieldPocPresent = pps->get("bottom_field_pic_order_in_frame_present_flag") != 0;
    l.cabac = pps->get("entropy_coding_mode_flag") != 0;
    l.deblockingControl = pps->get("deblocking_filter_control_present_flag") != 0;
    return l;
}

// Drops the 3 that follows two zero bytes, so 0 0 3 1 becomes 0 0 1. The zero count starts over
// behind a dropped byte.
std::vector<uint8_t> toRbsp(const uint8_t *p, size_t n)
{
    std::vector<uint8_t> out;
    int zeros = 0;
    for (size_t i = 0; i < n; ++i) {
        if (zeros >= 2 && p[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = p[i] == 0 ? zeros + 1 : 0;
        out.push_back(p[i]);
    }
    return out;
}

// The inverse of toRbsp(): 0 0 1 becomes 0 0 3 1. It has to run anew after a rewrite, since a
// header of another length shifts the bits and can form new byte patterns that look like start
// codes.
void appendEscaped(std::vector<uint8_t> &out, const std::vector<uint8_t> &rbsp)
{
    int zeros = 0;
    for (uint8_t v : rbsp) {
        if (zeros >= 2 && v <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        zeros = v == 0 ? zeros + 1 : 0;
        out.push_back(v);
    }
}

// The slice RBSP (behind the NAL header byte) with the plan's reference
// syntax in place of the stream's own.
std::vector<uint8_t> rewriteSlice(const std::vector<uint8_t> &rbsp, int nalType, int nalRefIdc, const Layout &l,
                                  const PictureReferenceSyntax &plan)
{
    BitReader r(rbsp);
    ExpGolombWriter w;
    const uint32_t firstMb = r.ue();
    const uint32_t sliceType = r.ue();
    const uint32_t ppsId = r.ue();
    w.ue(firstMb);
    w.ue(sliceType);
    w.ue(ppsId);
    // frame_num has a fixed width from the SPS, so it is copied as plain bits and not as an
    // Exp-Golomb code.
    w.u(r.u(l.log2MaxFrameNum), l.log2MaxFrameNum);
    const bool idr = nalType == 5;
    if (idr)
        w.ue(r.ue());
    if (l.pocType == 0) {
        w.u(r.u(l.log2MaxPocLsb), l.log2MaxPocLsb);
        if (l.bottomFieldPocPresent)
            w.se(r.se());
    } else if (l.pocType == 1 && !l.deltaPocAlwaysZero) {
        w.se(r.se());
        if (l.bottomFieldPocPresent)
            w.se(r.se());
    }
    // Types 5 to 9 repeat 0 to 4 with the promise that the whole picture has that type, so 7 is I
    // (2) just as 5 is P (0).
    const int type = static_cast<int>(sliceType % 5);
    if (type != 0 && type != 2)
        throw std::runtime_error("only I and P slices are rewritten");
    if (type == 0) {
        // The number of active references is kept from the stream; the plan changes which pictures
        // the list holds, not its length.
        const uint32_t override = r.u(1);
        w.u(override, 1);
        if (override)
            w.ue(r.ue());
        // The stream's own modification is dropped.
        if (r.u(1)) {
            // The old commands are still parsed, because the reader has to arrive at the element
            // behind them.
            for (uint32_t idc = r.ue(); idc != 3; idc = r.ue()) {
                if (idc > 5)
                    throw std::runtime_error("bad modification_of_pic_nums_idc");
                r.ue();
            }
        }
        w.u(plan.list0.empty() ? 0 : 1, 1);
        if (!plan.list0.empty()) {
            // 3 ends the list, so an idc of 3 in the plan would cut the commands short.
            for (const ListCommand &c : plan.list0) {
                w.ue(static_cast<uint32_t>(c.idc));
                w.ue(static_cast<uint32_t>(c.value));
            }
            w.ue(3);
        }
    }
    // Marking syntax exists only in reference pictures, so the plan's longTermIdr and marking have
    // no effect on a picture with nal_ref_idc 0.
    if (nalRefIdc != 0) {
        if (idr) {
            w.u(r.u(1), 1); // no_output_of_prior_pics_flag
            r.u(1);
            // The stream's own flag was read and discarded just above; without a plan entry it
            // becomes 0.
            w.u(plan.longTermIdr ? 1 : 0, 1);
        } else {
            if (r.u(1)) {
                for (uint32_t op = r.ue(); op != 0; op = r.ue()) {
                    if (op > 6)
                        throw std::runtime_error("bad memory_management_control_operation");
                    // These tests skip the old arguments by operation: 3 matches here and again
                    // below for its two values, 1, 2, 4 and 6 have one, and 5 has none.
                    if (op == 1 || op == 3)
                        r.ue();
                    if (op == 2)
                        r.ue();
                    if (op == 3 || op == 6)
                        r.ue();
                    if (op == 4)
                        r.ue();
                }
            }
            // A 0 selects the sliding window, also where the stream itself had operations.
            w.u(plan.marking.empty() ? 0 : 1, 1);
            if (!plan.marking.empty()) {
                // Operation 0 is the end marker, so the plan's entries must not use it. Values are
                // written without a range check.
                for (const MarkingOp &m : plan.marking) {
                    w.ue(static_cast<uint32_t>(m.op));
                    if (m.op == 1 || m.op == 2 || m.op == 3 || m.op == 4 || m.op == 6)
                        w.ue(static_cast<uint32_t>(m.arg1));
                    if (m.op == 3)
                        w.ue(static_cast<uint32_t>(m.arg2));
                }
                w.ue(0);
            }
        }
    }
    if (l.cabac && type != 2)
        w.ue(r.ue()); // cabac_init_idc
    w.se(r.se()); // slice_qp_delta
    if (l.deblockingControl) {
        const uint32_t disable = r.ue();
        w.ue(disable);
        // The two filter offsets are present for every value but 1.
        if (disable != 1) {
            w.se(r.se());
            w.se(r.se());
        }
    }
    // The slice data as it stands: CABAC data starts byte-aligned behind
    // one bits and runs to the end of the unit; CAVLC data runs up to the
    // stop bit, which is written again behind it.
    if (l.cabac) {
        // The new header may end at another bit than the old one, so the padding is made afresh
        // and the source's own is skipped. A source position of 43 bits rounds up to byte 6, and
        // so does 48.
        while (w.bit != 0)
            w.u(1, 1);
        std::vector<uint8_t> out = w.bytes;
        out.insert(out.end(), rbsp.begin() + static_cast<long>((r.pos + 7) / 8), rbsp.end());
        return out;
    }
    // Finds the stop bit: the lowest set bit of the last byte that is not zero. If that byte is
    // 10100000, low is 5 and the stop bit is bit 2 of the byte.
    size_t last = rbsp.size();
    while (last > 0 && rbsp[last - 1] == 0)
        --last;
    if (last == 0)
        throw std::runtime_error("slice without a stop bit");
    int low = 0;
    while (!((rbsp[last - 1] >> low) & 1))
        ++low;
    const size_t stop = (last - 1) * 8 + static_cast<size_t>(7 - low);
    // Copied bit by bit because reader and writer can stand at different offsets within a byte.
    for (; r.pos < stop;)
        w.u(r.u(1), 1);
    w.u(1, 1);
    return w.bytes;
}

} // namespace

// out must not be null, nor the same vector as accessUnits, because it is cleared before the input
// is read.
std::string rewriteReferenceSyntax(const std::vector<std::vector<uint8_t>> &accessUnits,
                                   const std::vector<PictureReferenceSyntax> &plan,
                                   std::vector<std::vector<uint8_t>> *out)
{
    out->clear();
    if (accessUnits.empty())
        return "no access units";
    try {
        // The first access unit's parameter sets serve for the whole stream; sets in later units
        // are copied but not read.
        const Layout layout = readLayout(accessUnits[0]);
        for (size_t a = 0; a < accessUnits.size(); ++a) {
            const std::vector<uint8_t> &au = accessUnits[a];
            const PictureReferenceSyntax none;
            // Slices without a plan entry are rewritten too, which removes any reference commands
            // the stream had.
            const PictureReferenceSyntax &p = a < plan.size() ? plan[a] : none;
            std::vector<uint8_t> o;
            // Units between start codes (three or four bytes).
            size_t i = 0;
            auto startCode = [&](size_t k) {
                return k + 3 <= au.size() && au[k] == 0 && au[k + 1] == 0 && au[k + 2] == 1;
            };
            // Bytes in front of the first start code are not carried over.
            while (i < au.size() && !startCode(i))
                ++i;
            while (i < au.size()) {
                const size_t begin = i + 3;
                size_t end = begin;
                while (end < au.size() && !startCode(end))
                    ++end;
                size_t payloadEnd = end;
                // Zeros are trimmed only in front of another start code; the last unit of the
                // access unit keeps its trailing zeros.
                while (end < au.size() && payloadEnd > begin && au[payloadEnd - 1] == 0)
                    --payloadEnd; // the leading zero of a four-byte start code
                o.insert(o.end(), {0, 0, 0, 1});
                if (payloadEnd > begin) {
                    const uint8_t header = au[begin];
                    const int type = header & 31;
                    o.push_back(header);
                    if (type == 1 || type == 5) {
                        // The header byte stays outside the escaping. Its type bits are not zero
                        // here, so it cannot be part of a run of zeros.
                        const std::vector<uint8_t> rbsp = toRbsp(au.data() + begin + 1, payloadEnd - begin - 1);
                        appendEscaped(o, rewriteSlice(rbsp, type, (header >> 5) & 3, layout, p));
                    } else {
                        // These bytes still hold their original escaping and must not be escaped
                        // again.
                        o.insert(o.end(), au.begin() + static_cast<long>(begin) + 1,
                                 au.begin() + static_cast<long>(payloadEnd));
                    }
                }
                i = end;
            }
            out->push_back(std::move(o));
        }
    } catch (const std::exception &e) {
        // A failure in a later access unit also discards the ones already rewritten, so the caller
        // gets the whole stream or nothing.
        out->clear();
        return e.what();
    }
    return "";
}

} // namespace codec_support
