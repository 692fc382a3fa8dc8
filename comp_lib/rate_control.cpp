// Rate control: the average of the last four P-frame sizes against the
// target moves the QP; up in proportion to the excess, down by at most one.
//
// The four-frame rule alone cannot hold a bit rate: it leaves the QP alone
// anywhere between a third under and a fifth over the target, it answers one
// large frame again on each of the four updates that still see it in the
// window, and with temporal layers (a large base-layer frame every few
// frames) its window never averages a whole layer pattern. Three additions
// close the loop without changing how the rule starts out:
//  - a raise needs the newest frame itself over the target and a lowering
//    needs it under, so a frame that stays in the window is answered once;
//  - once the QP has held for a while, a mean outside a narrow band around
//    the target moves it by one;
//  - a long-run account of the bytes over or under budget (intra frames
//    included, they are on the link too) shifts the target the rules steer
//    at, so the rate over seconds comes back to the target. It starts
//    steering after a few P frames; the account builds from the first frame.
#include "rate_control.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace {

// P frames at one QP before the steady-state band applies, and its width.
constexpr int kSteadyFrames = 12;
constexpr double kSteadyBand = 0.05;
// Share of the long-run balance (in frames' worth of target) by which the
// steered target moves, and the P frames before it steers. An overspend can
// lower the steered target to half; savings raise it by at most a tenth, so
// a quiet scene does not bank bandwidth for a later burst. The balance is
// kept within what those limits can use.
constexpr double kAccountGain = 0.02;
constexpr int kAccountWarmUp = 8;
constexpr double kMinShift = 0.5;
constexpr double kMaxShift = 1.1;
constexpr double kDebtFrames = (1.0 - kMinShift) / kAccountGain;
constexpr double kCreditFrames = (kMaxShift - 1.0) / kAccountGain;

struct TrovRateControlState {
    int history[4] = {};
    float target = 0.0f;
    int minQp = 20;
    int maxQp = 50;
    int index = 0;
    // P frames coded at heldQp since it last changed, and their bytes.
    int heldQp = -1;
    int heldFrames = 0;
    long long heldBytes = 0;
    // Bytes over (positive) or under budget since the reset, and the P
    // frames seen.
    double balance = 0.0;
    int pFrames = 0;
};

std::mutex &rateControlLock()
{
    static std::mutex m;
    return m;
}

TrovRateControlState &rateControlState()
{
    static TrovRateControlState s;
    return s;
}

} // namespace

void trovRateControlReset(int target, int, int)
{
    std::lock_guard<std::mutex> lock(rateControlLock());
    TrovRateControlState &s = rateControlState();
    for (int &h : s.history)
        h = target;
    s.target = static_cast<float>(target);
    s.minQp = 20;
    s.maxQp = 50;
    s.index = 0;
    s.heldQp = -1;
    s.heldFrames = 0;
    s.heldBytes = 0;
    s.balance = 0.0;
    s.pFrames = 0;
}

int trovRateControlNextQp(int qp, int frameBytes, int wasIntra)
{
    std::lock_guard<std::mutex> lock(rateControlLock());
    TrovRateControlState &s = rateControlState();
    const double nominal = s.target;
    if (nominal > 0.0) {
        s.balance =
            std::max(-kCreditFrames * nominal, std::min(kDebtFrames * nominal, s.balance + frameBytes - nominal));
    }
    if (wasIntra)
        return qp;
    ++s.pFrames;
    s.history[s.index] = frameBytes;
    s.index = (s.index + 1) % 4;
    const int average = (s.history[0] + s.history[1] + s.history[2] + s.history[3]) / 4;
    if (s.heldQp != qp) {
        s.heldQp = qp;
        s.heldFrames = 0;
        s.heldBytes = 0;
    }
    ++s.heldFrames;
    s.heldBytes += frameBytes;

    double target = nominal;
    if (nominal > 0.0 && s.pFrames > kAccountWarmUp)
        target = nominal * std::max(kMinShift, std::min(kMaxShift, 1.0 - kAccountGain * s.balance / nominal));

    const int used = qp;
    if (target <= 0.0) {
        // No byte budget at all: every frame is over it, and the excess
        // would divide by zero.
        qp = s.maxQp;
    } else if (target < average) {
        if (frameBytes > target)
            qp += static_cast<int>((average - target) * 100.0 / (target * 20.0));
    } else if (target > average) {
        // A zero average would divide by zero; it lowers the QP by one.
        const int step = average == 0 ? 1 : static_cast<int>((target - average) * 100.0 / (average * 50.0));
        if (step >= 1 && frameBytes < target)
            qp -= 1;
    }
    if (qp == used && target > 0.0 && s.heldFrames >= kSteadyFrames) {
        const double mean = static_cast<double>(s.heldBytes) / s.heldFrames;
        if (mean > target * (1.0 + kSteadyBand))
            qp += 1;
        else if (mean < target * (1.0 - kSteadyBand))
            qp -= 1;
    }
    if (qp < s.minQp)
        qp = s.minQp;
    if (qp > s.maxQp)
        qp = s.maxQp;
    return qp;
}

int trovRateControlStartQp(int target, int width, int height)
{
    // QP 34 suits camera pictures at about 0.07 bits per pixel; each halving
    // of the budget below that costs about 6 QP (one doubling of the
    // quantiser step). Larger budgets start at 34 all the same: the first
    // picture is intra and its size is not known before it is coded, so a
    // lower start would make a hard scene's first picture larger still,
    // while on an easy scene the rules lower the QP by one a frame within
    // the first second.
    constexpr int kAnchorQp = 34;
    constexpr double kAnchorBitsPerPixel = 0.07;
    const double pixels = static_cast<double>(width) * height;
    if (target <= 0 || pixels <= 0.0)
        return 50;
    const double bpp = target * 8.0 / pixels;
    const int qp = static_cast<int>(std::lround(kAnchorQp - 6.0 * std::log2(bpp / kAnchorBitsPerPixel)));
    return std::max(kAnchorQp, std::min(50, qp));
}

void trovRateControlInit(int target, int width, int height) { trovRateControlReset(target, width, height); }

int trovRateControlUpdate(int qp, int frameBytes, int wasIntra)
{
    return trovRateControlNextQp(qp, frameBytes, wasIntra);
}
