// The sanitizers' options, built into every instrumented program of a sanitizer build (the tests
// and the brinmoss-diff they run), so that any run of them, from ctest or by hand, checks alike.
// A report always fails the run with a status no program of ours gives: a test expecting 1
// ("differs") never passes on a sanitizer's exit.

extern "C" const char* __tsan_default_options()
{
    return "suppressions=" BRINMOSS_THREAD_SUPPRESSIONS ":exitcode=66:second_deadlock_stack=1";
}

// Leaks are not looked for: LeakSanitizer's stop of every thread at exit itself crashes now and
// then while the decoders' threads wind down (a failure of no code of ours). The tests preload a
// library of failing reads, which then comes before the runtime.
extern "C" const char* __asan_default_options()
{
    return "exitcode=99:detect_leaks=0:verify_asan_link_order=0:detect_stack_use_after_return=1:check_initialization_order=1";
}

extern "C" const char* __ubsan_default_options()
{
    return "exitcode=98:print_stacktrace=1:halt_on_error=1";
}
