#pragma once
// Heap allocations through operator new since the program started: the
// benchmarks that link bench_allocation_counter count them per ping.

long allocationCount();
