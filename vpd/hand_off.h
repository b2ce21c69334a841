#pragma once

// Starts send.bat as a separate process in the working directory, where
// VPD.TXT lies, and returns at once. Its outcome is never looked at: a
// missing or failing send.bat is not reported.
void startSendBat();
