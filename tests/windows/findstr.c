/* findstr "^" as Windows has it, for Wine 8, whose findstr.exe is a stub that
   prints nothing: every line of standard input to standard output as it is
   (a last line without a line end gets CR LF). The reference send.bat copies
   its VPD.TXT with it. Only that one form; anything else is refused. */
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
    if (argc != 2 || strcmp(argv[1], "^") != 0) {
        fputs("findstr (test stand-in): only findstr \"^\"\n", stderr);
        return 2;
    }
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    int c, last = '\n';
    while ((c = getchar()) != EOF) {
        putchar(c);
        last = c;
    }
    if (last != '\n')
        fputs("\r\n", stdout);
    return 0;
}
