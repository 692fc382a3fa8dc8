// OpenH264's encoder through its C interface in the camera real-time
// mode, one thread, with its own rate control (so the QP moves).
#include <wels/codec_api.h>

#include "conformance_harness.h"

namespace conformance {

// The size of the first picture is used for the whole sequence, so the pictures must all share it.
// A failure is told through error; when it comes in the middle of encoding, the units written
// before it stay in the stream.
Stream encodeOpenH264(const std::vector<Picture> &seq, const OpenH264Options &o)
{
    Stream s;
    s.name = "openh264";
    if (seq.empty()) {
        s.error = "empty sequence";
        return s;
    }
    const int w = seq[0].width, h = seq[0].height;
    ISVCEncoder *enc = nullptr;
    if (WelsCreateSVCEncoder(&enc) != 0 || !enc) {
        s.error = "WelsCreateSVCEncoder failed";
        return s;
    }
    int quiet = WELS_LOG_QUIET;
    enc->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
    SEncParamExt p;
    // The defaults fill the whole structure, so they have to come before the fields set below.
    enc->GetDefaultParams(&p);
    p.iUsageType = CAMERA_VIDEO_REAL_TIME;
    p.iPicWidth = w;
    p.iPicHeight = h;
    p.fMaxFrameRate = 25;
    p.iTargetBitrate = o.bitrate;
    p.iMaxBitrate = UNSPECIFIED_BIT_RATE;
    p.iRCMode = RC_BITRATE_MODE;
    p.iMultipleThreadIdc = 1;
    p.iSpatialLayerNum = 1;
    p.iTemporalLayerNum = 1;
    p.bEnableFrameSkip = false;
    p.bEnableLongTermReference = o.longTermReference;
    if (o.longTermReference) {
        p.iLTRRefNum = 2; // the only count the encoder supports
        p.iLtrMarkPeriod = static_cast<unsigned>(o.ltrMarkPeriod);
    }
    p.bEnableAdaptiveQuant = true;
    p.iNumRefFrame = o.refs;
    p.iEntropyCodingModeFlag = o.cabac ? 1 : 0;
    p.uiIntraPeriod = static_cast<unsigned>(o.intraPeriod);
    p.sSpatialLayers[0].iVideoWidth = w;
    p.sSpatialLayers[0].iVideoHeight = h;
    p.sSpatialLayers[0].fFrameRate = 25;
    p.sSpatialLayers[0].iSpatialBitrate = o.bitrate;
    p.sSpatialLayers[0].iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
    // Without CABAC the profile keeps its value from GetDefaultParams.
    if (o.cabac)
        p.sSpatialLayers[0].uiProfileIdc = o.highProfile ? PRO_HIGH : PRO_MAIN;
    SSliceArgument &sl = p.sSpatialLayers[0].sSliceArgument;
    if (o.sliceMode == 1) {
        sl.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
        sl.uiSliceNum = static_cast<unsigned>(o.sliceArgument);
    } else if (o.sliceMode == 2) {
        sl.uiSliceMode = SM_SIZELIMITED_SLICE;
        sl.uiSliceSizeConstraint = static_cast<unsigned>(o.sliceArgument);
        // The NAL limit and the slice limit get the same byte count, so the two cannot contradict
        // each other.
        p.uiMaxNalSize = static_cast<unsigned>(o.sliceArgument);
    } else {
        sl.uiSliceMode = SM_SINGLE_SLICE;
    }
    if (enc->InitializeExt(&p) != 0) {
        // Initialisation failed, so the encoder is only destroyed, without the Uninitialize that
        // the normal end calls first.
        WelsDestroySVCEncoder(enc);
        s.error = "OpenH264 InitializeExt failed";
        return s;
    }
    s.width = w;
    s.height = h;
    SSourcePicture pic{};
    pic.iColorFormat = videoFormatI420;
    pic.iPicWidth = w;
    pic.iPicHeight = h;
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    pic.iStride[0] = w;
    pic.iStride[1] = pic.iStride[2] = cw;
    for (size_t t = 0; t < seq.size(); ++t) {
        // pData takes non-const pointers, hence the cast. The planes follow each other without
        // padding: at 176x144 Cb starts at byte 25344 and Cr 88 * 72 = 6336 bytes later, at 31680.
        uint8_t *d = const_cast<uint8_t *>(seq[t].planes.data());
        pic.pData[0] = d;
        pic.pData[1] = d + static_cast<size_t>(w) * h;
        pic.pData[2] = pic.pData[1] + static_cast<size_t>(cw) * ch;
        // Timestamps are in milliseconds and 25 pictures a second are 40 ms apart, so picture 3
        // gets 120.
        pic.uiTimeStamp = static_cast<long long>(t * 40);
        SFrameBSInfo info{};
        if (enc->EncodeFrame(&pic, &info) != cmResultSuccess) {
            s.error = "OpenH264 EncodeFrame failed";
            break;
        }
        // A skipped picture adds no access unit, so indices in accessUnits need not match those in
        // seq.
        if (info.eFrameType == videoFrameTypeSkip)
            continue;
        std::vector<uint8_t> au;
        // The NAL units of a layer lie back to back from pBsBuf, so the sum of their lengths is
        // the layer's size: lengths 15 and 8 mean 23 bytes to copy. The layers are appended in
        // order to form one access unit, parameter sets included.
        for (int l = 0; l < info.iLayerNum; ++l) {
            const SLayerBSInfo &li = info.sLayerInfo[l];
            int len = 0;
            for (int n = 0; n < li.iNalCount; ++n)
                len += li.pNalLengthInByte[n];
            au.insert(au.end(), li.pBsBuf, li.pBsBuf + len);
        }
        if (!au.empty())
            s.accessUnits.push_back(std::move(au));
    }
    enc->Uninitialize();
    WelsDestroySVCEncoder(enc);
    return s;
}

} // namespace conformance
