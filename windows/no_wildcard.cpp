/*
 * The C runtime must not expand wildcards on the command line: the '*' of
 * "mediadrop D:\Downloads\*" has to reach main as typed, since the tool
 * picks the newest entry itself. MinGW's startup code reads this variable.
 */
extern "C" {
int _dowildcard = 0;
}
