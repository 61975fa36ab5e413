#pragma once

#include <cstddef>

// One row of a signal-name catalogue: signal id and the name printed in traces.
struct tagSignalEntry
{
    int iSignal;
    const char* szName;
};

// The catalogue of every signal name of the system, ending with the row
// {0, "END_OF_TABLE"}. Some ids occur twice; a lookup takes the first row.
extern const tagSignalEntry SignalNameTable[];

// Number of rows of SignalNameTable, the end row included.
extern const std::size_t SignalNameTableRows;

// Name of the first row with that id before the end row, or null.
const char* FindSignalName(const tagSignalEntry* pTable, int iSignal);
