# Sourced: sanitizer_env LANE exports the runtime settings the suites run
# with under LANE (address or thread); sanitizer_env_clear unsets them.
# The JVM handles its own segmentation faults, so ASan leaves them to it.
# Suppressions name only the JVM's libraries and, for the race detector,
# Debian's uninstrumented libutils (tests/sanitizers/).
sanitizer_env() {
  local supp
  supp=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tests/sanitizers
  case $1 in
    address)
      export ASAN_OPTIONS=handle_segv=0:allow_user_segv_handler=1:detect_leaks=1:detect_stack_use_after_return=0
      export LSAN_OPTIONS=suppressions=$supp/lsan.supp:print_suppressions=0
      export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ;;
    thread)
      export TSAN_OPTIONS=suppressions=$supp/tsan.supp:halt_on_error=1:second_deadlock_stack=1 ;;
    *) echo "unknown sanitizer lane $1" >&2; return 2 ;;
  esac
}

sanitizer_env_clear() { unset ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS; }
