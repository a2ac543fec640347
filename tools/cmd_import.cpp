// cmd_import.cpp - qxpcx import: a new single-page PCX file from PNG or PNM.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "tools/commands.h"
#include "tools/image_io.h"
#include "tools/options.h"
#include "tools/pages.h"
#include "tools/safety.h"
#include "tools/temp_file.h"

namespace qxtool {

namespace {

int run(int argc, char** argv) {
    const Args a = parse("import", argc, argv, {{"-o", "--bpp", "--dpi"}, {}});
    if (a.positional.size() != 1) throw Usage("import: give one IN");
    if (!a.has("-o")) throw Usage("import: no output given (-o OUT.pcx)");
    const std::string in = a.positional[0], out = a.value("-o");
    const FileFormat outFormat = formatOfName(out);
    if (out != "-" && outFormat != FileFormat::Pcx && outFormat != FileFormat::Dcx)
        throw Usage("import: " + out +
                    ": the output is a PCX file: name it .pcx (or .dcx), or '-'");
    refuseOverInput("import", in, out);
    int32_t bpp = depthOption("import", a);
    const Resolution dpi = dpiOption("import", a);
    const Picture picture = readInput(in);
    if (!bpp) bpp = naturalDepth(picture);
    qxpcx_image image = imageOf(picture);
    applyResolution(dpi, image);
    const std::string doing = "page 1: saving " + in + " at " + std::to_string(bpp) + " bits";
    if (out == "-") {
        // The module writes files: the page goes through one in the
        // temporary folder, then to standard output.
        const char* tmp = std::getenv("TMPDIR");
        TempFile temp(std::string(tmp && *tmp ? tmp : "/tmp") + "/qxpcx-import");
        savePage(temp.path(), image, bpp, QXPCX_SAVE_NEW, 0, "standard output", doing);
        std::ifstream saved(temp.path(), std::ios::binary);
        std::cout << saved.rdbuf();
        std::cout.flush();
        if (!std::cout) throw Failure("standard output: cannot be written");
        return 0;
    }
    TempFile temp(out);
    savePage(temp.path(), image, bpp, QXPCX_SAVE_NEW, 0, out, doing);
    temp.commit();
    return 0;
}

}  // namespace

const Command kImportCommand = {
    "import",
    "usage: qxpcx import IN -o OUT.pcx [--bpp 1|4|8|24] [--dpi X[,Y]]\n"
    "\n"
    "Makes a new single-page PCX file from a PNG (any colour type, palette,\n"
    "grey, 16-bit, alpha composed over white) or PNM file (P1-P7); IN '-' reads\n"
    "standard input. Without --bpp the depth follows the picture: 1, 4 or 8 bits\n"
    "for a palette of up to 2, 16 or 256 colours, 8 for grey, 24 otherwise.\n"
    "Pictures that fit the depth are kept exactly; others are quantized with\n"
    "dithering (4 and 8 bits) or dithered to black and white (1 bit).\n"
    "The resolution is the PNG file's (pHYs), else 72 dpi; --dpi X or X,Y sets\n"
    "it (1 to 32767 dots per inch).\n"
    "OUT must be named .pcx (or .dcx), or be '-' for standard output, and may\n"
    "not be IN. The file appears complete or not at all.\n",
    run,
};

}  // namespace qxtool
