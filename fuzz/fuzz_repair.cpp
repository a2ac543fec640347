// The repair of a DCX directory (dcx/repair.h) on arbitrary file contents.
// Parameters (trailing byte): bit 0 scan, bit 1 drop damaged pages. The
// repaired file must be the plan's pages, back to back behind a full
// directory listing them, each page's bytes those of the input; and a
// repair of the repaired file, when each page holds at least a header's
// bytes, keeps every page where it stands and drops no entry.
#include <cstring>
#include <vector>

#include "dcx/directory.h"
#include "dcx/repair.h"
#include "fuzz/fuzz.h"
#include "pcx/bytes.h"

namespace {

bool append(void* context, const void* bytes, uint32_t count) noexcept {
    auto& out = *static_cast<std::vector<uint8_t>*>(context);
    const auto* p = static_cast<const uint8_t*>(bytes);
    out.insert(out.end(), p, p + count);
    return true;
}

std::vector<uint8_t> repaired(const std::vector<uint8_t>& file, const qx::RepairOptions& options,
                              qx::RepairPlan& plan) {
    qx::MemoryReader memory(file.data(), uint32_t(file.size()));
    plan = qx::dcxPlanRepair(memory.reader(), uint32_t(file.size()), options);
    std::vector<uint8_t> out;
    if (plan.plainPcx || plan.pages.empty()) return out;
    std::vector<uint8_t> buffer(4096);
    const qx::StreamWriter writer{&out, append};
    fuzz::require(
        qx::dcxWriteRepair(memory.reader(), plan, writer, buffer.data(), uint32_t(buffer.size())),
        "the repaired file is written");
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::Input input(data, size, 1);
    const std::vector<uint8_t>& file = input.file();
    qx::RepairOptions options;
    options.scan = input.u8(0) & 1u;
    options.dropDamaged = input.u8(0) & 2u;
    qx::RepairPlan plan;
    const std::vector<uint8_t> out = repaired(file, options, plan);
    if (out.empty()) return 0;

    fuzz::require(plan.pages.size() <= qx::DCX_MAX_PAGES, "at most 1023 pages",
                  long(plan.pages.size()));
    fuzz::require(out.size() == plan.size(), "the planned size", long(out.size()));
    fuzz::require(qx::loadU32(out.data()) == qx::DCX_MAGIC, "the magic");
    uint64_t at = qx::DCX_DIRECTORY_SIZE;
    for (size_t i = 0; i <= plan.pages.size() && i < qx::DCX_MAX_PAGES + 1; ++i) {
        const uint32_t word = qx::loadU32(out.data() + 4 * (i + 1));
        if (i == plan.pages.size()) {
            fuzz::require(word == 0, "the terminator");
            break;
        }
        const qx::RepairPage& p = plan.pages[i];
        fuzz::require(word == at, "the page's offset", long(i));
        const uint32_t data = p.copyEnd - p.start;
        fuzz::require(std::memcmp(out.data() + at, file.data() + p.start, data) == 0,
                      "the page's bytes", long(i));
        if (p.trailer)
            fuzz::require(std::memcmp(out.data() + at + data, file.data() + p.trailer,
                                      qx::kPaletteTrailerSize) == 0,
                          "the page's trailer", long(i));
        at += p.bytes();
    }

    // The repaired file's own entries all stand.
    bool headers = true;
    for (const qx::RepairPage& p : plan.pages) headers = headers && p.bytes() >= qx::kPcxHeaderSize;
    qx::RepairPlan again;
    repaired(out, qx::RepairOptions{}, again);
    if (headers) {
        fuzz::require(again.magic && !again.directoryLost, "the directory stands");
        fuzz::require(again.dropped.empty(), "no entry dropped", long(again.dropped.size()));
        fuzz::require(again.pages.size() == plan.pages.size(), "every page kept",
                      long(again.pages.size()));
    }
    return 0;
}
