/* hold_file FILE: holds FILE open with no sharing, as an editor or a virus
   scanner may, until FILE.release appears; says "held" once it holds it.
   Built with MinGW by scripts/test-windows.sh. */
#include <stdio.h>
#include <wchar.h>
#include <windows.h>

int wmain(int argc, wchar_t **argv) {
    if (argc != 2)
        return 2;
    const HANDLE file = CreateFileW(argv[1], GENERIC_READ, 0, NULL, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return 1;
    puts("held");
    fflush(stdout);
    wchar_t release[MAX_PATH];
    swprintf(release, MAX_PATH, L"%ls.release", argv[1]);
    while (GetFileAttributesW(release) == INVALID_FILE_ATTRIBUTES)
        Sleep(50);
    CloseHandle(file);
    return 0;
}
