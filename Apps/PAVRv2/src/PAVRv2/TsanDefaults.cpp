// ThreadSanitizer defaults of the process (linked into the PAVR_TSAN build
// only). The process ends through _exit, on purpose without destructors, so
// the threads that have already ended by then (the IO-context thread, the
// processing feed) are never joined: the tool would report them as leaked
// threads, which says nothing about a race. Data races are still reported.
extern "C" const char* __tsan_default_options() { return "report_thread_leaks=0"; }
