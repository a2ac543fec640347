// cmd_repair.cpp - qxpcx repair: a DCX file whose directory is damaged,
// written anew with a directory rebuilt from the pages found in it. The
// embedding library does the work (qxpcx_repair); this asks and reports.
#include <cstdio>
#include <memory>
#include <string>

#include "embed/qxpcx_embed.h"
#include "tools/commands.h"
#include "tools/damage.h"
#include "tools/inputs.h"
#include "tools/names.h"
#include "tools/options.h"
#include "tools/safety.h"
#include "tools/temp_file.h"

namespace qxtool {
namespace {

// Holds the report that qxpcx_repair hands out through a pointer to this field, so that it is
// freed on every way out of run(), the throws included. Keep one owner for a report: a copy would
// free it a second time.
struct ReportOwner {
    qxpcx_repair_report* report = nullptr;
    ~ReportOwner() { qxpcx_repair_free(report); }
};

std::string bytes(uint64_t n) {
    return std::to_string(n) + (n == 1 ? " byte" : " bytes");
}

// One line of the report, in words.
std::string lineOf(const qxpcx_repair_item& item, const std::string& words) {
    const std::string at = " at offset " + std::to_string(item.offset);
    // An entry of 0 means that no directory entry led to the page; a slot other than 0 then names
    // the lost entry whose place it takes. Entry 0, slot 3 and offset 5000 give "found at offset
    // 5000, in place of entry 3"; with slot 0 as well, only "found at offset 5000".
    const std::string from = item.entry ? "entry " + std::to_string(item.entry) + at
                             : item.slot
                                 ? "found" + at + ", in place of entry " + std::to_string(item.slot)
                                 : "found" + at;
    // The words are shown only for a damaged page here, while jsonReport writes them for whole
    // pages too.
    const std::string state = item.whole ? "whole" : "damaged: " + words;
    switch (item.kind) {
        case QXPCX_REPAIR_KEPT:
            return "page " + std::to_string(item.page) + ": " + from + ", " + bytes(item.bytes) +
                   ": " + state;
        case QXPCX_REPAIR_DROPPED:
            // Without an entry number the offset is all that identifies the page, so this wording
            // carries it; the other wording names the entry and leaves the offset out.
            if (!item.entry) return "left out: the page found" + at + ": " + words;
            return "dropped entry " + std::to_string(item.entry) + ": " + words;
        case QXPCX_REPAIR_UNKEPT:
            return "not kept: a page found" + at + " (" + bytes(item.bytes) + ", " + state +
                   ") that the directory does not list: a deleted page's bytes, or the page of a "
                   "dropped entry (--scan keeps it)";
        // Any kind without a case of its own ends here and in jsonReport's notes, so a new kind
        // needs a case in both switches.
        default:
            return "note: " + words;
    }
}

// The report as one JSON object: the file, the output, the pages and size
// of the new file, and its items by kind, each with its words.
std::string jsonReport(const std::string& file, const std::string& out,
                       const qxpcx_repair_report* report) {
    // One pass over the items fills the four lists side by side, so each keeps the order the
    // report has within its kind.
    std::string kept, dropped, unkept, notes;
    const auto add = [](std::string& list, const std::string& member) {
        // The separator goes in front of a member, and the first gets no comma, so there is never
        // a trailing comma to take off.
        list += (list.empty() ? "\n    " : ",\n    ") + member;
    };
    for (uint32_t i = 0; i < qxpcx_repair_items(report); ++i) {
        qxpcx_repair_item item;
        qxpcx_repair_item_at(report, i, &item);
        // The text is inserted below without quotes of its own: jsonString has to supply them
        // along with the escapes. In the notes it is the whole member.
        const std::string words = jsonString(qxpcx_repair_words(report, i));
        const std::string at = std::to_string(item.offset);
        const std::string whole = item.whole ? "true" : "false";
        switch (item.kind) {
            case QXPCX_REPAIR_KEPT:
                add(kept, "{\"page\": " + std::to_string(item.page) +
                              ", \"entry\": " + std::to_string(item.entry) +
                              ", \"in_place_of\": " + std::to_string(item.slot) +
                              ", \"offset\": " + at + ", \"bytes\": " + std::to_string(item.bytes) +
                              ", \"whole\": " + whole + ", \"faults\": " + words + "}");
                break;
            case QXPCX_REPAIR_DROPPED:
                add(dropped, "{\"entry\": " + std::to_string(item.entry) + ", \"offset\": " + at +
                                 ", \"reason\": " + words + "}");
                break;
            case QXPCX_REPAIR_UNKEPT:
                add(unkept, "{\"offset\": " + at + ", \"bytes\": " + std::to_string(item.bytes) +
                                ", \"whole\": " + whole + ", \"faults\": " + words + "}");
                break;
            default:
                add(notes, words);
        }
    }
    const auto list = [](const std::string& items) {
        // An empty list closes on the same line as "[]"; otherwise the bracket goes on a line of
        // its own.
        return "[" + items + (items.empty() ? "]" : "\n  ]");
    };
    // An empty output name becomes null, which is how run() marks a dry run.
    return "{\n  " + jsonName("file", file) + ",\n  " +
           (out.empty() ? std::string("\"output\": null") : jsonName("output", out)) +
           ",\n  \"pages\": " + std::to_string(qxpcx_repair_pages(report)) +
           ", \"size\": " + std::to_string(qxpcx_repair_size(report)) +
           ",\n  \"kept\": " + list(kept) + ",\n  \"dropped\": " + list(dropped) +
           ",\n  \"unkept\": " + list(unkept) + ",\n  \"notes\": " + list(notes) + "\n}\n";
}

// Works in a fixed order: check the words, open input and output, repair, commit, and only then
// report. Nothing is reported as written before the commit has succeeded.
int run(int argc, char** argv) {
    const Args a =
        parse("repair", argc, argv, {{"-o"}, {"--scan", "--drop-damaged", "--dry-run", "--json"}});
    if (a.positional.size() != 1) throw Usage("repair: give one FILE.dcx");
    const bool dryRun = a.flag("--dry-run");
    if (!dryRun && !a.has("-o"))
        throw Usage("repair: give -o OUT (the file is never repaired in place)");
    if (dryRun && a.has("-o")) throw Usage("repair: --dry-run writes nothing: give no -o");
    const std::string file = a.positional[0];
    const std::string out = a.value("-o");
    // Comes before the output is opened, and is left out for a dry run, which has no output to
    // compare.
    if (!dryRun && !needsSpool(file)) refuseOverInput("repair", file, out);
    // Must precede the Spooled below, so that the input is read in the state this call leaves it
    // in.
    if (!needsSpool(file)) recoverInterrupted(file);
    const Spooled input(file);
    const uint32_t flags = (a.flag("--scan") ? QXPCX_REPAIR_SCAN : 0) |
                           (a.flag("--drop-damaged") ? QXPCX_REPAIR_DROP_DAMAGED : 0);
    // Stays null in a dry run; the steps below test the pointer instead of the flag. Otherwise the
    // library writes to temp->path(), and the result takes the name OUT at commit().
    std::unique_ptr<OutputFile> temp;
    if (!dryRun) {
        try {
            temp = std::make_unique<OutputFile>(out);
        } catch (const std::runtime_error& e) {
            // Commands report errors as Usage or Failure, so a plain runtime_error is turned into
            // a Failure that keeps its message.
            throw Failure(e.what());
        }
    }
    ReportOwner owner;
    // A null output path asks for the report alone. The input and temp objects must outlive this
    // call, and also the error handling below, which still compares their paths.
    const qxpcx_result r = qxpcx_repair(input.path().c_str(), temp ? temp->path().c_str() : nullptr,
                                        flags, &owner.report);
    if (r != QXPCX_OK) {
        // The library names the file it was given: a spooled copy's name
        // is the input's here.
        std::string why = qxpcx_edit_reason();
        // rfind with position 0 matches only at the start of the text, so a path further on is
        // left alone. If FILE is "-" and its copy is /tmp/x, "/tmp/x: no page" becomes "-: no
        // page".
        if (why.rfind(input.path(), 0) == 0) why = file + why.substr(input.path().size());
        // The same swap for the output, so that the message names OUT and not the temporary file.
        // It looks at the text as the line above left it.
        if (temp && why.rfind(temp->path(), 0) == 0) why = out + why.substr(temp->path().size());
        // When the library gives no reason, the message is made from the input's name and the
        // result code's text.
        throw Failure(why.empty() ? file + ": " + qxpcx_strerror(r) : why);
    }
    if (temp) {
        try {
            // Reached only after QXPCX_OK, so a failed repair never replaces OUT.
            temp->commit();
        } catch (const std::runtime_error& e) {
            throw Failure(e.what());
        }
    }
    int status = 0;
    const bool quiet = verbosity == Verbosity::Quiet;
    // With -o - the DCX bytes own standard output, and report lines among them would spoil the
    // file.
    FILE* report = out == "-" ? stderr : stdout;
    if (a.flag("--json")) {
        for (uint32_t i = 0; i < qxpcx_repair_items(owner.report); ++i) {
            qxpcx_repair_item item;
            qxpcx_repair_item_at(owner.report, i, &item);
            // Only a damaged page that was kept raises the status; dropped and unkept items leave
            // it at 0, however damaged.
            if (item.kind == QXPCX_REPAIR_KEPT && !item.whole) status = kSalvagedStatus;
        }
        // The JSON is printed whole even when the tool is quiet, since verbosity is looked at only
        // for the text form.
        std::fputs(jsonReport(file, dryRun ? "" : out, owner.report).c_str(), report);
        return status;
    }
    const std::string shown = printable(file);
    for (uint32_t i = 0; i < qxpcx_repair_items(owner.report); ++i) {
        qxpcx_repair_item item;
        qxpcx_repair_item_at(owner.report, i, &item);
        const bool damaged = item.kind == QXPCX_REPAIR_KEPT && !item.whole;
        if (damaged) status = kSalvagedStatus;
        // Quiet mode still names each damaged page that was kept, so that the exit status 3 is
        // explained.
        if (quiet && !damaged) continue;
        // The strings built in the arguments live until the call ends, so their c_str() pointers
        // hold for the whole fprintf. Splitting the expression would need named strings.
        std::fprintf(report, "%s: %s\n", shown.c_str(),
                     printable(lineOf(item, qxpcx_repair_words(owner.report, i))).c_str());
    }
    if (!quiet) {
        const uint32_t pages = qxpcx_repair_pages(owner.report);
        // For example "a.dcx: repaired: 1 page, 5000 bytes, written to b.dcx", or in a dry run
        // "a.dcx: a repair would keep 1 page, 5000 bytes".
        std::fprintf(report, "%s: %s %u page%s, %s%s\n", shown.c_str(),
                     dryRun ? "a repair would keep" : "repaired:", pages, pages == 1 ? "" : "s",
                     bytes(qxpcx_repair_size(owner.report)).c_str(),
                     dryRun ? "" : (", written to " + printable(out)).c_str());
    }
    return status;
}

}  // namespace

const Command kRepairCommand = {
    "repair",
    "usage: qxpcx repair FILE.dcx (-o OUT | --dry-run) [--scan] [--drop-damaged] [--json]\n"
    "\n"
    "Writes to OUT a new DCX file whose directory is rebuilt from the pages\n"
    "found in FILE, each page's bytes copied as they are: for a directory that is\n"
    "lost or zeroed, offsets past the end of the file or inside the directory,\n"
    "pages listed out of order or twice, a directory without its 0 terminator,\n"
    "a cut last page. FILE is never changed, and OUT may not be FILE.\n"
    "\n"
    "The pages kept are the directory's entries that still stand for a page,\n"
    "in their order. Where no entry stands, every page a scan of the file finds\n"
    "is kept, in file order, the bytes of deleted pages among them. Where some\n"
    "entries are lost, the pages found in the bytes no listed page takes fill\n"
    "their places only when they are exactly as many; otherwise they are named\n"
    "and not kept, since a deleted page's bytes stay in the file and would come\n"
    "back: --scan keeps every page found. A page whose data end early (a cut\n"
    "last page) is kept, and qxpcx check calls it damaged; --drop-damaged\n"
    "leaves it out. --dry-run says what would be kept and writes nothing.\n"
    "\n"
    "Each page kept, each entry dropped and why, and each page found and not\n"
    "kept is named on a line of its own; --json prints the same as one JSON\n"
    "object (\"kept\", \"dropped\", \"unkept\", \"notes\"). Exit status: 0, or 3\n"
    "when a damaged page was kept; 1 when nothing could be repaired (a PCX file,\n"
    "no page found).\n",
    run,
};

}  // namespace qxtool
