/*
 * Builds the signals that the state machines queue: a base signal with a zeroed text buffer and a
 * filled guard area, a timer signal that counts a delay down toward its target signal id, and a
 * payload signal. Every payload length is normalised, so the length and the bytes always agree. A
 * payload signal can be built from a timer by copying its text and payload bytes, which leaves the
 * timer holding its own bytes.
 */
#include "Fsm/FsmSignal.h"

#include <cstdint>
#include <cstring>
#include <limits>

namespace {

// A payload without bytes carries no length, and a length without bytes no
// payload, so a job can always read iLen bytes from pData.
int NormalisedLength(const FsmPayload& pPayload, int iLength)
{
    // Example: a null payload with length 8 gives 0, and so does a payload with length -3.
    return (pPayload && iLength > 0) ? iLength : 0;
}

} // namespace

CFsmSignal::CFsmSignal(int iSignalId, CFsmBase* pOwnerFsm)
    : iSignal(iSignalId)
    , pOwner(pOwnerFsm)
    , bOwnsData(false)
{
    std::memset(szText, 0, sizeof szText);
    std::memset(acGuard, 'X', sizeof acGuard);
}

CFsmSignal::~CFsmSignal() = default;

CFsmTimeSignal::CFsmTimeSignal(int iSignalId, int iTarget, int iDelayMs, FsmPayload pPayload, int iLength)
    : CFsmSignal(iSignalId, nullptr)
    , iTargetSignal(iTarget)
    , iRemainingMs(iDelayMs)
    , iPeriodMs(0)
    , iLen(NormalisedLength(pPayload, iLength))
    , pData(iLen > 0 ? std::move(pPayload) : nullptr)
{
    std::memset(acGuard, 'T', sizeof acGuard);
    bOwnsData = true;
}

bool CFsmTimeSignal::Tick(int iMs)
{
    const std::int64_t iLeft = std::int64_t(iRemainingMs) - iMs;
    // Clamps at the int minimum so that a large tick cannot wrap around to a positive count.
    // Example: 5 ms left and Tick(10) gives -5 and expires; exactly 0 ms left has not yet expired.
    iRemainingMs = iLeft < std::numeric_limits<int>::min() ? std::numeric_limits<int>::min() : int(iLeft);
    return iRemainingMs < 0;
}

CQELSignal::CQELSignal(int iSignalId, CFsmBase* pOwnerFsm, FsmPayload pPayload, int iLength)
    : CFsmSignal(iSignalId, pOwnerFsm)
    , iLen(NormalisedLength(pPayload, iLength))
    , pData(iLen > 0 ? std::move(pPayload) : nullptr)
{
}

CQELSignal::CQELSignal(int iSignalId, FsmPayload pPayload, int iLength)
    : CQELSignal(iSignalId, nullptr, std::move(pPayload), iLength)
{
}

CQELSignal::CQELSignal(const CFsmTimeSignal& timer)
    : CFsmSignal(timer.iTargetSignal, timer.pOwner)
    , iLen(NormalisedLength(timer.pData, timer.iLen))
    , pData(nullptr)
{
    std::memcpy(szText, timer.szText, sizeof szText);
    if (iLen > 0)
    {
        // A fresh copy, because the timer's unique_ptr keeps its bytes.
        pData.reset(new char[iLen]);
        std::memcpy(pData.get(), timer.pData.get(), size_t(iLen));
    }
    bOwnsData = true;
}

void CQELSignal::FreeData()
{
    pData.reset();
    iLen = 0;
}
