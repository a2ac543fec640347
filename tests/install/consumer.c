/* consumer.c - probes a file through the installed module and kernel:
 * prints "width x height, bits, pages" and succeeds for a PCX or DCX file. */
#include <stdio.h>
#include <string.h>

#include "abi/qxpcx.h"
#include "kernel/kernel.h"

int main(int argc, char** argv) {
    FileInfo info;
    FilterOptions options;
    FilterInfoRequest request;
    int32_t file, result;
    if (argc != 2) return 2;
    file = krnOpenFile(argv[1], KRN_OPEN_BINARY, KRN_PERM_READ);
    if (file < 0) return 1;
    memset(&info, 0, sizeof info);
    memset(&options, 0, sizeof options);
    memset(&request, 0, sizeof request);
    options.OptionFlags = OPTFLAG_COUNT_PAGES;
    request.FileHandle = file;
    request.Info = &info;
    request.PageNumber = 1;
    request.Options = &options;
    result = fltInfo(&request);
    krnCloseFile(file);
    printf("%d x %d, %d bits, %u pages\n", info.Width, info.Height, info.BitsPerPixel,
           info.TotalPages);
    return result == RESULT_SUCCESS ? 0 : 1;
}
