// file_type.h - the kinds of file the tool reads and writes, one name each:
// what a file's first bytes say it is, what an output's extension or
// --format asks for, what a picture is written as.
#pragma once

namespace qxtool {

// Pbm, Pgm, Ppm and Pam are the PNM files written; Pnm is any of P1 to P7
// as read.
enum class FileType { Png, Pbm, Pgm, Ppm, Pam, Pnm, Tiff, Jpeg, Pdf, Pcx, Dcx, Unknown };

}  // namespace qxtool
