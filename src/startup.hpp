// Process set-up that must happen before the run touches any descriptor.
#pragma once

// Opens each closed descriptor among 0, 1 and 2 on /dev/null, read-write, so
// that no file the program opens later takes a standard stream's number.
// Aborts when that is impossible.
void open_standard_descriptors();

// A vanished pipe reader then shows as a failed write, not a signal.
void ignore_sigpipe();
