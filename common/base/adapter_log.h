// adapter_log.h -- the time-stamped text log every part of a measuring process
// writes to ("<agent dir>/logs/web_log").
//
// Thread-safe and fork-safe; never allocates. A line is
// "dd/mm/yyyy hh:mm:ss  text\n" in local time. Texts longer than 1,023
// characters are cut. Failures to open the log go to standard error once per
// call, and the next call tries again.
#pragma once

namespace vostrel {

inline constexpr int kMessageSize = 1024;

// Appends one line with `text` unchanged.
void printErrorMsg(const char* text);

// Formats into a buffer of kMessageSize bytes of its own and logs the result;
// the formatted text is never used as a format again.
void logMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Formats one log line for the given calendar fields into `out` (at least
// kMessageSize + 32 bytes); returns its length. Exposed for tests.
int formatLogLine(char* out, int size, int day, int month, int year, int hour, int minute,
                  int second, const char* text);

// Gives an already open log descriptor to the owner and group that the shared
// objects get; set by the segment set-up, null until then.
using LogOwnershipHook = void (*)(int fd);
void setLogOwnershipHook(LogOwnershipHook hook);

// The server has closed or replaced the descriptors [first, last]: if the log's descriptor is
// among them it is the server's now, so the next line opens the log again instead of writing
// into whatever the number holds. Waits only for a line being written.
void forgetLogDescriptor(unsigned first, unsigned last);

// The calling thread has a descriptor table of its own (unshare(CLONE_FILES)): the process's
// log descriptor means nothing there, and a number opened there means nothing to the other
// threads. Its lines open the log, write and close it again, and the process's descriptor is
// never changed by them. For the rest of the thread's life (a forked child forgets it).
void logFromOwnDescriptorTable();

}  // namespace vostrel
