// Rate control: the average of the last four P-frame sizes against the
// target moves the QP; up in proportion to the excess, down by at most one.
#include "rate_control.h"

#include <mutex>

namespace {

struct TrovRateControlState {
    int history[4] = {};
    float target = 0.0f;
    int minQp = 20;
    int maxQp = 50;
    int index = 0;
};

std::mutex& rateControlLock()
{
    static std::mutex m;
    return m;
}

TrovRateControlState& rateControlState()
{
    static TrovRateControlState s;
    return s;
}

}  // namespace

void trovRateControlReset(int target, int, int)
{
    std::lock_guard<std::mutex> lock(rateControlLock());
    TrovRateControlState& s = rateControlState();
    for (int& h : s.history)
        h = target;
    s.target = static_cast<float>(target);
    s.minQp = 20;
    s.maxQp = 50;
    s.index = 0;
}

int trovRateControlNextQp(int qp, int frameBytes, int wasIntra)
{
    std::lock_guard<std::mutex> lock(rateControlLock());
    TrovRateControlState& s = rateControlState();
    if (wasIntra)
        return qp;
    s.history[s.index] = frameBytes;
    s.index = (s.index + 1) % 4;
    const int average = (s.history[0] + s.history[1] + s.history[2] + s.history[3]) / 4;
    const double target = s.target;
    if (target <= 0.0) {
        // No byte budget at all: every frame is over it, and the excess
        // would divide by zero.
        qp = s.maxQp;
    } else if (target < average) {
        qp += static_cast<int>((average - target) * 100.0 / (target * 20.0));
    } else if (target > average) {
        // A zero average would divide by zero; it lowers the QP by one.
        const int step = average == 0 ? 1 : static_cast<int>((target - average) * 100.0 / (average * 50.0));
        if (step >= 1)
            qp -= 1;
    }
    if (qp < s.minQp)
        qp = s.minQp;
    if (qp > s.maxQp)
        qp = s.maxQp;
    return qp;
}

void trovRateControlInit(int target, int width, int height) { trovRateControlReset(target, width, height); }

int trovRateControlUpdate(int qp, int frameBytes, int wasIntra) { return trovRateControlNextQp(qp, frameBytes, wasIntra); }
