// Waiting on a socket with a time-out, for the record's client-side bounds.
#pragma once

// True when the socket is ready for reading (or for writing: forWrite)
// within timeoutMs, or has an error or hang-up to report (the caller's next
// read says which); false on the time-out.
bool WaitSocket(int socket, bool forWrite, int timeoutMs);
