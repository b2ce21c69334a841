#pragma once

// Starts send.bat as a separate process in the working directory, where
// VPD.TXT lies, and returns at once. Its outcome is never looked at: a
// missing or failing send.bat is not reported.
//
// Its standard input is this scan's VPD.TXT, whatever the next scan does to
// the file of that name: on POSIX the file itself, opened read-only (the next
// scan unlinks the name and creates a new file); on Windows, where an open
// file could be neither deleted nor replaced, a copy in the temp folder that
// goes when the last handle on it closes. A send.bat that reads VPD.TXT by
// its name works as before.
void startSendBat();
