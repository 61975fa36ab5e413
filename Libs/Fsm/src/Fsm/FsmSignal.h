#pragma once

#include <memory>

class CFsmBase;

// Payload of a signal: a heap byte array owned by the signal that carries it.
// Whoever ends up holding the signal owns the bytes; a job that wants to keep
// them moves them out, otherwise they go with the signal.
using FsmPayload = std::unique_ptr<char[]>;

// Event object of the state machines. Signals are heap objects handed around
// as std::unique_ptr; the payload belongs to the derived signal classes.
class CFsmSignal
{
public:
    CFsmSignal(int iSignal, CFsmBase* pOwner);
    virtual ~CFsmSignal();

    CFsmSignal(const CFsmSignal&) = delete;
    CFsmSignal& operator=(const CFsmSignal&) = delete;

    int GetSignal() const { return iSignal; }

    char szText[100];     // zero-filled; carried along when a timer fires
    char acGuard[10];     // ten 'X' ('T' in a timer signal)
    int iSignal;
    CFsmBase* pOwner;     // sending machine; null for timers and wake-ups
    bool bOwnsData;
};

// One-shot (or periodic) timer of a machine; always id -2. When it expires the
// machine raises iTargetSignal with a copy of the payload.
class CFsmTimeSignal : public CFsmSignal
{
public:
    CFsmTimeSignal(int iSignal, int iTargetSignal, int iDelayMs, FsmPayload pPayload, int iLength);

    // Counts ms off the remaining time; true once it has fallen below 0.
    bool Tick(int iMs);

    int iTargetSignal;
    int iRemainingMs;
    int iPeriodMs;        // 0: one-shot
    int iLen;
    FsmPayload pData;
};

// Signal with a byte payload (for example the raw bytes of a telegram).
// Invariant: pData is null exactly when iLen is 0.
class CQELSignal : public CFsmSignal
{
public:
    CQELSignal(int iSignal, CFsmBase* pOwner, FsmPayload pPayload, int iLength);
    CQELSignal(int iSignal, FsmPayload pPayload, int iLength);
    // The signal an expired timer raises: its target id, text and owner, and
    // a copy of its payload.
    explicit CQELSignal(const CFsmTimeSignal& timer);

    // Drops the payload (the bytes are freed here).
    void FreeData();

    int iLen;
    FsmPayload pData;
};
