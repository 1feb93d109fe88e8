// The fault shim: makes the nth read of one file fail with a chosen error
// number, and may make the file grow first. Linked into the test program,
// or preloaded (LD_PRELOAD) into the command-line host, where the
// environment arms it:
//
//   TAGWALK_FAULT=PATH:N:ERRNO[:GROW]   e.g. /tmp/a.dcm:3:5:0 (EIO at read 3)
//
// A read is one read/pread/pread64 call on a descriptor of that file (told
// apart by device and inode). The failing call delivers nothing, as a
// failed read does; EINTR fails once, so a retry goes through. GROW bytes
// (a run of empty items, which keeps any unbounded scan going) are appended
// just before read N, whatever its error. With TAGWALK_FAULT_COUNT=FILE the
// count of reads of the armed file is written to FILE at exit.
//
// A negative ERRNO is a mode that fails nothing:
//   TAGWALK_FAULT_EARLY_END  read N delivers nothing, as at the end of the
//                            file; later reads deliver as before;
//   TAGWALK_FAULT_SHRINK     from read N on the file ends where read N
//                            starts, as if it had been cut there: that read
//                            and later ones deliver nothing at or past that
//                            offset. The file itself is not touched.
#pragma once

#define TAGWALK_FAULT_EARLY_END (-1)
#define TAGWALK_FAULT_SHRINK (-2)

#ifdef __cplusplus
extern "C" {
#endif

void tagwalkFaultArm(const char* path, long nth, int error, long grow);
void tagwalkFaultDisarm(void);
// Reads of the armed file since it was armed, the failed one included.
long tagwalkFaultReads(void);

#ifdef __cplusplus
}
#endif
