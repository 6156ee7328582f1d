#pragma once

/// Ends the process at once by SIGABRT, an abnormal end that a parent can tell from
/// every exit code. Writes nothing, runs no exit handler and none of the launcher's
/// cleanup: an unpack directory stays, a running child is left alone.
[[noreturn]] void fail_fast();
