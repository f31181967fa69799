// Anchor of the Windows cross-compile check: proves the toolchain and the Windows headers work.
#include <windows.h>

int velmora_windows_check_anchor() { return static_cast<int>(GetCurrentProcessId() != 0); }
