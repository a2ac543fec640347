// results.cpp - the name and text of every result the library returns: the
// module's codes, the host conversions' failures and the library's own.
#include "abi/qxpcx.h"
#include "embed/qxpcx_embed.h"
#include "platform/host/convert.h"

// The library's codes are the module's and the host's own values.
static_assert(QXPCX_OK == RESULT_SUCCESS && QXPCX_NOT_RECOGNISED == RESULT_NOT_RECOGNISED &&
                  QXPCX_NO_MEMORY == RESULT_NO_MEMORY && QXPCX_SEEK_FAILED == RESULT_SEEK_FAILED &&
                  QXPCX_WRITE_FAILED == RESULT_WRITE_FAILED &&
                  QXPCX_READ_FAILED == RESULT_READ_FAILED &&
                  QXPCX_NO_FILE_NAME == RESULT_NO_FILE_NAME &&
                  QXPCX_BAD_FORMAT == RESULT_BAD_FORMAT &&
                  QXPCX_OPEN_FAILED == RESULT_OPEN_FAILED &&
                  QXPCX_CREATE_FAILED == RESULT_CREATE_FAILED &&
                  QXPCX_BAD_BITS_PER_PIXEL == RESULT_BAD_BITS_PER_PIXEL &&
                  QXPCX_BAD_PAGE == RESULT_BAD_PAGE && QXPCX_NOT_MULTIPAGE == RESULT_NOT_MULTIPAGE,
              "module result codes");
// hostResultText is called with a qxpcx_result as it stands, so these values must agree or a host
// failure would get another failure's text. A mismatch stops the build.
static_assert(QXPCX_HOST_NO_MEMORY == host::HOST_NO_MEMORY &&
                  QXPCX_HOST_BAD_BITMAP == host::HOST_BAD_BITMAP &&
                  QXPCX_HOST_QUANTIZE_FAILED == host::HOST_QUANTIZE_FAILED &&
                  QXPCX_HOST_BAD_ROW == host::HOST_BAD_ROW &&
                  QXPCX_HOST_NO_QUANTIZER == host::HOST_NO_QUANTIZER,
              "host result codes");

namespace {

// One row per code, found by a search on code, so the order of the rows carries no meaning; if a
// code appeared twice, the first row would win.
struct Result {
    qxpcx_result code;
    // Returned as it is by qxpcx_result_name. The module's codes carry their RESULT_ spelling
    // here, so QXPCX_OK is named "RESULT_SUCCESS".
    const char* name;
    // Null marks a code whose text comes from host::hostResultText instead, which keeps those
    // texts in one place.
    const char* text;
};

// The host's texts are the conversions' own (hostResultText).
constexpr Result kResults[] = {
    {QXPCX_OK, "RESULT_SUCCESS", "success"},
    {QXPCX_NOT_RECOGNISED, "RESULT_NOT_RECOGNISED", "not a PCX or DCX page"},
    {QXPCX_NO_MEMORY, "RESULT_NO_MEMORY", "not enough memory"},
    {QXPCX_SEEK_FAILED, "RESULT_SEEK_FAILED", "a seek in the file failed"},
    {QXPCX_WRITE_FAILED, "RESULT_WRITE_FAILED", "the file could not be written"},
    {QXPCX_READ_FAILED, "RESULT_READ_FAILED", "the file could not be read"},
    {QXPCX_NO_FILE_NAME, "RESULT_NO_FILE_NAME", "no file name"},
    {QXPCX_BAD_FORMAT, "RESULT_BAD_FORMAT", "not a PCX page, or its header is short"},
    {QXPCX_OPEN_FAILED, "RESULT_OPEN_FAILED", "the file could not be opened"},
    {QXPCX_CREATE_FAILED, "RESULT_CREATE_FAILED", "the file could not be created"},
    {QXPCX_BAD_BITS_PER_PIXEL, "RESULT_BAD_BITS_PER_PIXEL", "bits per pixel not supported"},
    {QXPCX_BAD_PAGE, "RESULT_BAD_PAGE", "no such page"},
    {QXPCX_NOT_MULTIPAGE, "RESULT_NOT_MULTIPAGE", "not a DCX file of two or more pages"},
    {QXPCX_HOST_NO_MEMORY, "QXPCX_HOST_NO_MEMORY", nullptr},
    {QXPCX_HOST_BAD_BITMAP, "QXPCX_HOST_BAD_BITMAP", nullptr},
    {QXPCX_HOST_QUANTIZE_FAILED, "QXPCX_HOST_QUANTIZE_FAILED", nullptr},
    {QXPCX_HOST_BAD_ROW, "QXPCX_HOST_BAD_ROW", nullptr},
    {QXPCX_HOST_NO_QUANTIZER, "QXPCX_HOST_NO_QUANTIZER", nullptr},
    {QXPCX_E_MODULE, "QXPCX_E_MODULE",
     "the module QXPCX10N cannot be loaded or lacks an entry point"},
    {QXPCX_E_ARGUMENT, "QXPCX_E_ARGUMENT", "a null pointer, or an unknown layout, mode or depth"},
    {QXPCX_E_NO_FILE, "QXPCX_E_NO_FILE", "no such file, or not a regular file"},
    {QXPCX_E_NO_SUCH_PAGE, "QXPCX_E_NO_SUCH_PAGE", "the file has no page of that number"},
    {QXPCX_E_BUFFER, "QXPCX_E_BUFFER", "the buffer or its stride is too small for the page"},
    {QXPCX_E_EMPTY_PAGE, "QXPCX_E_EMPTY_PAGE", "the page has no pixels"},
    {QXPCX_E_TOO_LARGE, "QXPCX_E_TOO_LARGE", "the page or picture is too large for memory"},
    {QXPCX_E_INTERNAL, "QXPCX_E_INTERNAL", "an unexpected failure in the library"},
    {QXPCX_E_BUSY, "QXPCX_E_BUSY", "another edit of the file is running"},
    {QXPCX_E_JOURNAL, "QXPCX_E_JOURNAL",
     "the edit's journal could not be made, kept or rolled back"},
    {QXPCX_E_DAMAGED, "QXPCX_E_DAMAGED", "the page's data end early or are damaged"},
    {QXPCX_E_LIMIT, "QXPCX_E_LIMIT", "the page has more pixels than the pixel budget"},
    {QXPCX_E_CHANGED, "QXPCX_E_CHANGED", "the file changed since it was opened"},
    {QXPCX_E_IO, "QXPCX_E_IO", "a read, seek or write failed during the call"},
    {QXPCX_E_UNDONE, "QXPCX_E_UNDONE", "the edit was rolled back before this call"},
    {QXPCX_E_BAD_DIRECTORY, "QXPCX_E_BAD_DIRECTORY",
     "the DCX directory is damaged: the file is not edited"},
};

// Meanings that belong to one entry point.
constexpr struct {
    // A row applies only when code and op both match, so one code can carry several texts:
    // QXPCX_BAD_FORMAT has one for a save and another for info and load. Other pairs fall through
    // to kResults.
    qxpcx_result code;
    // Compared for equality, not as a bit mask, which is why info and load each need a row for the
    // same text.
    uint32_t op;
    // Returned without a fallback, so unlike the text in kResults it must not be null.
    const char* text;
} kSpecific[] = {
    {QXPCX_BAD_FORMAT, QXPCX_OP_SAVE,
     "the picture does not fit a PCX page (up to 32768 pixels high, and wide: 32768 at 1 and 4 "
     "bits, 32766 at 8 and 24 bits)"},
    {QXPCX_BAD_FORMAT, QXPCX_OP_INFO, "the page's planes and bits per plane are not a PCX depth"},
    {QXPCX_BAD_FORMAT, QXPCX_OP_LOAD, "the page's planes and bits per plane are not a PCX depth"},
    {QXPCX_WRITE_FAILED, QXPCX_OP_SAVE,
     "the file could not be written, or the DCX directory is full"},
    {QXPCX_BAD_PAGE, QXPCX_OP_DELETE, "no such page, or the DCX directory is full"},
    {QXPCX_NO_MEMORY, QXPCX_OP_LOAD, "not enough memory, or the page is too large"},
};

// Gives null for a code outside the table, and both callers test for it. The pointer leads into a
// constant table, so it stays valid and nobody frees it.
const Result* find(qxpcx_result code) {
    for (const Result& r : kResults)
        if (r.code == code) return &r;
    return nullptr;
}

}  // namespace

extern "C" {

// Goes from the narrowest meaning to the widest: kSpecific, then kResults, then the host's text.
// QXPCX_BAD_PAGE with QXPCX_OP_DELETE gives "no such page, or the DCX directory is full"; with
// QXPCX_OP_LOAD no specific row matches and it gives "no such page". The result is never null.
const char* qxpcx_strerror_op(qxpcx_result result, uint32_t op) {
    // This has to come before the general lookup, because kResults has a row for each of these
    // codes too and would hide the narrower text.
    for (const auto& s : kSpecific)
        if (s.code == result && s.op == op) return s.text;
    const Result* r = find(result);
    if (!r) return "unknown result";
    if (r->text) return r->text;
    // Only the QXPCX_HOST_ rows come this far. Their code can be passed on unchanged because the
    // assertion above ties the two sets of values together.
    const char* host = host::hostResultText(result);
    return host ? host : "unknown result";
}

// No row of kSpecific names QXPCX_OP_ANY, so the answer is the general text. A row added there
// with that op would override kResults for this call.
const char* qxpcx_strerror(qxpcx_result result) {
    return qxpcx_strerror_op(result, QXPCX_OP_ANY);
}

// An unknown code gives null here, not a placeholder as in qxpcx_strerror, so callers must test
// the result before printing it.
const char* qxpcx_result_name(qxpcx_result result) {
    const Result* r = find(result);
    return r ? r->name : nullptr;
}

// The macro is expanded in the library, so a caller gets the version the library was built with
// even when its own header differs.
const char* qxpcx_version(void) {
    return QXPCX_EMBED_VERSION;
}

}  // extern "C"

namespace {

// The name is for people and may repeat, while the key tells the sources apart: both trailer
// sources are named "256-colour trailer", but their keys are "trailer" and "trailer-after-data".
struct PaletteSourceName {
    uint32_t source;
    const char* name;
    const char* key;
};

// Both trailer sources read as one to a user: where the trailer was found
// is the integrity reading's business, not the description's.
constexpr PaletteSourceName kPaletteSources[] = {
    {QXPCX_PALETTE_NONE, "none", "none"},
    {QXPCX_PALETTE_BLACK_WHITE, "black and white", "black-white"},
    {QXPCX_PALETTE_HEADER_2, "2-colour header", "header-2"},
    {QXPCX_PALETTE_HEADER_16, "16-colour header", "header-16"},
    {QXPCX_PALETTE_GENERATED_8, "generated 8-colour", "generated-8"},
    {QXPCX_PALETTE_TRAILER, "256-colour trailer", "trailer"},
    {QXPCX_PALETTE_TRAILER_AFTER_DATA, "256-colour trailer", "trailer-after-data"},
    {QXPCX_PALETTE_GREY_RAMP, "grey ramp (no trailer)", "grey-ramp"},
};

// An unlisted source falls back to the first row, so the "none" row must stay first in the table.
const PaletteSourceName& paletteSource(uint32_t source) {
    for (const auto& entry : kPaletteSources)
        if (entry.source == source) return entry;
    return kPaletteSources[0];
}

}  // namespace

// Never null, but an unlisted value also reads "none" and cannot be told from a page without a
// palette.
const char* qxpcx_palette_source_name(uint32_t source) {
    return paletteSource(source).name;
}
const char* qxpcx_palette_source_key(uint32_t source) {
    return paletteSource(source).key;
}
